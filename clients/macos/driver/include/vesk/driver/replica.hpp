#pragma once

// The replica: a folder on disk that plays the operating system's side of the file-provider
// framework for a set of domains (one per workspace), so that the extension can be run and
// watched on a machine without the framework.
//
//   <folder>/<domain's folder>/...   the domain's items as files and folders
//   <folder>/.vesk/replica.db        what the replica last sent and received of each item,
//                                    each domain's sync anchor and folder
//   <folder>/.vesk/tmp/              the domains' temporary directories, snapshots; emptied
//                                    at start
//
// A domain's folder is its display name (its identifier when the name can't name a folder),
// with " 2", " 3"... added when another domain has that folder; the choice is kept for good.
// The index is written as each change is made, before the next request, so a crash forgets
// nothing: a placeholder is recorded before it is laid out, and is never sent as contents.
//
// For each domain the replica asks the extension for the working set and lays it out: folders
// as folders, files as placeholders (sparse files of the item's size) until they are opened,
// when their contents are fetched (or all of them at once with `hydrate_all`). Listings and
// change reports come in pages, each laid out as it comes, so that a folder of any size is
// never held whole; a new item whose name an item the replica knows still has waits for the
// listing's end, when that item may have left it. Local edits,
// seen through inotify, become create, modify and delete requests that carry the item version
// the replica last received, so the core can tell a stale edit; a new file goes once the
// writer who made it has closed it, never with only part of what it writes. Each working-set signal of the
// extension is answered with a change enumeration from the stored sync anchor, or a fresh
// listing after the expired-anchor error.
//
// How an edit is told from the replica's own writes: every item's index entry keeps the
// file's identity as the replica last left it (inode, size, modification time). A scan compares
// what is on disk with that; the replica's own writes update it, so they never come back as
// edits. Contents arriving from the service replace a file only while it is still the file the
// replica left (checked again after an atomic exchange, which is undone when the file was
// edited meanwhile): a local edit racing a remote change is sent as an edit of the old version,
// never overwritten. A remote delete of an edited file keeps the file, which is then created
// anew. New items never replace a local file of the same name, nor are they taken for it,
// also when the file is made while the item comes down: the new item comes in under a free
// name ("name 2.txt"), which is sent to the service, and the local file goes up as an item of
// its own.
//
// Threads: one worker owns all the state and makes every request, waiting for each completion
// in turn; one thread reads inotify and hands the worker coalesced batches; the framework's
// thread delivers the extension's signals, which only queue work.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/platform/file_provider.hpp"

namespace vesk::driver {

// Makes the extension of one domain.
using ExtensionFactory =
    std::function<std::shared_ptr<platform::ReplicatedExtension>(const platform::Domain&)>;

struct ReplicaOptions {
  std::filesystem::path folder;
  ExtensionFactory make_extension;
  // Fetch every file's contents at once instead of when it is opened. A file then shows
  // only with its contents: while they can't be had (no space on the disk, say) it is not
  // there, and is tried again after a pause.
  bool hydrate_all = false;
  // Where log lines go (one line per call, without line break); standard error by default,
  // with control characters escaped.
  std::function<void(std::string_view)> say;
  // Told the number of local files and folders that can't be read, whenever it changes.
  std::function<void(std::size_t)> unreadable;
  // Told the number of local changes waiting to go up for a reason that can pass (no space on
  // the disk, no answer from the service), with the reason of one of them, whenever it
  // changes; they are tried again after a pause that grows while they keep failing.
  std::function<void(std::size_t, std::string_view)> waiting;
  // Told the number of local files and folders the replica doesn't send and of items of the
  // service it can't show (a name the other side can't take, a link or a pipe, an item with
  // no known parent, a file it can't make), with why one of them is not synced and where it
  // is ("a symbolic link: /path"), whenever it changes. Each is also told once in the log.
  std::function<void(std::size_t, std::string_view)> not_synced;
  // For tests: asked at each point where a crash would leave the folder and the store apart
  // (its name says which). When it answers true the replica stops there as a killed process
  // would: nothing more is written to the store or the folder and no request is made; it is
  // then to be destroyed and started again on the same folder.
  std::function<bool(std::string_view point)> crash_at;
  // For tests: called where the replica has looked at a place in the folder and is about to
  // act on it ("list": a folder is to be listed; "remove": a file is to be deleted), and once
  // each piece of its work is done ("done"), so that a test can change the place right then
  // and put it back after.
  std::function<void(std::string_view point)> meanwhile;
};

class Replica {
 public:
  explicit Replica(ReplicaOptions options);
  ~Replica();  // stop()
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  // Registers the domains with the framework, makes their folders and starts mirroring them.
  // Fails when the folder can't be made or inotify can't be set up, and when a domain's
  // folder or the replica's own is a link or belongs to another user.
  std::expected<void, std::string> start(std::vector<platform::Domain> domains);
  // Finishes the work in hand, unregisters the domains and invalidates the extensions.
  void stop();

  // The folder of a domain.
  std::filesystem::path domain_folder(const platform::DomainIdentifier& domain) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::driver

#include "replica_impl.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace vesk::driver {

namespace {

// What the system knows of a new item it asks the extension to create.
std::shared_ptr<platform::ItemTemplate> make_template(std::string parent, std::string name,
                                                      bool dir) {
  auto t = std::make_shared<platform::ItemTemplate>();
  t->parent = ItemIdentifier{std::move(parent)};
  t->name = std::move(name);
  if (dir) {
    t->type = platform::UTType::folder();
  } else {
    auto ext = platform::pathExtension(t->name);
    t->type = platform::UTType::withFilenameExtension(ext, platform::UTType::data());
    if (!t->type) t->type = platform::UTType::data();
  }
  return t;
}

}  // namespace

void Replica::Impl::sent(const DomainState& d, Sent kind, std::string line) {
  if (scanning == 0) return say(line);
  sent_lines.emplace_back(index_of(d), kind, std::move(line));
}

void Replica::Impl::tell_sent() {
  auto lines = std::exchange(sent_lines, {});
  if (lines.size() <= kSentLines) {
    for (const auto& [di, kind, line] : lines) say(line);
    return;
  }
  std::map<std::size_t, std::array<std::size_t, 4>> counts;
  for (const auto& [di, kind, line] : lines) ++counts[di][static_cast<std::size_t>(kind)];
  for (const auto& [di, n] : counts) {
    constexpr std::array<const char*, 4> what = {"new", "changed", "moved", "deleted"};
    std::string parts;
    for (std::size_t k = 0; k < n.size(); ++k) {
      if (n[k] == 0) continue;
      parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", n[k], what[k]);
    }
    say(fmt::format("{}: queued {} local changes ({})", domains[di]->domain.displayName,
                    n[0] + n[1] + n[2] + n[3], parts));
  }
}

std::optional<ItemPtr> Replica::Impl::create(DomainState& d, const std::string& parent,
                                             const std::string& name, bool dir,
                                             std::optional<fs::path> contents) {
  auto t = make_template(parent, name, dir);
  Reply<ItemPtr, platform::OptionSet<platform::ItemFields>, bool, std::optional<Error>> reply;
  auto fields = platform::ItemFields::Filename |
                platform::OptionSet(platform::ItemFields::ParentItemIdentifier);
  if (contents) fields = fields | platform::ItemFields::Contents;
  d.ext->createItem(t, fields, contents, {}, {}, reply.callback());
  auto [item, rest, fetch, error] = reply.get();
  last_error = error;
  if (error || !item) {
    say(fmt::format("{}: can't create {}: {}", d.domain.displayName, name,
                    error ? describe(*error) : "no item"));
    return std::nullopt;
  }
  return item;
}

std::optional<ItemPtr> Replica::Impl::modify(DomainState& d, const Record& r,
                                             std::optional<std::string> new_parent,
                                             std::optional<std::string> new_name,
                                             std::optional<fs::path> contents) {
  auto t = std::make_shared<platform::ItemTemplate>();
  t->identifier = ItemIdentifier{r.id};
  t->parent = ItemIdentifier{new_parent.value_or(r.parent)};
  t->name = new_name.value_or(r.name);
  t->type = make_template(r.parent, t->name, r.dir)->type;
  t->version = r.version();
  platform::OptionSet<platform::ItemFields> fields;
  if (new_parent) fields = fields | platform::ItemFields::ParentItemIdentifier;
  if (new_name) fields = fields | platform::ItemFields::Filename;
  if (contents) fields = fields | platform::ItemFields::Contents;
  Reply<ItemPtr, platform::OptionSet<platform::ItemFields>, bool, std::optional<Error>> reply;
  d.ext->modifyItem(t, r.version(), fields, contents, {}, {}, reply.callback());
  auto [item, rest, fetch, error] = reply.get();
  last_error = error;
  if (error || !item) {
    say(fmt::format("{}: can't send the change of {}: {}", d.domain.displayName, t->name,
                    error ? describe(*error) : "no item"));
    return std::nullopt;
  }
  return item;
}

bool Replica::Impl::remove(DomainState& d, const Record& r) {
  Reply<std::optional<Error>> reply;
  d.ext->deleteItem(ItemIdentifier{r.id}, r.version(), {}, {}, reply.callback());
  auto [error] = reply.get();
  if (error) {
    say(fmt::format("{}: can't delete {}: {}", d.domain.displayName, r.name, describe(*error)));
    return false;
  }
  return true;
}

std::optional<std::pair<fs::path, Fingerprint>> Replica::Impl::snapshot(DomainState& d,
                                                                        const fs::path& file,
                                                                        const files::At& at) {
  test_point("snapshot");
  for (int attempt = 0; attempt < 3; ++attempt) {
    Seen before = files::look(at);
    if (before.kind != Kind::File) return std::nullopt;
    fs::path copy = d.temporary / (std::string(kOwnPrefix) + "-up-" + random_suffix());
    if (int error = copy_no_follow(at, tree.at(copy))) {
      if (error == ENOSPC || error == EDQUOT || error == EIO) {
        last_error = Error::posix(std::error_code(error, std::generic_category()));
      } else if (error != ENOENT) {
        unreadable(d, file, std::strerror(error));
      }
      return std::nullopt;
    }
    Seen after = files::look(at);
    if (after.kind == Kind::File && after.fp == before.fp) {
      readable(d, file);
      return std::pair{copy, before.fp};
    }
    remove_file(copy);
  }
  return std::nullopt;
}

void Replica::Impl::unreadable(DomainState& d, const fs::path& p, std::string reason) {
  auto [it, added] = d.unreadable.try_emplace(p, reason);
  if (!added && it->second == reason) return;
  it->second = std::move(reason);
  say(fmt::format("{}: can't read {}: {}", d.domain.displayName, p.string(), it->second));
  if (added) count_unreadable();
}

bool Replica::Impl::readable(DomainState& d, const fs::path& p) {
  if (!d.unreadable.erase(p)) return false;
  say(fmt::format("{}: {} can be read again", d.domain.displayName, p.string()));
  count_unreadable();
  return true;
}

void Replica::Impl::count_unreadable() {
  std::size_t n = 0;
  for (const auto& d : domains) n += d->unreadable.size();
  if (options.unreadable) options.unreadable(n);
}

bool Replica::Impl::passing(const Error& e) {
  using C = platform::FileProviderErrorCode;
  if (e.domain == platform::fileProviderErrorDomain)
    return e.is(C::ServerUnreachable) || e.is(C::NotAuthenticated);
  if (e.domain == platform::cocoaErrorDomain)
    return e.is(platform::CocoaErrorCode::FileWriteUnknown);
  return true;  // the C library's (no space, I/O) and the extension's own
}

void Replica::Impl::wait_for(std::size_t di, const std::string& dir, const fs::path& path,
                             const std::optional<Error>& why) {
  auto& d = *domains[di];
  std::string reason = why ? (why->localizedDescription().value_or(describe(*why))) : "busy";
  if (why && why->domain == platform::posixErrorDomain)
    reason = std::error_code(static_cast<int>(why->code), std::generic_category()).message();
  auto [it, added] = d.waiting.try_emplace(path, reason);
  if (added || it->second != reason) {
    it->second = std::move(reason);
    say(fmt::format("{}: {} waits ({}); tried again later", d.domain.displayName, path.string(),
                    it->second));
    count_waiting();
  }
  retry_later({di, dir});
}

void Replica::Impl::went_up(DomainState& d, const fs::path& path) {
  {
    std::lock_guard lock(mu);
    retries_in_a_row = 0;
  }
  if (d.waiting.erase(path)) count_waiting();
}

void Replica::Impl::count_waiting() {
  std::size_t n = 0;
  std::string reason;
  for (const auto& d : domains) {
    n += d->waiting.size();
    if (reason.empty() && !d->waiting.empty())
      reason = fmt::format("{}: {}", d->waiting.begin()->second, d->waiting.begin()->first.string());
  }
  if (options.waiting) options.waiting(n, reason);
}

bool Replica::Impl::keep_out(DomainState& d, const std::string& dir) {
  auto below = [&](std::string id) {
    for (int depth = 0; depth < 1000 && id != root(); ++depth) {
      if (id == dir) return true;
      auto it = d.records.find(id);
      if (it == d.records.end()) return false;
      id = it->second.parent;
    }
    return false;
  };
  using enum platform::FileProviderErrorCode;
  bool kept = true;
  for (const auto& id : std::vector(d.held.begin(), d.held.end())) {
    auto held = d.records.find(id);
    const bool shown = held != d.records.end();
    if (shown && below(held->second.parent)) continue;
    auto item = current_item(d, id);
    if (!item) continue;
    Record there = record_of(*item);
    if (!below(there.parent)) continue;
    // Its move into the folder was never shown here: it goes back to where the user has it.
    // One never shown at all (it could not be made in the folder) goes beside the folder.
    // The held change is applied from there once the delete went up.
    const std::string to = shown ? held->second.parent : d.records.at(dir).parent;
    const std::string name = shown ? held->second.name : there.name;
    auto folder = path_of(d, to);
    if (!folder) continue;
    bool tried = false;
    auto goes_back = [&](const std::string& as) {
      tried = true;
      std::optional<std::string> new_parent, new_name;
      if (there.parent != to) new_parent = to;
      if (there.name != as) new_name = as;
      return modify(d, there, new_parent, new_name, std::nullopt).has_value();
    };
    auto free_here = [&](const std::string& as) {
      return !child(d, to, as) && look(*folder / as).kind == Kind::Missing;
    };
    auto refused = [&](platform::FileProviderErrorCode code) {
      return tried && last_error && last_error->is(code);
    };
    last_error.reset();
    bool back = (shown || free_here(name)) && goes_back(name);
    // Its name there went meanwhile to another item of the service (or, never shown, it is
    // taken here): it goes under a free one, which its held change then brings here.
    for (int n = 2; !back && n < 100 && (!tried || refused(FilenameCollision)); ++n) {
      const std::string free = numbered(name, n);
      if (free_here(free)) back = goes_back(free);
    }
    if (back) {
      sent(d, Sent::Move, fmt::format("{}: queued the move of {} out of a deleted folder",
                                      d.domain.displayName, name));
    } else if (!refused(NoSuchItem)) {
      kept = false;
    }
  }
  return kept;
}

void Replica::Impl::leave_out(DomainState& d, Side side, const std::string& key, std::string where,
                              std::string why) {
  auto [it, added] = d.left_out.try_emplace({side, key});
  if (!added && it->second.why == why) return;
  it->second = LeftOut{std::move(where), std::move(why)};
  say(fmt::format("{}: {} not synced: {}", d.domain.displayName, it->second.where, it->second.why));
  count_left_out();
}

void Replica::Impl::taken_in(DomainState& d, Side side, const std::string& key) {
  if (d.left_out.erase({side, key})) count_left_out();
}

void Replica::Impl::count_left_out() {
  std::size_t n = 0;
  std::string reason;
  for (const auto& d : domains) {
    n += d->left_out.size();
    if (reason.empty() && !d->left_out.empty()) {
      const auto& one = d->left_out.begin()->second;
      reason = fmt::format("{}: {}", one.why, one.where);
    }
  }
  if (options.not_synced) options.not_synced(n, reason);
}

Record Replica::Impl::record_of(const ItemPtr& item) {
  Record r;
  r.id = item->itemIdentifier().rawValue;
  r.parent = item->parentItemIdentifier().rawValue;
  r.name = item->filename();
  auto type = item->contentType();
  r.dir = type && type->conformsTo(platform::UTType::folder());
  auto v = item->itemVersion();
  r.contentVersion = platform::textOf(v.contentVersion);
  r.metadataVersion = platform::textOf(v.metadataVersion);
  r.size = item->documentSize().value_or(0);
  return r;
}

void Replica::Impl::reconcile(const std::set<std::pair<std::size_t, std::string>>& batch, bool all,
                              const std::set<ClosedFile>& closed) {
  ++scanning;
  struct Done {
    Impl& self;
    ~Done() {
      if (--self.scanning == 0) self.tell_sent();
    }
  } done{*this};
  std::set<std::pair<std::size_t, std::string>> dirs = batch;
  if (all) {
    for (std::size_t di = 0; di < domains.size(); ++di) {
      dirs.insert({di, root()});
      for (const auto& [id, r] : domains[di]->records)
        if (r.dir) dirs.insert({di, id});
    }
  }
  std::vector<std::pair<std::size_t, std::string>> edited;
  // A known file its writer closed is looked at alone: a save costs the same in a folder of
  // any size. Anything else about it (gone, another kind, another file put in its place)
  // is for a scan of its folder.
  for (const auto& [di, dir, name] : closed) {
    if (dirs.contains({di, dir})) continue;
    auto& d = *domains[di];
    auto id = child(d, dir, name);
    const Record* r = id ? &d.records.at(*id) : nullptr;
    auto path = r ? path_of(d, *id) : std::nullopt;
    Seen seen = path ? look(*path) : Seen{};
    if (r && r->dir) continue;
    if (!r || seen.kind != Kind::File || seen.fp.ino != r->ino) {
      dirs.insert({di, dir});
    } else if (seen.fp != r->seen()) {
      edited.push_back({di, *id});
    }
  }
  // What each folder holds against what the index says it holds.
  std::vector<Found> fresh;
  std::vector<std::pair<std::size_t, std::string>> missing;
  std::set<std::pair<std::size_t, std::string>> readable_again;
  // Folders gone from where the index has them: moved with a folder that holds them, they
  // are listed again where the moves below take them.
  std::set<std::pair<std::size_t, std::string>> vanished;
  // Files the replica was bringing in when it stopped, under names of its own beside their
  // places: (domain index, path, inode).
  std::vector<std::tuple<std::size_t, fs::path, Fingerprint>> leftovers;
  // Which records hold each inode, read once a scan for a domain that needs it (and kept
  // up with the moves below; a candidate is checked against the index when used).
  std::map<std::size_t, Holders> holders;
  auto holding = [&](std::size_t di) -> Holders& {
    auto [at, added] = holders.try_emplace(di);
    if (added) {
      for (const auto& [id, r] : domains[di]->records)
        if (r.ino != 0) at->second.emplace(r.ino, id);
    }
    return at->second;
  };
  // The inodes in each domain's folder, read once when a missing item may have gone to a
  // place this scan doesn't cover.
  std::map<std::size_t, std::map<std::uint64_t, Seen>> inodes_of;
  auto on_disk = [&](std::size_t di) -> const std::map<std::uint64_t, Seen>& {
    auto [at, added] = inodes_of.try_emplace(di);
    if (added) at->second = inodes(*domains[di]);
    return at->second;
  };
  // A placeholder whose inode is elsewhere in the folder, as it was laid out.
  auto elsewhere = [&](std::size_t di, const Record& r) {
    auto at = on_disk(di).find(r.ino);
    return at != on_disk(di).end() && at->second.fp == r.seen();
  };
  for (const auto& [di, dir] : dirs) {
    auto& d = *domains[di];
    auto path = path_of(d, dir);
    if (!path) continue;
    if (dir != root() && d.records.at(dir).dir == false) continue;
    // How many names the folder holds that the index has a child under: when that is all
    // of the index's children, none is missing, and no list of names needs keeping.
    std::size_t indexed = 0;
    // Listed, and what it holds looked at, through the folder opened once: a link swapped in
    // for it meanwhile leads nowhere. A link in its place is not a folder, and is left alone.
    const files::Dir folder = tree.folder(*path);
    if (!folder && errno == ELOOP) continue;
    std::error_code ec(folder ? 0 : errno, std::generic_category());
    test_point("list");
    std::vector<std::string> names;
    if (!ec) ec = folder.list([&](const std::string& name) { names.push_back(name); });
    // A folder that can't be read is left as it is: what it holds is not taken as deleted,
    // and it is listed once its mode lets it be. (A folder that is gone is the business of
    // its parent's scan.)
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) {
        unreadable(d, *path, ec.message());
      } else if (dir != root()) {
        vanished.insert({di, dir});
      }
      continue;
    }
    if (readable(d, *path)) watch(di, dir, *path);
    // An item moved out of the way in a report that a crash cut short takes its place back
    // before the names are taken for what they hold.
    for (const std::string& name : names) {
      if (!name.starts_with(kDisplaced)) continue;
      std::optional<std::string> id = displaced_id(name);
      if (!id || !d.records.contains(*id)) {
        const Seen left = files::look({folder, name});
        const auto ids = left.kind == Kind::Missing ? std::vector<std::string>{}
                                                    : still_holding(d, holding(di), left.fp.ino);
        if (!ids.empty()) id = ids.front();
      }
      if (id && d.records.contains(*id)) put_back(di, *id, *path / name);
    }
    for (const std::string& name : names) {
      const fs::path entry = *path / name;
      if (own_name(name)) {
        if (name.starts_with(kIncoming)) {
          if (Seen left = files::look({folder, name}); left.kind == Kind::File)
            leftovers.emplace_back(di, entry, left.fp);
        }
        continue;
      }
      Seen seen = files::look({folder, name});
      if (seen.kind == Kind::Missing) continue;
      auto id = child(d, dir, name);
      if (id) ++indexed;
      const Record* r = id ? &d.records.at(*id) : nullptr;
      const bool same_kind = r && (r->dir ? seen.kind == Kind::Dir : seen.kind == Kind::File);
      // The same name and kind: an edit when the file changed, even when an editor saved
      // it as a new file renamed over the old one.
      if (r && same_kind) {
        if (!r->dir && seen.fp != r->seen()) {
          if (seen.fp.ino != r->ino && (moved_here(d, *id, seen.fp.ino, holding(di)) ||
                                        (r->placeholder && elsewhere(di, *r)) ||
                                        deleted_away(d, seen.fp))) {
            // Another known file moved over this one, or this placeholder moved away and
            // another file took its name: this one is gone from here, that one moved.
            missing.push_back({di, *id});
            fresh.push_back(Found{di, dir, name, entry, seen});
            continue;
          }
          edited.push_back({di, *id});
        }
        if (r->dir && d.unreadable.contains(entry)) readable_again.insert({di, *id});
        continue;
      }
      if (r) missing.push_back({di, *id});  // replaced by another file
      fresh.push_back(Found{di, dir, name, entry, seen});
    }
    // Unreadable files no longer there are no longer counted, nor are those left out, also
    // when a folder that held them went.
    const auto gone = [&, below = path->string() + "/"](const fs::path& p) {
      return p.string().starts_with(below) && look(p).kind == Kind::Missing;
    };
    if (std::erase_if(d.unreadable, [&](const auto& u) { return gone(u.first); }))
      count_unreadable();
    if (std::erase_if(d.left_out, [&](const auto& l) {
          return l.first.first == Side::Local && gone(l.first.second);
        }))
      count_left_out();
    if (auto kids = d.children.find(dir);
        kids != d.children.end() && indexed != kids->second.size()) {
      for (const auto& [name, id] : kids->second)
        if (files::look({folder, name}).kind == Kind::Missing) missing.push_back({di, id});
    }
  }

  // A new name holding a missing item's inode is that item moved or renamed. The scan sees
  // the folders as they are when it runs, which may be after the events of a later batch:
  // so the item may also have left a folder that this scan doesn't cover (one of an
  // earlier or a later batch), which the inode's absence from its recorded path tells.
  std::map<std::pair<std::size_t, std::uint64_t>, std::string> by_inode;
  for (const auto& [di, id] : missing) {
    if (auto it = domains[di]->records.find(id); it != domains[di]->records.end()) {
      by_inode[{di, it->second.ino}] = id;
    }
  }
  // What the replica was bringing in when it stopped goes to the place recorded for it;
  // anything else it left is dropped.
  std::set<std::pair<std::size_t, std::string>> moved;
  for (const auto& [di, left, fp] : leftovers) {
    auto& d = *domains[di];
    // Its item recorded it whole as it was made; a file removed here before may have left
    // another missing item the same inode.
    std::optional<std::string> id;
    if (auto it = by_inode.find({di, fp.ino}); it != by_inode.end()) {
      auto m = std::ranges::find_if(missing, [&](const auto& item) {
        auto r = d.records.find(item.second);
        return item.first == di && r != d.records.end() && !r->second.dir &&
               r->second.seen() == fp;
      });
      if (m != missing.end()) id = m->second;
    }
    const auto taken = [&] {
      moved.insert({di, *id});
      if (auto it = by_inode.find({di, fp.ino}); it != by_inode.end() && it->second == *id)
        by_inode.erase(it);
    };
    auto path = id ? path_of(d, *id) : std::nullopt;
    if (path && rename_no_replace(left, *path)) {
      taken();
      continue;
    }
    if (look(left).kind == Kind::Missing) {
      // Its folder was moved since it was listed: the scan where it went now puts it in
      // place, and its item is not gone.
      if (id) taken();
      continue;
    }
    remove_file(left);
    // A file made here took its name meanwhile: that file is not an edit of the item, which
    // comes in beside it.
    for (const auto& id : still_holding(d, holding(di), fp.ino)) {
      const Record& r = d.records.at(id);
      if (r.dir || moved.contains({di, id})) continue;
      if (auto at = path_of(d, id); at && look(*at).kind != Kind::Missing) {
        taken_meanwhile(di, Record(r));
        break;
      }
    }
  }
  std::vector<Found> created;
  std::vector<std::pair<Found, std::string>> moves;  // where to, what
  std::set<std::pair<std::size_t, std::string>> movers;
  for (auto& f : fresh) {
    auto& d = *domains[f.di];
    // Neither sent as new nor as the new name of a known item, which stays as it was.
    if (auto why = name_fault(f.name)) {
      leave_out(d, Side::Local, f.path.string(), f.path.string(), std::move(*why));
      continue;
    }
    std::optional<std::string> from;
    if (auto it = by_inode.find({f.di, f.seen.fp.ino});
        it != by_inode.end() && d.records.contains(it->second)) {
      from = it->second;
      by_inode.erase(it);
    } else {
      from = left_for(d, f, holding(f.di));
    }
    const Record* r = from ? &d.records.at(*from) : nullptr;
    // A file keeps its size and time when moved; one made since in a freed inode doesn't. A
    // placeholder moved and then appended to still begins with its zeros.
    const auto kept = [&] {
      if (f.seen.fp.size == r->fileSize && f.seen.fp.mtime_ns == r->mtime) return true;
      return r->placeholder && files::appended_to_placeholder(tree.at(f.path), r->size);
    };
    if (!r || r->dir != (f.seen.kind == Kind::Dir) || (!r->dir && !kept())) {
      created.push_back(std::move(f));
      continue;
    }
    movers.insert({f.di, *from});
    moves.emplace_back(std::move(f), *from);
  }
  // Folders moved: watched where they are now, and scanned there.
  std::set<std::pair<std::size_t, std::string>> moved_dirs;
  for (auto& [f, from] : moves) {
    auto& d = *domains[f.di];
    if (!d.records.contains(from)) continue;
    if (auto holder = child(d, f.parent, f.name); holder && *holder != from) {
      if (movers.contains({f.di, *holder}) ||
          moved_unseen(d, d.records.at(*holder), on_disk(f.di), holding(f.di))) {
        // Names crossing: the other item steps aside until its own move (here, or in the
        // scan of the folder it went to).
        step_aside(d, *holder);
      } else {
        // The known item this one moved over goes first: its name is this one's now.
        const Record gone = d.records.at(*holder);
        if (remove(d, gone)) {
          forget(d, gone.id);
          sent(d, Sent::Delete,
               fmt::format("{}: queued the delete of {}", d.domain.displayName, gone.name));
        }
      }
    }
    Record r = d.records.at(from);
    const auto was = path_of(d, from);
    moved.insert({f.di, r.id});
    std::optional<std::string> new_parent, new_name;
    if (f.parent != r.parent) new_parent = f.parent;
    if (f.name != r.name) new_name = f.name;
    auto item = modify(d, r, new_parent, new_name, std::nullopt);
    if (!item) {
      if (last_error && passing(*last_error)) {
        wait_for(f.di, f.parent, f.path, last_error);
      } else if (last_error && last_error->is(platform::FileProviderErrorCode::NoSuchItem)) {
        d.after_report[f.path] = f.parent;
      } else if (last_error && last_error->is(platform::FileProviderErrorCode::FilenameCollision)) {
        // An item this device doesn't show yet has that name at the service: this one
        // yields, and its move goes up under a free name.
        local_steps_aside(f.di, f.parent, f.path);
      }
      continue;
    }
    went_up(d, f.path);
    Record updated = moved_as(r, *item);
    updated.parent = f.parent;
    updated.name = f.name;
    updated.ino = f.seen.fp.ino;
    if (updated.ino != 0) holding(f.di).emplace(updated.ino, updated.id);
    put(d, std::move(updated));
    sent(d, Sent::Move,
         fmt::format("{}: queued the move to {}", d.domain.displayName, f.path.string()));
    if (!r.dir && f.seen.fp != r.seen()) edited.push_back({f.di, r.id});
    // Another file took the name it left: that one is new.
    if (was && look(*was).kind != Kind::Missing) scan_later({{f.di, r.parent}}, false);
    if (r.dir) {
      watch(f.di, r.id, f.path);
      moved_dirs.insert({f.di, r.id});
    }
  }

  for (const auto& [di, id] : missing) {
    if (moved.contains({di, id})) continue;
    auto& d = *domains[di];
    auto it = d.records.find(id);
    if (it == d.records.end()) continue;
    // Moved to a place this scan doesn't cover: the scan of that place moves it.
    if (it->second.ino != 0 && moved_unseen(d, it->second, on_disk(di), holding(di))) continue;
    if (it->second.placeholder && it->second.ino == 0) {
      // Recorded before a crash, never laid out: not a delete. What holds its name now was
      // made here.
      if (auto path = path_of(d, id)) {
        if (look(*path).kind == Kind::Missing) {
          place(di, id, *path);
        } else {
          taken_meanwhile(di, Record(it->second));
        }
      }
      continue;
    }
    if (deferring && it->second.dir) {
      deferring->insert({di, it->second.parent});
      continue;
    }
    // Gone, or replaced by an item of another kind, which the creation below sends.
    const std::string name = it->second.name;
    const auto path = it->second.dir ? path_of(d, id) : std::nullopt;
    if (it->second.dir && !keep_out(d, id)) {
      // What the service moved into it since can't be taken out yet: the delete would take it.
      if (path) wait_for(di, it->second.parent, *path, last_error);
      continue;
    }
    if (remove(d, it->second)) {
      if (path) went_up(d, *path);  // no longer waiting, if it was
      forget(d, id);
      unhold(d, id);  // what the service still had to say of it is void
      sent(d, Sent::Delete, fmt::format("{}: queued the delete of {}", d.domain.displayName, name));
    }
  }

  for (const auto& [di, id] : edited) {
    auto& d = *domains[di];
    auto it = d.records.find(id);
    if (it == d.records.end()) continue;
    auto path = path_of(d, id);
    if (!path) continue;
    if (it->second.placeholder && untouched_placeholder(*path, it->second.size)) {
      // Touched or opened for writing without a write: still the placeholder.
      it->second.set_seen(look(*path).fp);
      persist(d, it->second);
      continue;
    }
    if (it->second.placeholder && it->second.ino == 0) {
      // Recorded before a crash and never laid out: the file under its name was made here.
      taken_meanwhile(di, Record(it->second));
      continue;
    }
    if (it->second.placeholder && !filled_under_append(d, it->second, *path)) {
      retry_later({di, it->second.parent});
      continue;
    }
    last_error.reset();
    auto snap = snapshot(d, *path, tree.at(*path));
    if (snap && snap->second.ino != it->second.ino &&
        moved_here(d, id, snap->second.ino, holding(di))) {
      // Another known file moved over this one since the folder was listed: a move, which
      // the folder's next scan sends, and no edit of this one.
      remove_file(snap->first);
      scan_later({{di, it->second.parent}}, false);
      continue;
    }
    auto item = snap ? modify(d, it->second, std::nullopt, std::nullopt, snap->first)
                     : std::nullopt;
    if (snap) remove_file(snap->first);
    if (!item) {
      // Still being written (its close brings it back), or failed; an item gone from the
      // service leaves the file to go up as a new one.
      if (last_error && passing(*last_error)) {
        wait_for(di, it->second.parent, *path, last_error);
      } else if (last_error && last_error->is(platform::FileProviderErrorCode::NoSuchItem)) {
        const std::string parent = it->second.parent;
        forget(d, id);
        scan_later({{di, parent}}, false);
      }
      continue;
    }
    went_up(d, *path);
    Record updated = record_of(*item);
    updated.parent = it->second.parent;
    updated.name = it->second.name;
    updated.set_seen(snap->second);
    updated.size = snap->second.size;
    if (updated.id != id) forget(d, id);
    put(d, std::move(updated));
    sent(d, Sent::Change, fmt::format("{}: queued {}", d.domain.displayName, path->string()));
  }

  for (auto& f : created) create_local(f);
  // Folders whose mode changed: listed again, as they may be readable now; folders moved,
  // and those that were in them: what changed in them was not seen where they were, and
  // those not watched where they were (a move before a restart) are watched where they are.
  for (std::vector<std::pair<std::size_t, std::string>> below(moved_dirs.begin(), moved_dirs.end());
       !below.empty();) {
    const auto [di, dir] = std::move(below.back());
    below.pop_back();
    auto& d = *domains[di];
    if (auto kids = d.children.find(dir); kids != d.children.end()) {
      for (const auto& [name, id] : kids->second) {
        if (!d.records.at(id).dir || !moved_dirs.insert({di, id}).second) continue;
        below.emplace_back(di, id);
        if (auto path = path_of(d, id)) watch(di, id, *path);
      }
    }
  }
  readable_again.merge(moved_dirs);
  for (const auto& [di, id] : vanished) {
    auto& d = *domains[di];
    if (!d.records.contains(id) || readable_again.contains({di, id})) continue;
    if (auto path = path_of(d, id); path && look(*path).kind == Kind::Dir)
      readable_again.insert({di, id});
  }
  if (!readable_again.empty()) reconcile(readable_again, false);
}

bool Replica::Impl::filled_under_append(DomainState& d, Record& r, const fs::path& path) {
  // Nothing here holds a program's open() until a placeholder's bytes are in, as the system
  // does: one that appends to it before they came writes after its zeros. The bytes go in
  // under what it wrote, and the whole goes up against the version they are of. Any other
  // write was over the zeros: what was written is the file.
  const files::At at = tree.at(path);
  if (!files::appended_to_placeholder(at, r.size)) return true;
  auto got = fetch(d, r.id);
  if (!got) return false;
  const bool filled = files::fill_placeholder(at, r.size, got->first);
  std::error_code ec;
  fs::remove(got->first, ec);
  if (!filled) return false;
  fetched(r, got->second, look(path).fp);
  persist(d, r);
  return true;
}

std::optional<std::string> Replica::Impl::left_for(const DomainState& d, const Found& f,
                                                   const Holders& holders) const {
  if (f.seen.fp.ino == 0) return std::nullopt;
  std::optional<std::string> first;  // the least id, when hard links give several
  for (const auto& id : still_holding(d, holders, f.seen.fp.ino)) {
    if (first && *first <= id) continue;
    // Its inode is no longer at its recorded path: gone from there, or another file took
    // the name.
    auto path = path_of(d, id);
    if (path && !still_there(*path, d.records.at(id), f.seen.fp.ino)) first = id;
  }
  return first;
}

std::vector<std::string> Replica::Impl::still_holding(const DomainState& d, const Holders& holders,
                                                      std::uint64_t ino) {
  std::vector<std::string> ids;
  auto [from, to] = holders.equal_range(ino);
  for (auto it = from; it != to; ++it) {
    auto r = d.records.find(it->second);
    if (r != d.records.end() && r->second.ino == ino &&
        std::find(ids.begin(), ids.end(), it->second) == ids.end())
      ids.push_back(it->second);
  }
  return ids;
}

bool Replica::Impl::moved_here(const DomainState& d, const std::string& id, std::uint64_t ino,
                               const Holders& holders) const {
  for (const auto& other : still_holding(d, holders, ino)) {
    if (other == id) continue;
    auto path = path_of(d, other);
    if (path && look(*path).fp.ino != ino) return true;
  }
  return false;
}

void Replica::Impl::step_aside(DomainState& d, const std::string& id) {
  const Record r = d.records.at(id);
  auto item = modify(d, r, std::nullopt, fmt::format("{}-moving-{}", kOwnPrefix, random_suffix()),
                     std::nullopt);
  if (!item) return;
  put(d, moved_as(r, *item));
}

Record Replica::Impl::moved_as(const Record& was, const ItemPtr& item) {
  Record r = record_of(item);
  r.placeholder = was.placeholder;
  r.set_seen(was.seen());
  if (!was.dir && r.contentVersion != was.contentVersion) {
    // Its contents changed elsewhere meanwhile, and are not in the file yet: it keeps the
    // versions it holds, so that an edit made before they come goes up against those.
    r.contentVersion = was.contentVersion;
    r.metadataVersion = was.metadataVersion;
    r.size = was.size;
  }
  return r;
}

bool Replica::Impl::still_there(const fs::path& path, const Record& r, std::uint64_t ino) const {
  const Seen seen = look(path);
  return r.dir ? seen.kind == Kind::Dir : seen.kind == Kind::File && seen.fp.ino == ino;
}

std::map<std::uint64_t, Seen> Replica::Impl::inodes(const DomainState& d) const {
  std::map<std::uint64_t, Seen> out;
  // Folder by folder, each opened from the one holding it when its turn comes, so that no
  // more folders are open at once than the tree is deep; one that can't be read is skipped.
  std::vector<files::At> folders;
  if (files::At top = tree.at(d.folder)) folders.push_back(std::move(top));
  while (!folders.empty()) {
    const files::At at = std::move(folders.back());
    folders.pop_back();
    const files::Dir folder = at.dir.folder(at.name);
    folder.list([&](const std::string& name) {
      if (own_name(name)) return;
      Seen seen = files::look({folder, name});
      if (seen.kind == Kind::Missing) return;
      out[seen.fp.ino] = seen;
      if (seen.kind == Kind::Dir) folders.push_back({folder, name});
    });
  }
  return out;
}

bool Replica::Impl::moved_unseen(const DomainState& d, const Record& r,
                                 const std::map<std::uint64_t, Seen>& on_disk,
                                 const Holders& holders) {
  if (r.ino == 0) return false;
  auto at = on_disk.find(r.ino);
  // A file keeps its size and time when moved; one made since in its freed inode doesn't.
  if (at == on_disk.end() || (r.dir ? at->second.kind != Kind::Dir : at->second.fp != r.seen()))
    return false;
  auto ids = still_holding(d, holders, r.ino);
  return std::none_of(ids.begin(), ids.end(), [&](const auto& id) { return id != r.id; });
}

void Replica::Impl::create_local(const Found& f) {
  auto& d = *domains[f.di];
  if (auto r = d.refused.find(f.path); r != d.refused.end() && r->second == f.seen.fp) return;
  if (child(d, f.parent, f.name)) return;  // taken meanwhile
  if (f.seen.kind == Kind::Other) {
    d.refused[f.path] = f.seen.fp;
    leave_out(d, Side::Local, f.path.string(), f.path.string(),
              files::is_link(tree.at(f.path)) ? "a symbolic link" : "neither a file nor a folder");
    return;
  }
  const bool dir = f.seen.kind == Kind::Dir;
  std::optional<std::pair<fs::path, Fingerprint>> snap;
  last_error.reset();
  if (!dir) {
    // Still open for writing: not all there yet; its writer's close brings it back (its
    // folder is watched before it is read).
    test_point("create");
    const files::At at = tree.at(f.path);
    if (files::open_for_writing(at)) return;
    if (deleted_away(d, f.seen.fp)) {
      // Written to since the folder was listed, it stays, and goes up as a new file.
      if (!remove_unchanged(d, f.parent, f.path, at, f.seen.fp))
        scan_later({{f.di, f.parent}}, false);
      found_deleted_away(d, f.seen.fp.ino);
      return;
    }
    snap = snapshot(d, f.path, at);
    if (!snap) {
      if (last_error) wait_for(f.di, f.parent, f.path, last_error);
      return;
    }
    if (snap->second.ino != f.seen.fp.ino) {
      // Another file took the name since the folder was listed (a swap, or a known file
      // moved here): the folder's next scan tells which.
      remove_file(snap->first);
      scan_later({{f.di, f.parent}}, false);
      return;
    }
  }
  if (dir) watch(f.di, f.parent, f.path);  // what is made in it meanwhile is seen
  auto item = create(d, f.parent, f.name, dir,
                     snap ? std::optional<fs::path>(snap->first) : std::nullopt);
  if (snap) remove_file(snap->first);
  if (!item) {
    if (last_error && passing(*last_error)) {
      wait_for(f.di, f.parent, f.path, last_error);
    } else {
      using C = platform::FileProviderErrorCode;
      const bool provider = last_error && last_error->domain == platform::fileProviderErrorDomain;
      // Its folder gone at the service is no refusal of the item: the report of that delete
      // brings the folder back holding it, or takes the folder here.
      if (!(provider && last_error->is(C::NoSuchItem))) {
        d.refused[f.path] = f.seen.fp;
        leave_out(d, Side::Local, f.path.string(), f.path.string(),
                  last_error ? describe(*last_error) : "refused");
      }
      if (provider && last_error->is(C::FilenameCollision)) d.after_report[f.path] = f.parent;
    }
    return;
  }
  went_up(d, f.path);
  taken_in(d, Side::Local, f.path.string());
  Record r = record_of(*item);
  r.parent = f.parent;
  r.name = f.name;
  r.dir = dir;
  r.set_seen(dir ? f.seen.fp : snap->second);
  put(d, r);
  sent(d, Sent::New, fmt::format("{}: queued new {}", d.domain.displayName, f.path.string()));
  if (dir) {
    watch(f.di, r.id, f.path);
    reconcile({{f.di, r.id}}, false);
  }
}

}  // namespace vesk::driver

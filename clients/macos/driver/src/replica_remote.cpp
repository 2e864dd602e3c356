#include "replica_impl.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vesk::driver {

namespace {

// Collects a change report.
struct ChangeReport final : platform::ChangeObserver {
  std::vector<ItemPtr> updated;
  std::vector<ItemIdentifier> deleted;
  platform::SyncAnchor anchor;
  bool more = false;
  std::promise<std::optional<Error>> done;
  void didUpdateItems(std::vector<ItemPtr> items) override {
    updated.insert(updated.end(), items.begin(), items.end());
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> ids) override {
    deleted.insert(deleted.end(), ids.begin(), ids.end());
  }
  void finishEnumeratingChangesUpToSyncAnchor(platform::SyncAnchor a, bool moreComing) override {
    anchor = std::move(a);
    more = moreComing;
    done.set_value(std::nullopt);
  }
  void finishEnumeratingWithError(Error error) override { done.set_value(std::move(error)); }
};

}  // namespace

void Replica::Impl::opened(std::size_t di, const std::string& dir, const std::string& name) {
  auto& d = *domains[di];
  auto id = child(d, dir, name);
  if (!id) return;
  const Record& r = d.records.at(*id);
  if (r.dir || !r.placeholder) return;
  hydrate(d, *id);
}

std::optional<std::pair<fs::path, ItemPtr>> Replica::Impl::fetch(DomainState& d,
                                                                 const std::string& id) {
  Reply<std::optional<fs::path>, ItemPtr, std::optional<Error>> reply;
  d.ext->fetchContents(ItemIdentifier{id}, std::nullopt, {}, reply.callback());
  auto [location, item, error] = reply.get();
  if (error || !location || !item) {
    auto path = d.records.contains(id) ? path_of(d, id) : std::nullopt;
    say(fmt::format("{}: can't fetch {}: {}", d.domain.displayName, path ? path->string() : id,
                    error ? describe(*error) : "no file"));
    return std::nullopt;
  }
  return std::pair{*location, item};
}

void Replica::Impl::fetched(Record& r, const ItemPtr& item, const Fingerprint& placed) {
  auto v = item->itemVersion();
  r.contentVersion = platform::textOf(v.contentVersion);
  r.metadataVersion = platform::textOf(v.metadataVersion);
  r.size = placed.size;
  r.placeholder = false;
  r.set_seen(placed);
}

void Replica::Impl::hydrate(DomainState& d, const std::string& id) {
  if (auto r = d.records.find(id);
      r != d.records.end() && r->second.placeholder && r->second.ino == 0) {
    // Not laid out yet: it is, with its bytes.
    if (auto path = path_of(d, id)) place(index_of(d), id, *path);
    return;
  }
  auto got = fetch(d, id);
  if (!got) return hold_and_retry(d, id);
  auto it = d.records.find(id);
  auto path = it == d.records.end() ? std::nullopt : path_of(d, id);
  std::error_code ec;
  if (!path) {
    fs::remove(got->first, ec);
    return;
  }
  auto placed = put_in_place(d, got->first, *path, it->second.seen());
  if (!placed) return hold(d, id);
  fetched(it->second, got->second, *placed);
  persist(d, it->second);
}

std::optional<Fingerprint> Replica::Impl::put_in_place(DomainState& d, const fs::path& file,
                                                       const fs::path& target,
                                                       const Fingerprint& expected) {
  // Made complete aside, in the replica's own folder, and renamed into place: the file never
  // shows part of its bytes.
  const files::At tmp = tree.at(d.temporary / (std::string(kOwnPrefix) + "-in-" + random_suffix()));
  if (!move_file(file, tmp)) return std::nullopt;
  // What is placed is taken before it is in place: a writer that opens it there at once
  // leaves an edit the next scan sends, not bytes the record takes for the service's.
  const Fingerprint placed = files::look(tmp).fp;
  const files::At there = tree.at(target);
  Seen now = files::look(there);
  if (now.kind != Kind::File || now.fp != expected || files::open_for_writing(there)) {
    files::remove_file(tmp);
    return std::nullopt;
  }
  test_point("replace");
  if (!exchange(tmp, there)) {
    files::remove_file(tmp);
    return std::nullopt;
  }
  // Edited meanwhile, or opened for writing before the exchange (out of its name now, nobody
  // opens it after): the old file stays, and what is written to it goes up.
  if (files::look(tmp).fp != expected || files::open_for_writing(tmp)) {
    exchange(tmp, there);
    files::remove_file(tmp);
    return std::nullopt;
  }
  files::remove_file(tmp);
  return placed;
}

std::optional<Fingerprint> Replica::Impl::placeholder(DomainState& d, const fs::path& target,
                                                      std::int64_t size,
                                                      const Fingerprint& expected) {
  fs::path tmp = d.temporary / (std::string(kOwnPrefix) + "-ph-" + random_suffix());
  if (!placeholder_file(tmp, size)) return std::nullopt;
  return put_in_place(d, tmp, target, expected);
}

bool Replica::Impl::bring_in(std::size_t di, const std::string& id, const fs::path& file,
                             const fs::path& target,
                             const std::function<void(Record&, const Fingerprint&)>& fill) {
  auto& d = *domains[di];
  const files::At there = tree.at(target);
  const files::At aside{there.dir, fmt::format("{}{}", kIncoming, random_suffix())};
  Seen seen;
  if (!move_file(file, aside) || (seen = files::look(aside)).kind != Kind::File) {
    const int error = errno;
    files::remove_file(aside);
    errno = error;
    cant_make(d, id, target);
    return false;
  }
  Record& r = d.records.at(id);
  fill(r, seen.fp);
  persist(d, r);
  crash_point("file recorded");
  if (files::rename_no_replace(aside, there)) {
    taken_in(d, Side::Service, id);
    return true;
  }
  not_in_place(di, id, aside, there, target);
  return false;
}

void Replica::Impl::not_in_place(std::size_t di, const std::string& id, const files::At& aside,
                                 const files::At& there, const fs::path& target) {
  const int error = errno;
  auto& d = *domains[di];
  files::remove_file(aside);
  const Record incoming = d.records.at(id);
  forget(d, id);
  if (files::look(there).kind != Kind::Missing) {
    taken_meanwhile(di, incoming);
  } else if (error != EEXIST) {
    leave_out(d, Side::Service, id, target.string(),
              fmt::format("can't make it: {}", std::strerror(error)));
  }
}

void Replica::Impl::apply(std::size_t di, std::vector<Record> pending,
                          std::vector<ItemIdentifier> deleted, Relisting* listing) {
  auto& d = *domains[di];
  Report whole;
  for (const auto& id : deleted) whole.deleted.insert(id.rawValue);
  for (const auto& r : pending)
    if (moves(d, r)) whole.moving.insert(r.id);
  Applying applying(*this, di, whole);
  // Files deleted and items the replica knows go first, so that a name they leave is free
  // for a new item that takes it in the same report.
  for (const auto& id : deleted) {
    if (auto it = d.records.find(id.rawValue); it != d.records.end() && !it->second.dir)
      remove_local(di, id.rawValue);
  }
  std::erase_if(pending, [&](const Record& r) { return r.id == root(); });
  if (listing) {
    for (const auto& r : pending) listing->unlisted.erase(r.id);
  }
  std::stable_partition(pending.begin(), pending.end(),
                        [&](const Record& r) { return d.records.contains(r.id); });
  std::vector<Arrival> arrivals;
  auto& taking = listing ? listing->arrivals : arrivals;
  arriving = &taking;
  for (bool progress = true; progress && !pending.empty();) {
    progress = false;
    std::vector<Record> later;
    // The folder of the new files in a row of the same parent, looked up once: a new file
    // whose name no item holds is only recorded here, which moves nothing on disk.
    std::optional<std::pair<std::string, std::optional<fs::path>>> folder;
    for (auto& r : pending) {
      if (r.parent != root() && !d.records.contains(r.parent)) {
        later.push_back(std::move(r));
        continue;
      }
      progress = true;
      const bool known = d.records.contains(r.id);
      const auto holder = known ? std::nullopt : child(d, r.parent, r.name);
      if (listing && holder && *holder != r.id) {
        listing->deferred.push_back(std::move(r));
        continue;
      }
      if (known || holder || r.dir) {
        folder.reset();
        apply_one(di, std::move(r));
        continue;
      }
      if (!folder || folder->first != r.parent) folder.emplace(r.parent, path_of(d, r.parent));
      apply_one(di, std::move(r), false, &folder->second);
    }
    pending = std::move(later);
  }
  for (auto& r : pending) {
    if (listing) {
      listing->deferred.push_back(std::move(r));
    } else {
      leave_out(d, Side::Service, r.id, fmt::format("\"{}\"", r.name),
                "no known parent; tried again later");
      hold(d, r.id);
    }
  }
  arriving = nullptr;
  if (!listing || taking.size() >= kArrivalsAtOnce) arrive(di, std::exchange(taking, {}));
  for (const auto& id : deleted) {
    remove_local(di, id.rawValue);
    taken_in(d, Side::Service, id.rawValue);
  }
}

bool Replica::Impl::moves(const DomainState& d, const Record& r) {
  auto it = d.records.find(r.id);
  return it != d.records.end() && (it->second.parent != r.parent || it->second.name != r.name);
}

std::vector<Record> Replica::Impl::records_of(std::vector<ItemPtr> items) {
  std::vector<Record> out;
  out.reserve(items.size());
  for (auto& item : items) {
    out.push_back(record_of(item));
    item.reset();
  }
  return out;
}

void Replica::Impl::end_report(std::size_t di) {
  if (!report || dead) {
    report = nullptr;
    return;
  }
  auto displaced = std::exchange(report->displaced, {});
  report = nullptr;
  for (const auto& [id, aside] : displaced) put_back(di, id, aside);
}

void Replica::Impl::put_back(std::size_t di, const std::string& id, const fs::path& aside) {
  auto& d = *domains[di];
  auto path = path_of(d, id);
  if (path && rename_no_replace(aside, *path)) return;
  // Its place was taken meanwhile (it was edited here, so it stayed aside): it shows under
  // a free name, which its record follows, so that its edit goes up as the item's; then
  // the service's name is applied again.
  Record r = d.records.at(id);
  const std::string parent = r.parent, name = r.name;
  const auto folder = path_of(d, parent);
  if (auto free = folder ? free_name(d, parent, *folder, name) : std::nullopt;
      free && rename_no_replace(aside, *folder / *free)) {
    r.name = *free;
    put(d, std::move(r));
    hold_and_retry(d, id);
    // After a crash cut the report short, the item that took the name may share it in the
    // index: it holds the name again.
    if (!child(d, parent, name)) {
      for (const auto& [other, o] : d.records)
        if (o.parent == parent && o.name == name) d.children[parent][name] = other;
    }
  }
  scan_later({{di, parent}}, false);
}

bool Replica::Impl::make_room(std::size_t di, const std::string& parent, const std::string& name,
                              const std::string& mover) {
  auto& d = *domains[di];
  auto occupant = child(d, parent, name);
  if (!report || !occupant || *occupant == mover || !report->moving.contains(*occupant))
    return false;
  auto path = path_of(d, *occupant);
  if (!path) return false;
  // A file edited here keeps its name, which a program saving it in steps opens again: its
  // edit goes up first (it waits for the report's moves to be tried again).
  if (const Record& o = d.records.at(*occupant); !o.dir && look(*path).fp != o.seen())
    return false;
  fs::path aside = path->parent_path() / displaced_name(*occupant);
  if (!rename_no_replace(*path, aside)) return false;
  report->displaced[*occupant] = aside;
  return true;
}

bool Replica::Impl::unnest(std::size_t di, const fs::path& path, const std::string& parent) {
  auto& d = *domains[di];
  // The outermost folder on the way to `parent` that is not where the store has it.
  std::optional<std::string> moved;
  std::size_t steps = 0;
  for (std::string id = parent; id != root() && steps++ <= d.records.size();) {
    auto it = d.records.find(id);
    if (it == d.records.end() || it->second.ino == 0) return false;
    auto at = path_of(d, id);
    if (!at) return false;
    if (Seen s = look(*at); s.kind != Kind::Dir || s.fp.ino != it->second.ino) moved = id;
    id = it->second.parent;
  }
  if (!moved) return false;
  auto home = path_of(d, *moved);
  auto now = folder_below(path, d.records.at(*moved).ino);
  if (!home || !now || !rename_no_replace(*now, *home)) return false;
  say(fmt::format("{}: {} goes back to {}: the service moved {} into it", d.domain.displayName,
                  now->string(), home->string(), path.string()));
  // Its move, refused, waits no more; what was made in it goes up from where it is.
  for (auto it = d.waiting.begin(); it != d.waiting.end();) {
    const bool below = std::mismatch(now->begin(), now->end(), it->first.begin(), it->first.end())
                           .first == now->end();
    it = below ? d.waiting.erase(it) : std::next(it);
  }
  count_waiting();
  watch(di, *moved, *home);
  scan_later({{di, *moved}}, false);
  return true;
}

std::optional<fs::path> Replica::Impl::folder_below(const fs::path& top, std::uint64_t ino) const {
  std::vector<fs::path> todo{top};
  while (!todo.empty()) {
    const fs::path dir = std::move(todo.back());
    todo.pop_back();
    const files::Dir folder = tree.folder(dir);
    std::vector<std::string> names;
    if (folder) {
      folder.list([&](const std::string& name) {
        if (files::usable_name(name)) names.push_back(name);
      });
    }
    for (const auto& name : names) {
      Seen s = files::look(files::At{folder, name});
      if (s.kind != Kind::Dir) continue;
      if (s.fp.ino == ino) return dir / name;
      todo.push_back(dir / name);
    }
  }
  return std::nullopt;
}

bool Replica::Impl::local_steps_aside(std::size_t di, const std::string& parent,
                                      const fs::path& target) {
  auto& d = *domains[di];
  const std::string name = target.filename().string();
  if (child(d, parent, name)) return false;
  for (int n = 2; n < 100; ++n) {
    const fs::path free = target.parent_path() / numbered(name, n);
    if (child(d, parent, free.filename().string())) continue;
    if (rename_no_replace(target, free)) {
      say(fmt::format("{}: the local {} is now {}: the name is taken by an item of the service",
                      d.domain.displayName, target.string(), free.filename().string()));
      d.refused.erase(target);
      scan_later({{di, parent}}, false);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

std::optional<ItemPtr> Replica::Impl::current_item(DomainState& d, const std::string& id) {
  Reply<ItemPtr, std::optional<Error>> reply;
  d.ext->item(ItemIdentifier{id}, {}, reply.callback());
  auto [item, error] = reply.get();
  if (error || !item) return std::nullopt;
  return item;
}

void Replica::Impl::retry_held() {
  for (std::size_t di = 0; di < domains.size(); ++di) {
    auto& d = *domains[di];
    // Parents may come after their children: passes while some are brought in.
    for (std::size_t before = 0; !d.held.empty() && d.held.size() != before;) {
      before = d.held.size();
      retry_held_once(di);
    }
  }
}

void Replica::Impl::retry_held_once(std::size_t di) {
  auto& d = *domains[di];
  // What the service says of each now, applied as one report: held renames that cross (a
  // swap met while their folder moved here) make room for each other.
  std::vector<std::pair<std::string, std::optional<Record>>> now;
  Report whole;
  for (const auto& id : std::exchange(d.held, {})) {
    auto it = d.records.find(id);
    if (it != d.records.end() && options.hydrate_all && !it->second.dir &&
        it->second.placeholder) {
      hydrate(d, id);
      continue;
    }
    // Gone from the service when it can't be read: a change report brings the delete.
    std::optional<Record> r;
    if (auto item = current_item(d, id)) r = record_of(*item);
    if (r && moves(d, *r)) whole.moving.insert(id);
    now.emplace_back(id, std::move(r));
  }
  Applying applying(*this, di, whole);
  for (auto& [id, r] : now) {
    if (r) apply_one(di, std::move(*r), true);
    if (!d.held.contains(id)) unhold(d, id);
  }
}

std::size_t Replica::Impl::index_of(const DomainState& d) const {
  std::size_t di = 0;
  while (domains[di].get() != &d) ++di;
  return di;
}

void Replica::Impl::hold_and_retry(DomainState& d, const std::string& id) {
  hold(d, id);
  retry_later({index_of(d), root()});
}

void Replica::Impl::apply_one(std::size_t di, Record r, bool retrying,
                              const std::optional<fs::path>* folder) {
  auto& d = *domains[di];
  auto parent_path = folder ? *folder : path_of(d, r.parent);
  if (!parent_path) {
    // Its folder is not here (yet): tried again once the local changes went up.
    if (retrying) hold(d, r.id);
    return;
  }
  fs::path target = *parent_path / r.name;
  if (auto why = name_fault(r.name)) {
    leave_out(d, Side::Service, r.id, target.string(), std::move(*why));
    return;
  }

  auto known = d.records.find(r.id);
  if (known == d.records.end()) {
    // A new item never takes the place of what this device holds under its name: a local
    // folder becomes the new one (what it holds goes up), anything else makes room.
    // What the same report deletes leaves its name first.
    if (auto holder = child(d, r.parent, r.name); holder && report && report->deleted.contains(*holder))
      remove_local(di, *holder);
    // A new file of a report is made where nothing holds its name, or not at all (see
    // arrive): what holds the name then is found there.
    const Kind here = arriving && !r.dir ? Kind::Missing : look(target).kind;
    const auto recorded = child(d, r.parent, r.name);
    if (recorded || (here != Kind::Missing && !(r.dir && here == Kind::Dir))) {
      collide(di, std::move(r), recorded);
    } else {
      materialize(di, std::move(r), target);
    }
    return;
  }

  // What this item meets on disk is what its earlier arrival left.
  if (known->second.placeholder && known->second.ino == 0) settle(di);
  Record& cur = known->second;
  if (!cur.dir && cur.placeholder && cur.ino == 0 && !r.dir) {
    // Still not laid out (its bytes could not be had): it takes what the service says now,
    // and is laid out there.
    const std::string id = r.id;
    r.placeholder = true;
    r.set_seen(Fingerprint{});
    put(d, std::move(r));
    unhold(d, id);
    place(di, id, target);
    return;
  }
  // Reported as the replica holds it already, and where its record puts it (not stepped aside
  // for this report's moves): the report after a first listing brings every item again, as the
  // listing numbered each one it stored. Nothing to apply, and nothing on disk to look at: a
  // change made here goes up from its folder's scan.
  if (r.at_service() == cur.at_service() && !(report && report->displaced.contains(cur.id))) {
    taken_in(d, Side::Service, cur.id);
    return;
  }
  auto path = path_of(d, cur.id);
  if (!path) return;
  Seen seen = look(*path);
  const bool edited = seen.kind == Kind::Missing ||
                      (!cur.dir && (seen.kind != Kind::File || seen.fp != cur.seen()));
  // New bytes never replace a file a process has open for writing: what it writes after
  // would be lost with the old file.
  const bool replaces = !cur.dir && r.contentVersion != cur.contentVersion &&
                        (!cur.placeholder || options.hydrate_all);
  if (edited || (replaces && open_for_writing(*path))) {
    // Edited, moved, removed or being written here meanwhile: the local change goes up
    // against the version the replica holds, and the service decides; then the change is
    // applied to what is here.
    hold(d, cur.id);
    if (!retrying) scan_later({{di, cur.parent}}, false);
    return;
  }
  if (*path != target) {
    if (auto occupant = child(d, r.parent, r.name);
        occupant && *occupant != cur.id && !(report && report->displaced.contains(*occupant)) &&
        look(target).kind == Kind::Missing) {
      // The item recorded under that name is not there: deleted or moved here, which goes up
      // first; then this one takes the name.
      hold(d, cur.id);
      if (!retrying) scan_later({{di, r.parent}}, false);
      return;
    }
    // 0 once it is there, else why not.
    const auto move_there = [&] { return rename_no_replace(*path, target) ? 0 : errno; };
    int error = move_there();
    if (error == EEXIST &&
        (make_room(di, r.parent, r.name, cur.id) || local_steps_aside(di, r.parent, target)))
      error = move_there();
    if (error == ENOENT && cur.dir && unnest(di, *path, r.parent)) error = move_there();
    if (error) {
      const auto occupant = child(d, r.parent, r.name);
      // Its new folder is not where the index has it: tried again after the local changes.
      if (error == ENOENT) {
        say(fmt::format("{}: can't move {} to {}: {}", d.domain.displayName, path->string(),
                        target.string(), std::strerror(error)));
        hold(d, cur.id);
      } else if (error == EEXIST && occupant) {
        // The item recorded under that name keeps it until its edit here has gone up, or
        // until the service's move or delete of it, told later, is applied here.
        hold_and_retry(d, cur.id);
      } else {
        leave_out(d, Side::Service, cur.id, target.string(),
                  fmt::format("can't move {} there: {}", path->string(), std::strerror(error)));
      }
      return;
    }
    if (report) report->displaced.erase(cur.id);
  }
  taken_in(d, Side::Service, cur.id);
  const std::string id = r.id;
  const std::int64_t size = r.size;
  Record next = std::move(r);
  next.placeholder = cur.placeholder;
  next.set_seen(cur.seen());
  const bool new_contents = !cur.dir && next.contentVersion != cur.contentVersion;
  if (new_contents && (!cur.placeholder || options.hydrate_all)) {
    // The versions the file holds until the new contents are in it.
    next.contentVersion = cur.contentVersion;
    next.metadataVersion = cur.metadataVersion;
  }
  // Reported as held, and only put back from where it stepped aside: nothing to write.
  if (!new_contents && next == cur) return;
  // The versions the file is of, kept when the new contents can't be laid out.
  const auto was = std::tuple{cur.contentVersion, cur.metadataVersion, cur.size};
  put(d, std::move(next));
  if (new_contents) {
    Record& now = d.records.at(id);
    if (now.placeholder && !options.hydrate_all) {
      if (auto fp = placeholder(d, target, size, now.seen())) {
        now.set_seen(*fp);
      } else {
        // Written to, or held open by a program, meanwhile: the file stays the placeholder of
        // the version it was, which its record keeps until the change is tried again.
        std::tie(now.contentVersion, now.metadataVersion, now.size) = was;
        hold(d, id);
      }
      persist(d, now);
    } else {
      hydrate(d, id);
    }
  }
}

void Replica::Impl::collide(std::size_t di, Record r, const std::optional<std::string>& recorded) {
  settle(di);
  auto& d = *domains[di];
  auto folder = path_of(d, r.parent);
  if (!folder) return;
  const std::string taken = r.name;
  auto name = free_name(d, r.parent, *folder, taken);
  if (!name) return;
  auto moved = modify(d, r, std::nullopt, *name, std::nullopt);
  if (!moved) return;  // logged; the next listing brings it again
  r = record_of(*moved);
  say(fmt::format("{}: the new {} came in as {}: the name is taken here", d.domain.displayName,
                  (*folder / taken).string(), r.name));
  const fs::path target = *folder / r.name;
  const std::string parent = r.parent;
  materialize(di, std::move(r), target);
  if (recorded) {
    // A placeholder holds none of the user's bytes: it stays the item it is.
    if (auto held = d.records.find(*recorded); held != d.records.end() && !held->second.placeholder)
      resend(di, *recorded);
  } else {
    d.refused.erase(*folder / taken);
    scan_later({{di, parent}}, false);
  }
}

std::optional<std::string> Replica::Impl::free_name(const DomainState& d,
                                                    const std::string& parent,
                                                    const fs::path& folder,
                                                    const std::string& name) {
  for (int n = 2; n < 100; ++n) {
    std::string free = numbered(name, n);
    if (!child(d, parent, free) && look(folder / free).kind == Kind::Missing) return free;
  }
  return std::nullopt;
}

std::string Replica::Impl::numbered(const std::string& name, int n) {
  // Shortened as need be, so that the copy's name is one a file can have.
  const std::string number = fmt::format(" {}", n);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot + number.size() >= kLongestName)
    return fitted(name, number);
  return fitted(name.substr(0, dot), number + name.substr(dot));
}

void Replica::Impl::resend(std::size_t di, const std::string& id) {
  auto& d = *domains[di];
  auto it = d.records.find(id);
  if (it == d.records.end()) return;
  const std::string parent = it->second.parent;
  remove(d, it->second);
  forget(d, id);
  scan_later({{di, parent}}, false);
}

void Replica::Impl::materialize(std::size_t di, Record r, const fs::path& target) {
  auto& d = *domains[di];
  if (r.dir) {
    const files::At at = tree.at(target);
    const int error = make_folder(at) ? 0 : errno;
    if (error && files::look(at).kind != Kind::Dir) {
      const std::string why = error == EEXIST ? "a file has that name" : std::strerror(error);
      if (error == ENOENT) {
        say(fmt::format("{}: can't make {}: {}", d.domain.displayName, target.string(), why));
        hold(d, r.id);
      } else {
        leave_out(d, Side::Service, r.id, target.string(), "can't make it: " + why);
      }
      return;
    }
    r.set_seen(files::look(at).fp);
    put(d, r);
    taken_in(d, Side::Service, r.id);
    watch(di, r.id, target);
    // A folder of the same name made here meanwhile becomes this one; what it holds goes up.
    scan_later({{di, r.id}}, false);
    return;
  }
  // The record goes first, as a placeholder not laid out yet: after a crash at any point
  // the file is known for what it is, and its zeros are never taken for the user's bytes.
  const std::string id = r.id;
  r.placeholder = true;
  r.set_seen(Fingerprint{});
  if (arriving) {
    arriving->push_back(Arrival{id, r.parent, r.name, target});
    put(d, std::move(r), false);
    return;
  }
  put(d, std::move(r));
  place(di, id, target);
}

void Replica::Impl::settle(std::size_t di) {
  if (arriving && !arriving->empty()) arrive(di, std::exchange(*arriving, {}));
}

void Replica::Impl::arrive(std::size_t di, const std::vector<Arrival>& arrivals) {
  auto& d = *domains[di];
  // Still the new file it was when it came: not forgotten, moved or laid out meanwhile.
  auto pending = [&](const Arrival& a) -> Record* {
    auto it = d.records.find(a.id);
    if (it == d.records.end()) return nullptr;
    Record& r = it->second;
    const bool same = !r.dir && r.placeholder && r.ino == 0 && r.parent == a.parent &&
                      r.name == a.name;
    return same ? &r : nullptr;
  };
  if (options.hydrate_all) {
    {
      ReplicaStore::Transaction t(*store);
      for (const auto& a : arrivals)
        if (Record* r = pending(a)) persist(d, *r);
      if (auto w = t.commit(); !w) remember_failed(d, w.error());
    }
    for (const auto& a : arrivals)
      if (pending(a)) place(di, a.id, a.target);
    return;
  }
  // Each placeholder is made beside its place under a name of the replica's own, which
  // nobody else acts on; where it is goes to the store with its record; only then does it
  // take its name. After a crash, a record is either not there (the report comes again and
  // what was made is dropped) or knows its file, wherever the user has put it since.
  std::vector<std::pair<const Arrival*, std::string>> made;
  // The folder of an arrival, opened once for the arrivals after it in the same folder.
  fs::path last;
  files::Dir folder;
  auto folder_of = [&](const Arrival& a) {
    if (!folder || a.target.parent_path() != last) {
      folder = tree.at(a.target).dir;
      last = a.target.parent_path();
    }
    return folder;
  };
  for (const auto& a : arrivals) {
    Record* r = pending(a);
    if (!r) continue;
    files::At aside{folder_of(a), fmt::format("{}{}", kIncoming, random_suffix())};
    if (auto fp = files::placeholder_file(aside, r->size)) {
      r->set_seen(*fp);
      made.emplace_back(&a, std::move(aside.name));
      continue;
    }
    cant_make(d, a.id, a.target);
  }
  crash_point("placeholders made");
  {
    ReplicaStore::Transaction t(*store);
    for (const auto& [a, aside] : made) persist(d, d.records.at(a->id));
    if (auto w = t.commit(); !w) remember_failed(d, w.error());
  }
  crash_point("placeholders recorded");
  for (const auto& [a, name] : made) {
    const files::At aside{folder_of(*a), name}, there{aside.dir, a->target.filename()};
    if (files::rename_no_replace(aside, there)) {
      taken_in(d, Side::Service, a->id);
      continue;
    }
    not_in_place(di, a->id, aside, there, a->target);
  }
}

void Replica::Impl::place(std::size_t di, const std::string& id, const fs::path& target) {
  auto& d = *domains[di];
  if (options.hydrate_all) {
    if (auto got = fetch(d, id)) {
      bring_in(di, id, got->first, target,
               [&](Record& r, const Fingerprint& fp) { fetched(r, got->second, fp); });
      return;
    }
    // Shown once its bytes are here: a file of zeros of its size meanwhile would pass for
    // them. The record stays, not laid out, and is placed again after a pause.
    return hold_and_retry(d, id);
  }
  fs::path made = d.temporary / (std::string(kOwnPrefix) + "-ph-" + random_suffix());
  if (!placeholder_file(made, d.records.at(id).size)) return cant_make(d, id, target);
  bring_in(di, id, made, target, [](Record& r, const Fingerprint& fp) { r.set_seen(fp); });
}

void Replica::Impl::cant_make(DomainState& d, const std::string& id, const fs::path& target) {
  const int error = errno;
  forget(d, id);
  if (error == ENOENT) {
    say(fmt::format("{}: can't make {}: {}", d.domain.displayName, target.string(),
                    std::strerror(error)));
    hold(d, id);
  } else {
    leave_out(d, Side::Service, id, target.string(),
              fmt::format("can't make it: {}", std::strerror(error)));
    hold_and_retry(d, id);
  }
}

void Replica::Impl::taken_meanwhile(std::size_t di, const Record& incoming) {
  forget(*domains[di], incoming.id);
  collide(di, incoming, std::nullopt);
}

void Replica::Impl::remove_local(std::size_t di, const std::string& id) {
  auto& d = *domains[di];
  auto it = d.records.find(id);
  if (it == d.records.end()) return;
  auto path = path_of(d, id);
  if (!path) return;
  const std::string parent = it->second.parent;
  // Looked at and removed through its folder opened once.
  const files::At at = tree.at(*path);
  if (it->second.dir) {
    std::vector<std::string> kids;
    if (auto c = d.children.find(id); c != d.children.end()) {
      for (const auto& [name, kid] : c->second) kids.push_back(kid);
    }
    for (const auto& kid : kids) remove_local(di, kid);
    const bool gone = remove_folder(at);  // only when empty
    const int error = gone ? 0 : errno;
    forget(d, id);
    if (!gone && files::look(at).kind == Kind::Dir) {
      say(fmt::format("{}: kept {}, {}", d.domain.displayName, path->string(),
                      error && error != ENOTEMPTY && error != EEXIST
                          ? fmt::format("which can't be removed: {}", std::strerror(error))
                          : std::string("which holds local changes")));
      scan_later({{di, parent}}, false);
    }
    return;
  }
  Seen seen = files::look(at);
  const bool removed = seen.kind == Kind::File && seen.fp == it->second.seen() &&
                       remove_unchanged(d, parent, *path, at, seen.fp);
  if (!removed && files::look(at).kind != Kind::Missing) {
    // Kept, and sent again as a new file.
    say(fmt::format("{}: kept the edited {}, deleted elsewhere", d.domain.displayName,
                    path->string()));
    scan_later({{di, parent}}, false);
  }
  // Its file may be elsewhere, moved there with a folder or swapped with another.
  if (it->second.ino != 0 && seen.fp.ino != it->second.ino)
    deleted_away_at(d, it->second.seen());
  forget(d, id);
}

bool Replica::Impl::remove_unchanged(const DomainState& d, const std::string& parent,
                                     const fs::path& path, const files::At& at,
                                     const Fingerprint& expected) {
  // A file a process still writes is kept: what it writes next would go with it. It is
  // taken out of its name before that is asked, so that no program opens it in between;
  // kept, it takes its name back, or a free one when a new file took that meanwhile.
  const files::At aside{at.dir, fmt::format("{}-gone-{}", kOwnPrefix, files::random_suffix())};
  if (!files::rename_no_replace(at, aside)) return false;
  if (files::look(aside).fp == expected && !files::open_for_writing(aside)) {
    test_point("remove");
    return files::remove_file(aside);
  }
  if (!files::rename_no_replace(aside, at)) {
    const std::string name = path.filename().string();
    if (auto free = free_name(d, parent, path.parent_path(), name))
      files::rename_no_replace(aside, {at.dir, *free});
  }
  return false;
}

std::expected<Replica::Impl::Lister, Error> Replica::Impl::start_listing(
    DomainState& d, const ItemIdentifier& container) {
  auto e = d.ext->enumerator(container, {});
  if (!e) return std::unexpected(e.error());
  Lister l{std::move(*e), nullptr, {}};
  l.ask({});
  return l;
}

std::optional<Error> Replica::Impl::list(
    Lister l, const std::function<void(std::vector<ItemPtr>)>& each_page) {
  for (;;) {
    if (auto error = l.done.get()) return error;
    auto next = std::move(l.observer->next);
    each_page(std::move(l.observer->items));
    if (!next) break;
    l.ask(std::move(*next));
  }
  l.e->invalidate();
  return std::nullopt;
}

std::optional<platform::SyncAnchor> Replica::Impl::current_anchor(DomainState& d) {
  auto e = d.ext->enumerator(ItemIdentifier::workingSet(), {});
  if (!e) return std::nullopt;
  std::promise<std::optional<platform::SyncAnchor>> p;
  auto f = p.get_future();
  (*e)->currentSyncAnchor(
      [&p](std::optional<platform::SyncAnchor> a) { p.set_value(std::move(a)); });
  return f.get();
}

void Replica::Impl::enumerate_afresh(std::size_t di) {
  auto& d = *domains[di];
  auto anchor = current_anchor(d);
  Relisting listing;
  for (const auto& [id, r] : d.records) listing.unlisted.insert(id);
  // Items left out that the listing doesn't bring again are gone.
  for (const auto& [key, l] : d.left_out)
    if (key.first == Side::Service) listing.unlisted.insert(key.second);
  std::deque<ItemIdentifier> folders{ItemIdentifier::rootContainer()};  // not started
  std::deque<std::expected<Lister, Error>> started;
  auto start_more = [&] {
    while (started.size() < kListingsAhead && !folders.empty()) {
      started.push_back(start_listing(d, folders.front()));
      folders.pop_front();
    }
  };
  start_more();
  while (!started.empty()) {
    if (stopping_now()) {
      for (auto& l : started)
        if (l) l->abandon();
      return;
    }
    auto next = std::move(started.front());
    started.pop_front();
    start_more();
    auto error = !next ? std::optional(next.error())
                       : list(std::move(*next), [&](std::vector<ItemPtr> items) {
                           for (const auto& item : items) {
                             auto type = item->contentType();
                             if (type && type->conformsTo(platform::UTType::folder()) &&
                                 item->itemIdentifier() != ItemIdentifier::rootContainer()) {
                               folders.push_back(item->itemIdentifier());
                             }
                           }
                           start_more();
                           apply(di, records_of(std::move(items)), {}, &listing);
                         });
    if (error) {
      arrive(di, std::exchange(listing.arrivals, {}));
      for (auto& l : started)
        if (l) l->abandon();
      say(fmt::format("{}: can't list: {}", d.domain.displayName, describe(*error)));
      d.listing_untold = false;
      return;
    }
  }
  std::vector<ItemIdentifier> gone;
  for (const auto& id : listing.unlisted) gone.push_back(ItemIdentifier{id});
  listing.unlisted.clear();
  arrive(di, std::exchange(listing.arrivals, {}));
  apply(di, std::move(listing.deferred), std::move(gone));
  d.anchor = anchor;
  persist_anchor(d);
  d.listing_untold = d.listing_untold && d.records.empty();
  if (!d.listing_untold)
    say(fmt::format("{}: listed {} items", d.domain.displayName, d.records.size()));
}

void Replica::Impl::changes(std::size_t di) {
  auto& d = *domains[di];
  if (!d.anchor) {
    enumerate_afresh(di);
    return;
  }
  auto e = d.ext->enumerator(ItemIdentifier::workingSet(), {});
  if (!e) return;
  // A service that always has more to tell never holds the replica from stopping, nor from
  // sending local changes: after a few pages the rest waits behind the work queued meanwhile.
  constexpr int kPagesAtOnce = 8;
  for (int pages = 0;; ++pages) {
    if (stopping_now()) return;
    if (pages == kPagesAtOnce) {
      if (!d.changes_queued.exchange(true)) {
        post([self = shared_from_this(), di] {
          self->domains[di]->changes_queued = false;
          self->changes(di);
        });
      }
      return;
    }
    auto report = std::make_shared<ChangeReport>();
    auto done = report->done.get_future();
    (*e)->enumerateChanges(report, *d.anchor);
    if (auto error = done.get()) {
      if (error->is(platform::FileProviderErrorCode::SyncAnchorExpired)) {
        d.listing_untold = false;
        enumerate_afresh(di);
      } else {
        say(fmt::format("{}: can't {}: {}", d.domain.displayName,
                        d.listing_untold ? "list" : "read changes", describe(*error)));
      }
      return;
    }
    apply(di, records_of(std::move(report->updated)), std::move(report->deleted));
    if (std::exchange(d.listing_untold, false))
      say(fmt::format("{}: listed {} items", d.domain.displayName, d.records.size()));
    d.anchor = report->anchor;
    persist_anchor(d);
    std::set<std::pair<std::size_t, std::string>> again;
    for (const auto& [path, parent] : std::exchange(d.after_report, {})) {
      d.refused.erase(path);
      again.insert({di, parent});
    }
    if (!again.empty()) scan_later(std::move(again), false);
    if (!report->more) return;
  }
}

void Replica::Impl::begin(std::size_t di) {
  auto& d = *domains[di];
  watch(di, root(), d.folder);
  for (const auto& [id, r] : d.records) {
    if (!r.dir) continue;
    if (auto p = path_of(d, id)) watch(di, id, *p);
  }
  if (!d.records.empty()) {
    // Edits made while the replica was not running go up first, against the versions the
    // index holds; then the changes since the stored anchor come down.
    std::set<std::pair<std::size_t, std::string>> dirs{{di, root()}};
    for (const auto& [id, r] : d.records)
      if (r.dir) dirs.insert({di, id});
    // Folders deleted meanwhile go last: a report the replica had taken and not applied when
    // it stopped may have moved items into them, which the user never saw there.
    std::set<std::pair<std::size_t, std::string>> later;
    deferring = &later;
    reconcile(dirs, false);
    deferring = nullptr;
    changes(di);
    if (!later.empty()) reconcile(later, false);
  } else {
    // The listing shows what the extension holds now; the change report that follows at
    // once brings what it learns from the service meanwhile. A listing of nothing is told
    // with that report: an extension that can't reach the service lists what it kept, which
    // is nothing yet, and only the report fails.
    d.listing_untold = true;
    enumerate_afresh(di);
    reconcile({{di, root()}}, false);
    changes(di);
  }
  if (options.hydrate_all) {
    std::vector<std::string> ids;
    for (const auto& [id, r] : d.records)
      if (!r.dir && r.placeholder) ids.push_back(id);
    for (const auto& id : ids) hydrate(d, id);
  }
}

}  // namespace vesk::driver

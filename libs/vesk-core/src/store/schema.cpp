// The schema of the state database as its migrations, numbered from 1; `migrate` in
// state.cpp applies the ones a database lacks.
//
// Migrations are append-only: a database at user version N holds exactly the objects of
// migrations 1 to N. Never edit one that has shipped; add the next.

#include <span>
#include <string_view>

#include "vesk/core/state.hpp"

namespace vesk::core::state {
namespace {

// The foreign key makes entries go with their workspace, but only on connections that have
// foreign_keys on, which StateDb::init sets. Journal rows carry no foreign key, so they outlive
// the workspace and entry they name. Autoincrement means an ord is not reused after its row is
// deleted, so ord keeps insertion order. The partial index journal_active holds unfinished rows
// only, and a query uses it only if its own where clause implies those three states. SQLite cannot
// alter a check constraint in place, so a new op or state means rebuilding the table in a later
// migration.
constexpr std::string_view kMigration1 = R"sql(
create table workspaces (
  id text primary key,
  name text not null,
  root_entry_id text not null,
  last_seq integer not null default 0,
  attached_at integer not null
);
create table entries (
  id text primary key,
  workspace_id text not null references workspaces(id) on delete cascade,
  parent_id text,
  name text not null,
  kind text not null check (kind in ('file', 'dir')),
  version_number integer,
  version_id text,
  size integer,
  sha256 text,
  server_seq integer,
  deleted integer not null default 0,
  local_only integer not null default 0,
  hydrated_version integer,
  hydrated_sha256 text,
  local_journal_id text,
  local_sha256 text,
  local_size integer,
  pinned integer not null default 0,
  updated_at integer not null
);
create index entries_parent on entries(parent_id);
create table id_aliases (
  local_id text primary key,
  server_id text not null
);
create table cache_objects (
  sha256 text primary key,
  size integer not null,
  last_access integer not null,
  created_at integer not null
);
create index cache_objects_lru on cache_objects(last_access);
create table journal (
  ord integer primary key autoincrement,
  id text not null unique,
  workspace_id text not null,
  op text not null check (op in ('create_file', 'write', 'create_folder', 'move', 'delete')),
  entry_id text not null,
  parent_id text,
  name text,
  new_parent_id text,
  new_name text,
  base_version integer,
  base_journal_id text,
  content_sha256 text,
  size integer,
  state text not null
    check (state in ('pending', 'uploading', 'committing', 'done', 'branched', 'failed')),
  idempotency_key text not null,
  upload_id text,
  attempts integer not null default 0,
  next_attempt_at integer not null default 0,
  last_error text,
  result_status text,
  result_code text,
  result_entry_id text,
  result_version_number integer,
  result_version_id text,
  result_seq integer,
  branch_id text,
  conflict_id text,
  existing_entry_id text,
  created_at integer not null,
  updated_at integer not null
);
create index journal_active on journal(state)
  where state in ('pending', 'uploading', 'committing');
create index journal_entry on journal(entry_id);
)sql";

// The new column is null in rows that exist already, so a journal row that was 'branched' before
// the upgrade counts as unacknowledged after it. Setting acknowledged_at takes the row out of the
// partial index, which keeps that index small.
constexpr std::string_view kMigration2 = R"sql(
alter table journal add column acknowledged_at integer;
create index journal_unacknowledged on journal(state)
  where state = 'branched' and acknowledged_at is null;
)sql";

// The local change feed: one counter for every workspace; each inserted or updated entry
// row takes the next number, each removed row is logged under the next number.
constexpr std::string_view kMigration3 = R"sql(
create table feed_counter (
  id integer primary key check (id = 1),
  value integer not null
);
insert into feed_counter (id, value) values (1, 0);
alter table entries add column change_no integer not null default 0;
create index entries_feed on entries(workspace_id, change_no);
create table entry_removals (
  change_no integer primary key,
  workspace_id text not null,
  entry_id text not null
);
create trigger entries_feed_insert after insert on entries
begin
  update feed_counter set value = value + 1 where id = 1;
  update entries set change_no = (select value from feed_counter where id = 1)
    where rowid = new.rowid;
end;
create trigger entries_feed_update after update on entries
when new.change_no = old.change_no
begin
  update feed_counter set value = value + 1 where id = 1;
  update entries set change_no = (select value from feed_counter where id = 1)
    where rowid = new.rowid;
end;
create trigger entries_feed_delete after delete on entries
begin
  update feed_counter set value = value + 1 where id = 1;
  insert into entry_removals (change_no, workspace_id, entry_id)
    values ((select value from feed_counter where id = 1), old.workspace_id, old.id);
end;
)sql";

// One chunk may lie in several blobs, but the key allows a single offset for each chunk and blob
// pair. Removing a cache object removes its locations by cascade; the separate index on
// blob_sha256 serves that lookup, because the primary key starts with the chunk's hash. Manifests
// have no foreign key and stay when the cache object goes.
constexpr std::string_view kMigration4 = R"sql(
create table chunk_locations (
  sha256 text not null,
  blob_sha256 text not null references cache_objects(sha256) on delete cascade,
  offset integer not null check (offset >= 0),
  size integer not null check (size > 0),
  primary key (sha256, blob_sha256)
);
create index chunk_locations_blob on chunk_locations(blob_sha256);
create table file_manifests (
  file_sha256 text not null,
  ordinal integer not null,
  offset integer not null,
  size integer not null,
  chunk_sha256 text not null,
  primary key (file_sha256, ordinal)
);
)sql";

// Existing rows read null here. Adding the column fires no update trigger, so the upgrade leaves
// each change_no as it was; a later update of the column does advance the feed.
constexpr std::string_view kMigration5 = R"sql(
alter table entries add column session_change_id text;
)sql";

// With kind as the key, a second hold of the same kind has to update or replace the first, since a
// plain insert fails.
constexpr std::string_view kMigration6 = R"sql(
create table plan_holds (
  kind text primary key check (kind in ('inactive', 'quota')),
  message text not null,
  until integer not null,
  updated_at integer not null
);
)sql";

// Position gives the number: element 0 is migration 1. A database at version 4 runs elements 4 and
// 5 and ends at 6. Inserting or reordering would renumber migrations that databases already count
// as applied.
constexpr std::string_view kMigrations[] = {kMigration1, kMigration2, kMigration3,
                                            kMigration4, kMigration5, kMigration6};

}  // namespace

// The span's length is the version a database is brought up to. It views static storage, so it
// stays valid for the whole run.
std::span<const std::string_view> migrations() { return kMigrations; }

}  // namespace vesk::core::state

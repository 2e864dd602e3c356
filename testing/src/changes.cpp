// The change feed: one log per workspace, one seq per commit and one row per entry the
// commit touched; pages never split a commit.

#include "state.hpp"

namespace vesk::testing::detail {

namespace {

void changes(State& s, const Args& a, const httplib::Request& req, httplib::Response& res) {
  WorkspaceState* found = path_workspace(s, a[0], res);
  if (!found) return;
  WorkspaceState& ws = *found;
  auto since = number_param<std::int64_t>(req, "since");
  auto limit = number_param<std::uint32_t>(req, "limit");
  if (!since || !limit || *limit == 0) {
    send_error(res, 400, Status::InvalidRequest, ErrorCode::BadRequest,
               "since and limit are required");
    return;
  }
  // Since 0 always reads: it is how a client learns the head of the log after a refusal.
  if (*since != 0 && *since < ws.forgotten_through) {
    send_error(res, 410, Status::StaleCursor, ErrorCode::InvalidCursor,
               "the cursor is older than the change log");
    return;
  }
  if (*since > ws.last_seq) {
    send_error(res, 400, Status::InvalidRequest, ErrorCode::CursorAhead,
               "the cursor is ahead of the change log");
    return;
  }
  std::size_t room = std::min<std::size_t>(*limit, s.options.max_page);
  types::ChangesPage page;
  page.next_since = *since;
  page.last_seq = ws.last_seq;
  for (const auto& row : ws.log) {
    if (row.seq <= *since) continue;
    // A commit is taken whole: a page may only end between two seqs.
    if (page.changes.size() >= room && row.seq != page.next_since) {
      page.has_more = true;
      break;
    }
    page.changes.push_back(row);
    page.next_since = row.seq;
  }
  send(res, 200, page);
}

}  // namespace

std::int64_t next_seq(WorkspaceState& ws) { return ++ws.last_seq; }

void record_change(WorkspaceState& ws, std::int64_t seq, const EntryState& e, std::string op) {
  const auto& v = e.current().info;
  ws.log.push_back({seq, e.id, std::move(op), v.id, v.number, e.kind, e.parent_id.value_or(Uuid{}),
                    e.name, std::nullopt, std::nullopt, std::nullopt, v.created_at});
}

void add_change_routes(Routes& routes) {
  routes.push_back({"GET", std::regex("/v1/workspaces/([^/]+)/changes"), changes});
}

}  // namespace vesk::testing::detail

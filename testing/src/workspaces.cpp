// Workspaces: the list and one workspace.

#include "state.hpp"

namespace vesk::testing::detail {

namespace {

// Two read-only GET routes answer from the workspace map in State, one with every record and one
// with the record whose id is in the path. The lookup for the second is shared with other code.
void list(State& s, const Args&, const httplib::Request&, httplib::Response& res) {
  types::WorkspaceList answer;
  for (const auto& [id, ws] : s.workspaces) answer.workspaces.push_back(ws.record);
  send(res, 200, answer);
}

void one(State& s, const Args& a, const httplib::Request&, httplib::Response& res) {
  if (WorkspaceState* ws = path_workspace(s, a[0], res)) {
    send(res, 200, types::WorkspaceResponse{Status::Ok, ws->record});
  }
}

}  // namespace

// A null return means the refusal is already written, for a malformed id by path_id or for an
// unknown one here, so the caller must not answer again.
WorkspaceState* path_workspace(State& s, const std::string& text, httplib::Response& res) {
  auto id = path_id(text, res);
  if (!id) return nullptr;
  auto it = s.workspaces.find(*id);
  if (it == s.workspaces.end()) {
    send_error(res, 404, Status::NotFound, ErrorCode::WorkspaceNotFound, "workspace not found");
    return nullptr;
  }
  return &it->second;
}

void add_workspace_routes(Routes& routes) {
  routes.push_back({"GET", std::regex("/v1/workspaces"), list});
  routes.push_back({"GET", std::regex("/v1/workspaces/([^/]+)"), one});
}

}  // namespace vesk::testing::detail

// The organisation's plan state and device registration.

#include "state.hpp"
#include "vesk/types/devices.hpp"
#include "vesk/types/entitlement.hpp"

namespace vesk::testing::detail {

namespace {

// A plan refusal set by the test comes before the text given to set_entitlement, so while writes
// are refused this answer tells the same story as they do. Only with neither in place does the
// default go out: a full "team" plan that can read and write.
void entitlement(State& s, const Args&, const httplib::Request&, httplib::Response& res) {
  if (s.plan_refusal != FakeService::PlanRefusal::None) {
    send_json(res, 200, refused_entitlement(s));
    return;
  }
  if (s.entitlement) {
    send_json(res, 200, *s.entitlement);
    return;
  }
  types::EntitlementResponse answer;
  answer.status = Status::Ok;
  answer.org_id = s.org_id;
  answer.state = types::EntitlementState::Full;
  answer.can_read = true;
  answer.can_write = true;
  answer.plan = "team";
  send(res, 200, answer);
}

void register_device(State& s, const Args&, const httplib::Request& req, httplib::Response& res) {
  auto body = read_body<types::RegisterDevice>(req, res);
  if (!body) return;
  types::Device device{new_id(),
                       s.org_id,
                       std::nullopt,
                       body->name,
                       body->platform,
                       body->os_version,
                       body->client_version,
                       std::nullopt,
                       std::nullopt,
                       now(),
                       true};
  // A device registered with an access token minted for a session belongs to that session:
  // tokens minted for it from now on name the device.
  if (auto token = bearer_token(req)) {
    // Two lookups, because either can miss. Tokens from an agent grant have no entry here, and
    // ending a session leaves its minted tokens linked to a session that is gone. The registration
    // still succeeds then, only no session takes the device.
    if (auto minted = s.token_sessions.find(*token); minted != s.token_sessions.end()) {
      if (auto session = s.sessions.find(minted->second); session != s.sessions.end()) {
        session->second.device_id = device.id;
      }
    }
  }
  // Only the id is kept, on the session; registering again through the same session replaces it.
  send(res, 200, types::DeviceResponse{Status::Ok, std::move(device)});
}

}  // namespace

void add_account_routes(Routes& routes) {
  routes.push_back({"GET", std::regex("/v1/entitlement"), entitlement});
  routes.push_back({"POST", std::regex("/v1/devices"), register_device});
}

}  // namespace vesk::testing::detail

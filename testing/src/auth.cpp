// The web app's sign-in and account endpoints: device sign-in, sessions exchanged for access
// tokens, agent grants, and the session's user and organisation. These routes check their
// own bearer (a session token or a grant secret) instead of the API's token.

#include <algorithm>

#include "state.hpp"

namespace vesk::testing {

using namespace detail;
namespace json = types::json;

namespace {

// The grant type that RFC 8628 defines for device sign-in; a poll must send exactly this text.
constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";

void send_value(httplib::Response& res, int http, const json::Value& body) {
  send_json(res, http, json::write_value(body));
}

// {"<key>": "<word>"}, the shape of this side's refusals.
void send_word(httplib::Response& res, int http, std::string key, std::string word) {
  send_value(res, http, json::Object{{std::move(key), std::move(word)}});
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// The text member `key` of a JSON object.
std::optional<std::string> text_field(const json::Value& body, std::string_view key) {
  // A missing member and one that isn't text give the same result, so callers answer both with one
  // refusal.
  const json::Value* v = body.find(key);
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

// The request's JSON object body, or nothing.
std::optional<json::Value> object_body(const httplib::Request& req) {
  // Text that doesn't parse and valid JSON of another kind, such as [] or "x", both count as no
  // body.
  auto body = json::read_value(req.body);
  if (!body || !body->as_object()) return std::nullopt;
  return std::move(*body);
}

std::string random_letters(std::size_t n) {
  std::string out(n, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(out.data()), n);
  // Maps each random byte to a capital letter: 0 gives 'A', 200 gives 'S' (200 % 26 = 18). The
  // inner cast keeps bytes from 128 up positive where char is signed; without it the remainder
  // could be negative and the result no letter.
  for (auto& c : out) c = static_cast<char>('A' + static_cast<unsigned char>(c) % 26);
  return out;
}

// The session named by the request's bearer, or sessions.end().
auto session_of(State& s, const httplib::Request& req) {
  // Being in the map is what makes a session active here; its expiry time is only reported by
  // get_session. The iterator must not be used after its session is erased.
  auto token = bearer_token(req);
  return token ? s.sessions.find(*token) : s.sessions.end();
}

// A new session, good for 30 days, without a device yet.
void open_session(State& s, std::string token) {
  SessionState session;
  session.id = new_id().to_string();
  session.expires_at = {now().unix_seconds + 30 * 86400, 0, 0};
  // Opening a token that already has a session replaces it: new id, new expiry and no device.
  // Takes no lock itself, so add_session holds the mutex around the call.
  s.sessions[std::move(token)] = std::move(session);
}

// A new access token: a JWT with the user, the organisation, its expiry and the device,
// which the API accepts from now on.
std::string mint_token(State& s, const std::optional<Uuid>& device_id) {
  // The claims are there for the client to read. The API knows the token by its whole text in
  // `tokens`, so the signature is just random bytes of the length HS256 gives (32) and can't be
  // verified against a key.
  json::Object header{{"alg", std::string("HS256")}, {"typ", std::string("JWT")}};
  json::Object claims{
      {"sub", s.user_id.to_string()},
      {"org_id", s.org_id.to_string()},
      {"exp", now().unix_seconds + s.token_lifetime.count()},
      {"auth_method", std::string("device")},
      {"device_id", device_id ? json::Value(device_id->to_string()) : json::Value()},
  };
  std::string signature(32, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(signature.data()), signature.size());
  std::string token = base64url(json::write_value(header)) + "." +
                      base64url(json::write_value(claims)) + "." + base64url(signature);
  s.tokens.insert(token);
  return token;
}

void start_device_sign_in(State& s, const Args&, const httplib::Request& req,
                          httplib::Response& res) {
  auto body = object_body(req);
  auto client_id = body ? text_field(*body, "client_id") : std::nullopt;
  if (!client_id) return send_word(res, 400, "error", "invalid_request");
  std::string device_code = random_hex(16);
  std::string user_code = random_letters(4) + "-" + random_letters(4);
  // Filed under the device code, which the client polls with; the user code is only shown and
  // never looked up. The client id is kept because a poll must repeat it.
  s.sign_ins[device_code] = {*client_id, DeviceSignIn::Stage::Pending};
  send_value(res, 200,
             json::Object{
                 {"device_code", device_code},
                 {"user_code", user_code},
                 {"verification_uri", s.base_url + "/device"},
                 {"verification_uri_complete", s.base_url + "/device?user_code=" + user_code},
                 {"expires_in", std::int64_t{900}},
                 {"interval", std::int64_t{5}},
             });
}

void poll_device_sign_in(State& s, const Args&, const httplib::Request& req,
                         httplib::Response& res) {
  auto body = object_body(req);
  if (!body) return send_word(res, 400, "error", "invalid_request");
  // A missing grant_type compares unequal too, so it is answered as unsupported rather than as an
  // invalid request.
  if (text_field(*body, "grant_type") != kDeviceGrantType) {
    return send_word(res, 400, "error", "unsupported_grant_type");
  }
  auto code = text_field(*body, "device_code");
  auto client_id = text_field(*body, "client_id");
  if (!code || !client_id) return send_word(res, 400, "error", "invalid_request");
  auto it = s.sign_ins.find(*code);
  // A code started by another client gets the same answer as an unknown one.
  if (it == s.sign_ins.end() || it->second.client_id != *client_id) {
    return send_word(res, 400, "error", "invalid_grant");
  }
  // Pending and denied leave the sign-in in place, so polling again gives the same answer until a
  // pending one is approved or denied.
  switch (it->second.stage) {
    case DeviceSignIn::Stage::Pending:
      return send_word(res, 400, "error", "authorization_pending");
    case DeviceSignIn::Stage::Denied:
      return send_word(res, 400, "error", "access_denied");
    case DeviceSignIn::Stage::Approved:
      break;
  }
  // A device code works once: with the entry gone, a second poll gets "invalid_grant". `it` is
  // invalid from here on.
  s.sign_ins.erase(it);
  std::string session = random_hex(32);
  open_session(s, session);
  s.signed_in.push_back(session);
  send_value(res, 200,
             json::Object{{"access_token", session}, {"token_type", std::string("Bearer")}});
}

void exchange_session(State& s, const Args&, const httplib::Request& req, httplib::Response& res) {
  auto session = session_of(s, req);
  if (session == s.sessions.end()) {
    return send_value(res, 401,
                      json::Object{{"code", std::string("UNAUTHORIZED")},
                                   {"message", std::string("invalid session")}});
  }
  std::string token = mint_token(s, session->second.device_id);
  // Remembers which session the token came from, so that register_device can attach the device to
  // it. A later exchange then puts that device into the new token's claims.
  s.token_sessions[token] = session->first;
  send_value(res, 200, json::Object{{"token", token}});
}

void exchange_agent_grant(State& s, const Args&, const httplib::Request& req,
                          httplib::Response& res) {
  auto secret = bearer_token(req);
  // The secret is checked before the body, so a bad secret gets 401 even when the body is
  // malformed.
  if (!secret || !s.agent_grants.contains(*secret)) {
    return send_word(res, 401, "code", "AGENT_GRANT_INACTIVE");
  }
  if (!object_body(req)) return send_word(res, 400, "code", "BAD_REQUEST");
  // The body only has to be a JSON object; its members are not read. The token names no device and
  // is not linked to a session.
  send_value(res, 200, json::Object{{"token", mint_token(s, std::nullopt)}});
}

void get_session(State& s, const Args&, const httplib::Request& req, httplib::Response& res) {
  auto session = session_of(s, req);
  // No session is not an error here: the answer is 200 with the JSON value null, which callers
  // must tell apart from an object.
  if (session == s.sessions.end()) return send_json(res, 200, "null");
  const SessionState& info = session->second;
  send_value(
      res, 200,
      json::Object{
          {"session", json::Object{{"id", info.id}, {"expiresAt", info.expires_at.to_string()}}},
          {"user", json::Object{{"id", s.user_id.to_string()},
                                {"email", s.account.email},
                                {"name", text_or_null(s.account.name)}}},
      });
}

void get_organisation(State& s, const Args&, const httplib::Request& req, httplib::Response& res) {
  if (session_of(s, req) == s.sessions.end()) return send_word(res, 401, "code", "UNAUTHORIZED");
  send_value(res, 200,
             json::Object{{"id", s.org_id.to_string()},
                          {"name", text_or_null(s.account.organisation)},
                          {"members", json::Array{}}});
}

void sign_out(State& s, const Args&, const httplib::Request& req, httplib::Response& res) {
  // Checked before the session, so a missing or different Origin gets 403 even with a good bearer,
  // and the session stays.
  if (req.get_header_value("Origin") != s.base_url) {
    return send_word(res, 403, "code", "INVALID_ORIGIN");
  }
  auto session = session_of(s, req);
  if (session == s.sessions.end()) return send_word(res, 401, "code", "UNAUTHORIZED");
  // Removes only the session; access tokens minted for it stay in `tokens` and keep working.
  s.sessions.erase(session);
  send_value(res, 200, json::Object{{"success", true}});
}

}  // namespace

namespace detail {

void add_auth_routes(Routes& routes) {
  auto add = [&](std::string method, const char* path, Handler handler) {
    // The false sets these routes apart from those that need an API token: a session token or
    // grant secret is not in `tokens`.
    routes.push_back({std::move(method), std::regex(path), std::move(handler), false});
  };
  add("POST", "/api/auth/device/code", start_device_sign_in);
  add("POST", "/api/auth/device/token", poll_device_sign_in);
  add("GET", "/api/auth/token", exchange_session);
  add("POST", "/api/auth/agent/token", exchange_agent_grant);
  add("GET", "/api/auth/get-session", get_session);
  add("GET", "/api/auth/organization/get-full-organization", get_organisation);
  add("POST", "/api/auth/sign-out", sign_out);
}

}  // namespace detail

// ---- Web app, set up and inspected directly

void FakeService::set_account(Account account) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.account = std::move(account);
}

void FakeService::add_session(std::string session_token) {
  std::lock_guard lock(impl_->state.mutex);
  open_session(impl_->state, std::move(session_token));
}

void FakeService::end_session(std::string_view session_token) {
  std::lock_guard lock(impl_->state.mutex);
  auto& sessions = impl_->state.sessions;
  // An unknown or already ended token is ignored.
  if (auto it = sessions.find(session_token); it != sessions.end()) sessions.erase(it);
}

bool FakeService::session_active(std::string_view session_token) const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.sessions.contains(session_token);
}

namespace {
// Takes the mutex itself, so callers must not hold it. Sign-ins settled earlier keep their stage:
// denying after an approval leaves the approved ones approved.
void settle_pending(State& s, DeviceSignIn::Stage stage) {
  std::lock_guard lock(s.mutex);
  for (auto& [code, sign_in] : s.sign_ins) {
    if (sign_in.stage == DeviceSignIn::Stage::Pending) sign_in.stage = stage;
  }
}
}  // namespace

void FakeService::approve_device_sign_ins() {
  settle_pending(impl_->state, DeviceSignIn::Stage::Approved);
}

void FakeService::deny_device_sign_ins() {
  settle_pending(impl_->state, DeviceSignIn::Stage::Denied);
}

std::vector<std::string> FakeService::signed_in_sessions() const {
  std::lock_guard lock(impl_->state.mutex);
  // Ended sessions stay in this list, and those from add_session are not in it.
  return impl_->state.signed_in;
}

void FakeService::add_agent_grant(std::string secret) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.agent_grants.insert(std::move(secret));
}

void FakeService::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(impl_->state.mutex);
  // Applies to tokens minted from now on; earlier ones keep the expiry written into them.
  impl_->state.token_lifetime = lifetime;
}

types::Uuid FakeService::user_id() const { return impl_->state.user_id; }

types::Uuid FakeService::org_id() const { return impl_->state.org_id; }

std::optional<types::Uuid> FakeService::session_device(std::string_view session_token) const {
  std::lock_guard lock(impl_->state.mutex);
  auto it = impl_->state.sessions.find(session_token);
  // Nothing is returned both for an unknown session and for one without a device; session_active
  // tells them apart.
  return it == impl_->state.sessions.end() ? std::nullopt : it->second.device_id;
}

}  // namespace vesk::testing

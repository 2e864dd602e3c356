// Object storage: presigned URLs that point back at the fake, and the PUT and GET requests
// sent to them. A URL is only good for the method and object it was signed for; an upload
// URL also for the signed body length.

#include "state.hpp"

namespace vesk::testing::detail {

namespace {

void answer_text(httplib::Response& res, int http, const char* text) {
  res.status = http;
  res.set_content(text, "text/plain");
}

bool has_header_value(const httplib::Request& req, const std::string& name,
                      const std::string& value) {
  auto [from, to] = req.headers.equal_range(name);
  return std::any_of(from, to, [&](const auto& h) { return h.second == value; });
}

void storage(State& s, const Args& a, const httplib::Request& req, httplib::Response& res) {
  const std::string& object = a[0];
  if (req.has_header("Authorization")) {
    answer_text(res, 400, "a presigned request takes no Authorization header");
    return;
  }
  auto grant = s.grants.find(req.get_param_value("sig"));
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  if (grant == s.grants.end() || grant->second.object != object || grant->second.method != method) {
    answer_text(res, 403, "the signature does not match");
    return;
  }
  if (grant->second.expired) {
    answer_text(res, 403, "the request has expired");
    return;
  }
  for (const auto& [name, value] : s.options.storage_headers) {
    if (!has_header_value(req, name, value)) {
      answer_text(res, 403, "a signed header is missing");
      return;
    }
  }
  if (method == "PUT") {
    if (grant->second.length &&
        static_cast<std::int64_t>(req.body.size()) != *grant->second.length) {
      answer_text(res, 403, "the body length is not the signed one");
      return;
    }
    s.objects[object] = req.body;
    res.status = 200;
    res.set_header("ETag", "\"" + sha256_hex(req.body).substr(0, 32) + "\"");
    return;
  }
  auto stored = s.objects.find(object);
  if (stored == s.objects.end()) {
    answer_text(res, 404, "no such object");
    return;
  }
  std::string body = stored->second;
  if (!body.empty() && take_fault(s, req, {Fault::Kind::Corrupt}))
    body[body.size() / 2] ^= 0x5A;
  // The status is left to the server, which answers a Range request 206 with that range.
  res.set_content(std::move(body), "application/octet-stream");
}

}  // namespace

types::StorageRequest presign(State& s, std::string method, std::string object,
                              std::optional<std::int64_t> length) {
  std::string sig = random_hex(16);
  std::string url = s.base_url + "/storage/" + object + "?sig=" + sig;
  s.grants[sig] = {method, std::move(object), length};
  Timestamp expires = now();
  expires.unix_seconds += 15 * 60;
  return {std::move(method), types::Secret(std::move(url)), s.options.storage_headers, expires};
}

std::string chunk_object(const Uuid& workspace, std::string_view sha256) {
  return "chunks/" + workspace.to_string() + "/" + std::string(sha256);
}

namespace {

// Gives `take` the stored bytes of each object of a content, in order; false when one is
// missing.
template <class Take>
bool each_object(const State& s, const WorkspaceState& ws, const Content& c, Take take) {
  if (!c.object.empty()) {
    auto it = s.objects.find(c.object);
    if (it == s.objects.end()) return false;
    take(it->second);
    return true;
  }
  for (const auto& chunk : c.chunks) {
    auto it = s.objects.find(chunk_object(ws.record.id, chunk.sha256));
    if (it == s.objects.end()) return false;
    take(it->second);
  }
  return true;
}

}  // namespace

std::optional<std::string> assemble(const State& s, const WorkspaceState& ws, const Content& c) {
  std::string out;
  if (!each_object(s, ws, c, [&](const std::string& bytes) { out += bytes; })) return std::nullopt;
  return out;
}

std::optional<ContentDigest> content_digest(const State& s, const WorkspaceState& ws,
                                            const Content& c) {
  ContentDigest digest;
  Sha256 sha;
  auto take = [&](const std::string& bytes) {
    digest.size += static_cast<std::int64_t>(bytes.size());
    sha.add(bytes);
  };
  if (!each_object(s, ws, c, take)) return std::nullopt;
  digest.sha256 = sha.hex();
  return digest;
}

void add_storage_routes(Routes& routes) {
  for (const char* method : {"GET", "PUT"}) {
    routes.push_back({method, std::regex("/storage/(.+)"), storage, false});
  }
}

}  // namespace vesk::testing::detail

// The strongest peer of an upload: the begin, the presigned PUT and the commit of one file made
// with one kept-alive libcurl handle, straight against the service.
#pragma once

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vesk/core/cache.hpp"
#include "vesk/core/state.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/uploads.hpp"

namespace vesk::bench {

// `create` and `write` differ only in the fields they set; `upload` then adds size and hash and
// makes the three requests in order, each needing the one before. All go through one handle and
// one answer buffer, so an object serves one call at a time. Any failure ends the program.
class CurlPeer {
 public:
  CurlPeer(std::string base, std::string token) : base_(std::move(base)) {
    bearer_ = fmt::format("Authorization: Bearer {}", token);
    curl_ = curl_easy_init();
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    // The handle keeps the address of `answer_`, so the object must stay where it is; the deleted
    // copy operations also rule out moves.
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
  }
  ~CurlPeer() { curl_easy_cleanup(curl_); }
  CurlPeer(const CurlPeer&) = delete;
  CurlPeer& operator=(const CurlPeer&) = delete;

  // A new file `name` in the folder `parent`.
  void create(const types::Uuid& parent, const std::string& name, const std::string& bytes) {
    types::BeginUpload begin;
    begin.parent_id = parent;
    begin.name = name;
    upload(std::move(begin), bytes);
  }

  // New contents of the file `entry`, made from its version `version`.
  void write(const types::Uuid& entry, std::int64_t version, const std::string& bytes) {
    types::BeginUpload begin;
    begin.entry_id = entry;
    begin.expected_version = version;
    upload(std::move(begin), bytes);
  }

 private:
  // May run several times for one answer, so it appends. Returning anything but the full length
  // would make curl fail the transfer.
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  void upload(types::BeginUpload begin, const std::string& bytes) {
    core::cache::Sha256 h;
    h.update(bytes);
    begin.size = static_cast<std::int64_t>(bytes.size());
    begin.sha256 = core::cache::sha256_hex(h.finish());
    // A new key for each upload, so that repeated uploads of equal contents count as separate
    // requests.
    auto started = types::json::read<types::UploadResponse>(
        request("POST", base_ + "/v1/uploads", types::json::write(begin),
                {"Content-Type: application/json",
                 fmt::format("Idempotency-Key: {}", core::state::new_v7().to_string())}));
    if (!started || !started->put) std::abort();
    std::vector<std::string> headers;
    for (const auto& [k, v] : started->put->headers) headers.push_back(fmt::format("{}: {}", k, v));
    request("PUT", started->put->url.reveal(), bytes, headers);
    request("POST", fmt::format("{}/v1/uploads/{}/commit", base_, started->upload.id.to_string()),
            "", {});
  }

  std::string request(const char* method, const std::string& url, const std::string& body,
                      const std::vector<std::string>& extra) {
    // `collect` only appends, so the previous answer has to go first.
    answer_.clear();
    // Storage requests carry their signature in the URL, API calls the bearer token.
    curl_slist* headers = nullptr;
    if (url.starts_with(base_ + "/v1/")) headers = curl_slist_append(headers, bearer_.c_str());
    for (const auto& h : extra) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    // Not copied by curl: `body` must live until the transfer ends. The method set above replaces
    // only the verb, so a PUT also sends its body from here.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK) std::abort();
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // Only after the transfer, since curl uses the list without copying it.
    curl_slist_free_all(headers);
    // Integer division: 204 gives 2 and passes, 302 gives 3 and aborts.
    if (status / 100 != 2) {
      fmt::print(stderr, "{} answered {}: {}\n", method, status, answer_);
      std::abort();
    }
    return answer_;
  }

  CURL* curl_;
  std::string base_;
  std::string bearer_;
  std::string answer_;
};

}  // namespace vesk::bench

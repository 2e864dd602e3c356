#pragma once

// The presigned object-storage request that the service hands out for every transfer of
// content. Whoever holds one can perform the request until it expires, so the record has no
// text form: its url and header values are never logged, printed or stored. The url is a
// Secret, so that formatting it shows a placeholder. Method, url and headers are kept as
// the service sent them; the storage sender checks them before use.

#include <string>
#include <utility>
#include <vector>

#include "vesk/types/json.hpp"
#include "vesk/types/secret.hpp"
#include "vesk/types/time.hpp"

namespace vesk::types {

struct StorageRequest {
  std::string method;
  Secret url;
  std::vector<std::pair<std::string, std::string>> headers;
  Timestamp expires_at;

  static constexpr auto json() {
    using R = StorageRequest;
    return json::record<R>(
               "StorageRequest",
               json::field("method", &R::method)
                   .with_doc("the request's method, as text (PUT for uploads, GET for downloads)"),
               json::field("url", &R::url)
                   .with_doc("the complete presigned URL; a bearer credential, never to be logged"),
               json::field("headers", &R::headers)
                   .with_doc("headers to send exactly as given: the signature covers them"),
               json::field("expires_at", &R::expires_at)
                   .with_doc("when the signature stops being valid"))
        .with_doc(
            "A request to send straight to object storage. A bearer credential: its url must "
            "not be logged.");
  }
  friend bool operator==(const StorageRequest&, const StorageRequest&) = default;
};

}  // namespace vesk::types

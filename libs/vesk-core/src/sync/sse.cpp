// Reads server-sent events from byte chunks. Complete lines are handled straight from the
// chunk; only the unfinished last line of a chunk is copied aside for the next one.

#include "vesk/core/sse.hpp"

#include <fmt/format.h>

#include <cstring>

#include "vesk/types/utf8.hpp"

namespace vesk::core::sse {
namespace {

CoreError too_long(std::string_view what, std::size_t limit) {
  return CoreError::Network{
      fmt::format("the event stream sent {} longer than {} bytes", what, limit)};
}

}  // namespace

Result<std::vector<SseEvent>> SseParser::feed(std::span<const std::byte> bytes) {
  return feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::vector<SseEvent>> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (lf == nullptr) {
      if (buffer_.size() + bytes.size() > kLineLimit)
        return std::unexpected(too_long("a line", kLineLimit));
      buffer_.append(bytes);
      break;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
    if (buffer_.size() + end > kLineLimit) return std::unexpected(too_long("a line", kLineLimit));
    bool fits = true;
    if (buffer_.empty()) {
      fits = line(bytes.substr(0, end), out);
    } else {
      buffer_.append(bytes.substr(0, end));
      fits = line(buffer_, out);
      buffer_.clear();
    }
    if (!fits) return std::unexpected(too_long("an event's data", kDataLimit));
    bytes.remove_prefix(end + 1);
  }
  return out;
}

bool SseParser::line(std::string_view raw, std::vector<SseEvent>& out) {
  // A carriage return decodes to itself and ends any ill-formed subpart before it, so
  // dropping it before decoding is the same as after.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) {
    if (has_data_ || !event_.empty()) {
      // Filled in place: the fields go over without a temporary event in between.
      auto& e = out.emplace_back();
      if (event_.empty()) {
        e.event = "message";
      } else {
        e.event = std::move(event_);
        event_.clear();
      }
      e.data = std::move(data_);
      data_.clear();
    }
    has_data_ = false;
    return true;
  }
  if (raw.front() == ':') return true;
  // A well-formed line, nearly every line, is read where it stands; only one with ill-formed
  // bytes is repaired into scratch space first.
  std::string_view l = raw;
  if (!types::utf8::valid(raw)) {
    decoded_.clear();
    types::utf8::append_lossy(decoded_, raw);
    l = decoded_;
  }
  std::string_view name = l;
  std::string_view value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    name = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
    return data_.size() <= kDataLimit;
  }
  if (name == "event") event_.assign(value);
  return true;
}

}  // namespace vesk::core::sse

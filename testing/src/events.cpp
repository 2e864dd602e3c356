// Event streams: a text/event-stream body per open stream that announces the workspace's
// change-feed position as it moves, and the switches that send other events, hold a stream
// silent or end it. Bodies are written from the server's thread without the lock; they look
// at the state every few milliseconds, so commits need not signal them.

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "state.hpp"

namespace vesk::testing {

using namespace detail;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);

void open_stream(State& s, const Args& a, const httplib::Request&, httplib::Response& res) {
  WorkspaceState* ws = path_workspace(s, a[0], res);
  if (!ws) return;
  auto stream = std::make_shared<EventStream>();
  stream->workspace = ws->record.id;
  stream->sent_seq = ws->last_seq;
  s.streams.push_back(stream);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [&s, stream](std::size_t, httplib::DataSink& sink) {
        std::string text;
        bool closing = false;
        {
          std::unique_lock lock(s.mutex);
          auto ready = [&] {
            if (s.stopping || stream->closing || !stream->pending.empty()) return true;
            if (stream->held) return false;
            auto it = s.workspaces.find(stream->workspace);
            return it != s.workspaces.end() && it->second.last_seq != stream->sent_seq;
          };
          // Returning without writing lets the server look at the connection again.
          if (!s.wake.wait_for(lock, kPoll, ready)) return true;
          if (s.stopping) return false;
          closing = stream->closing;
          text = std::move(stream->pending);
          stream->pending.clear();
          if (!stream->held && !closing) {
            auto it = s.workspaces.find(stream->workspace);
            if (it != s.workspaces.end() && it->second.last_seq != stream->sent_seq) {
              stream->sent_seq = it->second.last_seq;
              text += fmt::format("event: seq\ndata: {{\"seq\":{}}}\n\n", stream->sent_seq);
            }
          }
        }
        if (!text.empty() && !sink.write(text.data(), text.size())) return false;
        if (closing) sink.done();
        return true;
      },
      [&s, stream](bool) {
        std::lock_guard lock(s.mutex);
        std::erase(s.streams, stream);
      });
}

// Applies `change` to every open stream of the workspace and wakes their bodies.
template <class F>
void each_stream(State& s, const types::Uuid& workspace, F change) {
  {
    std::lock_guard lock(s.mutex);
    for (auto& stream : s.streams) {
      if (stream->workspace == workspace) change(*stream);
    }
  }
  s.wake.notify_all();
}

}  // namespace

void FakeService::send_lagged(const types::Uuid& workspace) {
  send_stream_text(workspace, "event: lagged\ndata: {}\n\n");
}

void FakeService::send_stream_text(const types::Uuid& workspace, std::string text) {
  each_stream(impl_->state, workspace, [&](EventStream& e) {
    if (!e.held) e.pending += text;
  });
}

void FakeService::hold_streams(const types::Uuid& workspace, std::string partial) {
  each_stream(impl_->state, workspace, [&](EventStream& e) {
    if (!e.held) e.pending += partial;
    e.held = true;
  });
}

void FakeService::close_streams(const types::Uuid& workspace) {
  each_stream(impl_->state, workspace, [](EventStream& e) { e.closing = true; });
}

std::size_t FakeService::open_streams(const types::Uuid& workspace) const {
  std::lock_guard lock(impl_->state.mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->state.streams.begin(), impl_->state.streams.end(),
                    [&](const auto& e) { return e->workspace == workspace && !e->closing; }));
}

bool FakeService::wait_for_streams(const types::Uuid& workspace, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (open_streams(workspace) != n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

namespace detail {

void add_event_routes(Routes& routes) {
  routes.push_back({"GET", std::regex("/v1/workspaces/([^/]+)/events"), open_stream});
}

}  // namespace detail
}  // namespace vesk::testing

/*
 * Runs the forwarding task between a channel of notices and a listener, and checks what arrives
 * when a listener call throws and when the channel overflowed before it was read. The channel is
 * filled and closed before the task is created, so what gets lost follows from the capacity and
 * not from timing. Recorder keeps the notices that got through, while Captured keeps the log lines
 * written meanwhile.
 */
#include "forward.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "client_support.hpp"

namespace vesk::ffi::test {
namespace {

namespace rt = core::runtime;
namespace log = core::log;

// Records notices; fails the calls whose numbers (from 0) are listed.
class Recorder : public SyncListener {
 public:
  explicit Recorder(std::vector<int> failing = {}) : failing_(std::move(failing)) {}
  void notice(SyncNotice n) override {
    std::lock_guard l(mu_);
    // The number is used up before the check, so a failing call counts too: with {0} the first
    // call throws and the second, number 1, is recorded.
    const int call = calls_++;
    if (std::ranges::find(failing_, call) != failing_.end()) {
      throw std::runtime_error("Callback interface failure: gone");
    }
    got_.push_back(std::move(n));
  }
  std::optional<std::uint64_t> foreign_handle() override { return std::nullopt; }
  std::vector<SyncNotice> got() const {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> failing_;
  int calls_ = 0;
  std::vector<SyncNotice> got_;
};

// Events are notices here; an Online event stands for one that gives no notice.
std::optional<SyncNotice> same(const SyncNotice& e, const core::engine::Engine&,
                               const std::string&) {
  if (std::holds_alternative<SyncNotice::Online>(e.value)) return std::nullopt;
  return e;
}

// Collects log lines while it lives. The sink holds a pointer to this object, so a test declares
// it before the work that logs and reads it afterwards.
struct Captured {
  Captured() {
    log::set_sink([this](const log::Event& e) {
      std::string line = fmt::format("{} {}", log::level_name(e.level), e.message);
      // Fields follow the message as name=value, which gives lines such as "WARN notice forwarding
      // fell behind missed=2".
      for (const auto& f : e.fields) line += fmt::format(" {}={}", f.name, f.value);
      std::lock_guard l(mu);
      lines.push_back(line);
    });
  }
  // The destructor body runs before the members go, so the sink is replaced while mu and lines
  // still exist.
  ~Captured() { log::set_sink({}); }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

SyncNotice changed(std::string ws) { return SyncNotice{SyncNotice::Changed{std::move(ws)}}; }

// Sends `events` on a channel of `capacity` subscribed before, closes it, and runs the
// forwarding task to its end.
void forward_all(const VeskClient& client, std::shared_ptr<SyncListener> listener,
                 std::vector<SyncNotice> events, std::size_t capacity = 256) {
  auto sender = std::make_unique<rt::Broadcast<SyncNotice>>(capacity);
  auto receiver = sender->subscribe();
  for (auto& e : events) sender->send(std::move(e));
  // Dropping the sender closes the channel. The task ends only then; otherwise block_on would keep
  // waiting for more notices.
  sender.reset();
  auto task = detail::forward<SyncNotice>(std::move(receiver), client.engine(), client.web_url(),
                                          std::move(listener), same);
  rt::Runtime::global().block_on(std::move(task));
}

// Call 0, for "a", throws and is lost. Online is turned into no notice and uses no call number, so
// "b" is call 1 and Offline call 2, and both arrive.
TEST_F(ClientFixture, AFailedListenerCallIsLoggedAndForwardingGoesOn) {
  Captured log;
  auto listener = std::make_shared<Recorder>(std::vector<int>{0});
  forward_all(*client, listener,
              {changed("a"), SyncNotice{SyncNotice::Online{}}, changed("b"),
               SyncNotice{SyncNotice::Offline{"down"}}});
  EXPECT_EQ(listener->got(),
            (std::vector<SyncNotice>{changed("b"), SyncNotice{SyncNotice::Offline{"down"}}}));
  const auto lines = log.get();
  EXPECT_NE(
      std::ranges::find(lines, "ERROR listener call failed error=Callback interface failure: gone"),
      lines.end());
}

TEST_F(ClientFixture, AForwarderThatFellBehindCatchesUp) {
  auto ws = fake->add_workspace("Docs");
  // Attached first, because catching up announces a change for the attached workspace.
  ASSERT_TRUE(run(client->engine().attach_workspace(ws.id)));
  Captured log;
  auto listener = std::make_shared<Recorder>();
  std::vector<SyncNotice> events;
  for (int i = 0; i < 6; ++i) events.push_back(changed(std::to_string(i)));
  // Six notices in a channel of 4 push out "0" and "1". In their place the listener gets a change
  // for the workspace and the current plan, and then "2" to "5" in order.
  forward_all(*client, listener, events, 4);

  auto plan = client->plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(listener->got(), (std::vector<SyncNotice>{
                                 changed(ws.id.to_string()),
                                 SyncNotice{SyncNotice::PlanChanged{*plan}},
                                 changed("2"),
                                 changed("3"),
                                 changed("4"),
                                 changed("5"),
                             }));
  const auto lines = log.get();
  EXPECT_NE(std::ranges::find(lines, "WARN notice forwarding fell behind missed=2"), lines.end());
}

}  // namespace
}  // namespace vesk::ffi::test

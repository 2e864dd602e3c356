/*
 * Gives each shared signal a fixed notification name and runs one handler per name in the
 * observing process. observe files the handler in a process-wide table and registers one common
 * callback, which finds the handler by the delivered name. post sends only the name, so a signal
 * carries no data with it.
 */
#include <map>
#include <mutex>
#include <string>

#include "vesk/platform/notify.hpp"
#include "vesk/provider/shared.hpp"

namespace vesk::provider {

namespace {

// The one handler per notification name, for the life of the process.
struct Handlers {
  std::mutex lock;
  std::map<std::string, std::function<void()>, std::less<>> table;
};

Handlers& handlers() {
  // Never destroyed: a notification may arrive while the process exits.
  static Handlers* h = new Handlers;
  return *h;
}

// Called on the delivery thread for every observed name.
void onNotification(std::optional<std::string_view> name) {
  if (!name) return;
  // Copied out under the lock and run after it is released: a handler may call observe itself,
  // which takes this same non-recursive mutex.
  std::function<void()> handler;
  {
    Handlers& h = handlers();
    std::lock_guard guard(h.lock);
    auto it = h.table.find(*name);
    if (it == h.table.end()) return;
    handler = it->second;
  }
  if (handler) handler();
}

}  // namespace

std::string_view VeskShared::rawValue(Signal signal) {
  switch (signal) {
    case Signal::statusChanged:
      return "sh.vesk.desktop.status-changed";
    case Signal::pause:
      return "sh.vesk.desktop.pause";
    case Signal::resume:
      return "sh.vesk.desktop.resume";
    case Signal::syncNow:
      return "sh.vesk.desktop.sync-now";
    case Signal::acknowledgeConflicts:
      return "sh.vesk.desktop.acknowledge-conflicts";
    case Signal::checkPlan:
      return "sh.vesk.desktop.check-plan";
  }
  return {};
}

std::optional<VeskShared::Signal> VeskShared::signal(std::string_view rawValue) {
  for (Signal s : allSignals) {
    if (VeskShared::rawValue(s) == rawValue) return s;
  }
  return std::nullopt;
}

void VeskShared::post(Signal signal) { platform::postNotification(rawValue(signal)); }

void VeskShared::observe(Signal signal, std::function<void()> handler) {
  std::string_view name = rawValue(signal);
  {
    // Filed before the observer is added, so a notification delivered right after registration
    // finds its handler.
    Handlers& h = handlers();
    std::lock_guard guard(h.lock);
    h.table.insert_or_assign(std::string(name), std::move(handler));
  }
  platform::addObserver(name, onNotification);
}

}  // namespace vesk::provider

/*
 * Keeps an in-process registry of domains with their hooks, and runs signals and completions on
 * one background thread. Managers are made from registry entries and share the entry's hooks, so
 * they go on working after the domain is replaced or removed. Registry changes take effect at once
 * under a mutex, while domain lists and signals are delivered later through the queue, in the
 * order they were queued.
 */
#include "vesk/platform/file_provider.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk::platform {

namespace fs = std::filesystem;

namespace {

// The framework's one thread: runs queued work in order, each piece with no lock held.
// Never destroyed, so work queued at exit finds it alive.
class FrameworkQueue {
 public:
  // The thread starts with the first piece of work. It may be running before the push below, but
  // it blocks on the mutex held here and then finds the work waiting.
  void async(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    pending_.push_back(std::move(work));
    ready_.notify_all();
  }

  // Must not be called from queued work: `running_` stays true until that work returns, so the
  // wait would never end.
  void waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return pending_.empty() && !running_; });
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "vesk-fp");
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !pending_.empty(); });
      auto work = std::move(pending_.front());
      pending_.pop_front();
      running_ = true;
      // Unlocked so that the work can itself call `async` without deadlocking on the mutex.
      lock.unlock();
      work();
      work = nullptr;  // destroy what it captured outside the lock, too
      lock.lock();
      running_ = false;
      if (pending_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> pending_;
  bool started_ = false;
  // Covers the time when the last piece has left `pending_` but is still running; without it
  // `waitUntilIdle` would return too early.
  bool running_ = false;
};

FrameworkQueue& queue() {
  static auto* q = new FrameworkQueue;
  return *q;
}

// The hooks are shared and const, so queued work and managers can hold them without the registry
// lock.
struct Registered {
  Domain domain;
  std::shared_ptr<const DomainHooks> hooks;
};

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::vector<Registered>& registry() {
  static std::vector<Registered> domains;
  return domains;
}

}  // namespace

Data dataOf(std::string_view text) { return Data(text.begin(), text.end()); }

std::string textOf(const Data& data) { return std::string(data.begin(), data.end()); }

ItemIdentifier ItemIdentifier::rootContainer() {
  return {"NSFileProviderRootContainerItemIdentifier"};
}
ItemIdentifier ItemIdentifier::workingSet() {
  return {"NSFileProviderWorkingSetContainerItemIdentifier"};
}
ItemIdentifier ItemIdentifier::trashContainer() {
  return {"NSFileProviderTrashContainerItemIdentifier"};
}

// Copies the domains at the time of the call, so changes made before the completion runs don't
// show. The completion runs on the queue's thread without the registry lock and may therefore call
// back into the registry.
void FileProviderManager::getDomains(
    std::function<void(std::vector<Domain>, std::optional<Error>)> completion) {
  std::vector<Domain> domains;
  {
    std::lock_guard lock(registryMutex());
    for (const auto& r : registry()) domains.push_back(r.domain);
  }
  queue().async([completion = std::move(completion), domains = std::move(domains)]() mutable {
    completion(std::move(domains), std::nullopt);
  });
}

// Matches by identifier alone and returns the registered domain, not the caller's copy. Returns
// null when nothing is registered under it.
std::shared_ptr<FileProviderManager> FileProviderManager::forDomain(const Domain& domain) {
  std::lock_guard lock(registryMutex());
  for (const auto& r : registry()) {
    if (r.domain.identifier == domain.identifier) {
      return std::make_shared<FileProviderManager>(r.domain, r.hooks);
    }
  }
  return nullptr;
}

void FileProviderManager::signalEnumerator(const ItemIdentifier& container,
                                           Completion completion) const {
  // The lambda holds its own reference to the hooks, so neither the manager nor the registry entry
  // has to outlive the call. A missing hook is skipped, and the completion still reports success.
  queue().async([hooks = hooks_, container, completion = std::move(completion)] {
    if (hooks->enumeratorSignalled) hooks->enumeratorSignalled(container);
    if (completion) completion(std::nullopt);
  });
}

void FileProviderManager::signalErrorResolved(const Error& error, Completion completion) const {
  queue().async([hooks = hooks_, error, completion = std::move(completion)] {
    if (hooks->errorResolved) hooks->errorResolved(error);
    if (completion) completion(std::nullopt);
  });
}

// Runs on the caller's thread, not on the queue, and creates the directory again if it has gone
// since the last call.
std::expected<fs::path, Error> FileProviderManager::temporaryDirectory() const {
  if (!hooks_->temporaryDirectory) {
    return std::unexpected(Error::cocoa(
        CocoaErrorCode::FeatureUnsupported,
        {{std::string(localizedDescriptionKey), "the domain has no temporary directory"}}));
  }
  std::error_code ec;
  fs::create_directories(*hooks_->temporaryDirectory, ec);
  if (ec) return std::unexpected(Error::posix(ec));
  return *hooks_->temporaryDirectory;
}

// An identifier appears at most once: adding it again replaces domain and hooks in place and keeps
// the entry's position. Managers made earlier keep the old hooks.
void FileProviderManager::add(Domain domain, DomainHooks hooks) {
  auto shared = std::make_shared<const DomainHooks>(std::move(hooks));
  std::lock_guard lock(registryMutex());
  for (auto& r : registry()) {
    if (r.domain.identifier == domain.identifier) {
      r = Registered{std::move(domain), std::move(shared)};
      return;
    }
  }
  registry().push_back(Registered{std::move(domain), std::move(shared)});
}

// Does nothing for an unknown identifier. Signals already queued for the domain still run.
void FileProviderManager::remove(const DomainIdentifier& identifier) {
  std::lock_guard lock(registryMutex());
  std::erase_if(registry(), [&](const Registered& r) { return r.domain.identifier == identifier; });
}

void FileProviderManager::removeAll() {
  std::lock_guard lock(registryMutex());
  registry().clear();
}

void FileProviderManager::waitUntilIdle() { queue().waitUntilIdle(); }

}  // namespace vesk::platform

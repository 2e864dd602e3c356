// Content upload: the bytes of a "create_file" or "write" operation go up as one object or in
// parts (contents of 1 MiB and more go to the chunked upload), and are committed. Also the
// begin and the commit that every upload shares, and the window of parallel part and chunk
// uploads.
//
// Journal moves, each in a transaction of its own: uploading → committing before every
// commit; committing → uploading when a commit finds bytes missing or the upload lost (a lost
// upload also forgets the upload id). The upload id is recorded as soon as the service has
// created the upload (begin, or a repeated begin of a single PUT that answers another upload).
// The final state is left to the caller, which settles the result.
//
// Locks: one transfer slot from before the upload is looked up or begun until the call
// returns (a commit tried first for a "committing" row runs before it); the state database's
// lock for each short read or transaction, never across a request; the fault slot's mutex
// for a moment at each fault point.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "engine/inner.hpp"
#include "engine/upload_support.hpp"
#include "vesk/core/log.hpp"

namespace vesk::core::engine {

using types::CommitResponse;
using types::ErrorCode;
using types::UploadResponse;

// ---------------------------------------------------------------------------------------
// Shared by the single-object, part and chunked uploads

namespace upload {

std::optional<ErrorCode> refusal_code(const CoreError& error) {
  if (const auto* api = error.get<CoreError::Api>()) return api->code;
  if (const auto* plan = error.get<CoreError::Plan>()) return plan->code;
  return std::nullopt;
}

bool missing_bytes(const CoreError& error) {
  auto code = refusal_code(error);
  return code == ErrorCode::PartsIncomplete || code == ErrorCode::ObjectMissing ||
         code == ErrorCode::SizeMismatch;
}

bool lost_upload(const CoreError& error) {
  auto code = refusal_code(error);
  return code == ErrorCode::UploadNotFound || code == ErrorCode::UploadExpired ||
         code == ErrorCode::UploadNotOpen;
}

Result<void> record_upload_id(const StateDb& db, const Id& journal_id,
                              std::optional<Id> upload_id) {
  return db.tx([&](state::Connection& c) { return journal::set_upload(c, journal_id, upload_id); });
}

Result<void> move_row(const StateDb& db, const JournalEntry& row, JournalState from,
                      JournalState to, bool forget_upload) {
  return db.tx([&](state::Connection& c) -> Result<void> {
    if (auto moved = journal::transition(c, row, from, to); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    if (forget_upload) return journal::set_upload(c, row.id, std::nullopt);
    return {};
  });
}

Result<CachedBody> find_body(state::Connection& c, const cache::ContentCache& cache,
                             std::string_view sha256) {
  CachedBody body;
  auto found = cache.present(c, sha256, &body.size);
  if (!found) return std::unexpected(std::move(found.error()));
  body.path = std::move(*found);
  return body;
}

Result<void> to_committing(const StateDb& db, const Id& journal_id) {
  return db.tx([&](state::Connection& c) -> Result<void> {
    auto row = journal::get(c, journal_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(CoreError::NotFound{fmt::format("journal op {}", journal_id)});
    if ((*row)->state != JournalState::Uploading) return {};
    auto moved = journal::transition(c, **row, JournalState::Uploading, JournalState::Committing);
    if (!moved) return std::unexpected(std::move(moved.error()));
    return {};
  });
}

namespace {

using runtime::kAsTuple;

// The jobs of one window in flight: each lane runs one job at a time and has its own
// cancellation signal. The lanes are touched on the window's executor only; the channel
// hands each finished lane back to the window.
struct Window {
  struct Lane {
    std::unique_ptr<asio::cancellation_signal> cancel;
    std::optional<CoreError> failure;
    bool busy = false;
  };
  Window(runtime::Executor ex, std::size_t lanes) : done(ex, lanes), lanes(lanes) {}

  asio::experimental::concurrent_channel<void(std::error_code, std::size_t)> done;
  std::vector<Lane> lanes;

  void cancel_running() {
    for (auto& lane : lanes) {
      if (lane.busy) lane.cancel->emit(asio::cancellation_type::terminal);
    }
  }
};

}  // namespace

runtime::Task<Result<void>> run_window(std::size_t count, std::size_t limit, Job job) {
  if (count == 0) co_return Result<void>{};
  limit = std::clamp<std::size_t>(limit, 1, count);
  auto ex = co_await asio::this_coro::executor;
  auto window = std::make_shared<Window>(ex, limit);
  std::size_t next = 0;
  std::size_t running = 0;
  std::optional<CoreError> failure;
  bool given_up = false;

  auto start = [&](std::size_t lane) {
    Window::Lane& l = window->lanes[lane];
    l.cancel = std::make_unique<asio::cancellation_signal>();
    l.busy = true;
    ++running;
    asio::co_spawn(ex, job(next++),
                   asio::bind_cancellation_slot(
                       l.cancel->slot(), [window, lane](std::exception_ptr e, Result<void> r) {
                         // A job that was cancelled may end by an exception of the
                         // runtime; its outcome is not used then.
                         if (e) r = std::unexpected(CoreError::Io{{}, "background task failed"});
                         if (!r) window->lanes[lane].failure = std::move(r.error());
                         runtime::detail::offer(window->done, std::error_code{}, lane);
                       }));
  };

  for (std::size_t lane = 0; lane < limit; ++lane) start(lane);
  while (running > 0) {
    auto [ec, lane] = given_up ? co_await window->done.async_receive(asio::bind_cancellation_slot(
                                     asio::cancellation_slot(), kAsTuple))
                               : co_await window->done.async_receive(kAsTuple);
    if (ec) {
      // The caller gave up: stop the jobs and wait until none runs.
      given_up = true;
      if (!failure) failure = CoreError::Network{"request cancelled"};
      window->cancel_running();
      continue;
    }
    Window::Lane& l = window->lanes[lane];
    l.busy = false;
    --running;
    if (l.failure && !failure) {
      failure = std::move(*l.failure);
      window->cancel_running();
    }
    l.failure.reset();
    if (!failure && next < count) start(lane);
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------------------
// One part or chunk

namespace {

// Opens the cached body on a blocking thread and checks that it holds the bytes to send;
// the transport then streams them from the file.
runtime::Task<Result<void>> check_readable(std::filesystem::path path, std::uint64_t offset,
                                           std::uint64_t length) {
  auto work = [path = std::move(path), offset, length]() -> Result<void> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(CoreError::io_errno(errno));
    struct stat st {};
    int rc = ::fstat(fd, &st);
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(CoreError::io_errno(err));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (offset > size || length > size - offset) {
      return std::unexpected(CoreError::Io{{}, "the cached content is shorter than the upload"});
    }
    return {};
  };
  auto task = runtime::run_blocking(std::move(work));
  co_return co_await std::move(task);
}

// One attempt at a byte range of the cached body; `checked` when the caller has just found the
// body large enough itself.
runtime::Task<Result<void>> put_range(api::ApiClient api, std::filesystem::path path,
                                      types::StorageRequest request, std::uint64_t offset,
                                      std::uint64_t length, bool checked = false) {
  if (!checked) {
    auto readable_task = check_readable(path, offset, length);
    if (auto readable = co_await std::move(readable_task); !readable) co_return readable;
  }
  auto put = api.storage(std::move(request), http::Body::file(std::move(path), offset, length));
  auto answer = co_await std::move(put);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<void>> send_range(Engine self, std::string label,
                                       std::filesystem::path path, types::StorageRequest request,
                                       std::uint64_t offset, std::uint64_t length,
                                       std::shared_ptr<std::atomic<std::uint32_t>> uploaded) {
  std::shared_ptr<Inner> inner = self.inner();
  api::ApiClient api = inner->api;
  auto attempt = [api, path, request, offset, length] {
    return put_range(api, path, request, offset, length);
  };
  auto task = inner->transfers.retry(std::move(label), attempt);
  auto sent = co_await std::move(task);
  if (!sent) co_return sent;
  co_return self.fault_after_parts(++*uploaded);
}

}  // namespace upload

namespace {

using upload::lost_upload;
using upload::missing_bytes;
using upload::move_row;
using upload::put_range;
using upload::record_upload_id;
using upload::to_committing;

constexpr std::int64_t kSingleObjectLimit = 1'048'575;
constexpr std::size_t kPartsPerPresign = 100;

// "Branched" for Status::Branched: the status by its variant name.
std::string status_name(types::Status status) {
  std::string_view word = types::kStatusWords[static_cast<std::size_t>(status)];
  std::string out;
  bool upper = true;
  for (char c : word) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

CoreError unexpected(std::string text) { return CoreError::Unexpected{std::move(text)}; }

// The size of the cached body, read on a blocking thread.
runtime::Task<Result<std::uint64_t>> body_size(std::filesystem::path path) {
  auto work = [path = std::move(path)]() -> Result<std::uint64_t> {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    return size;
  };
  auto task = runtime::run_blocking(std::move(work));
  co_return co_await std::move(task);
}

// The service's upload must be exactly as large as the body we hold: the requests are signed
// for the service's size, and the bytes come from our file.
Result<void> check_size(const UploadResponse& upload, std::uint64_t local) {
  if (upload.upload.size < 0) return std::unexpected(unexpected("negative size"));
  if (static_cast<std::uint64_t>(upload.upload.size) != local) {
    return std::unexpected(unexpected(fmt::format(
        "the upload is {} bytes but the content to send is {} bytes", upload.upload.size, local)));
  }
  return {};
}

// A part plan whose parts are not empty and cover exactly `size` bytes: as many parts of
// `part_size` as it takes to hold `size`, the last one possibly shorter.
Result<void> check_part_plan(std::uint64_t size, std::uint64_t part_size, std::uint64_t count) {
  if (part_size == 0) return std::unexpected(unexpected("the part plan has parts of 0 bytes"));
  std::uint64_t needed = size == 0 ? 0 : (size - 1) / part_size + 1;
  if (count != needed) {
    return std::unexpected(unexpected(
        fmt::format("the part plan of {} parts of {} bytes does not cover the upload's {} bytes",
                    count, part_size, size)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Begin and commit

runtime::Task<Result<UploadResponse>> begin_in(Engine self, JournalEntry entry,
                                               types::BeginUpload request) {
  std::shared_ptr<Inner> inner = self.inner();
  api::ApiClient api = inner->api;
  std::string key = entry.idempotency_key;
  auto attempt = [api, request, key] { return api.begin_upload(request, key); };
  auto task = inner->transfers.retry("begin upload", attempt);
  auto begun = co_await std::move(task);
  if (!begun) co_return begun;
  if (auto fired = self.fault(FaultPoint{FaultPoint::Kind::AfterBeginBeforeRecord}); !fired) {
    co_return std::unexpected(std::move(fired.error()));
  }
  if (auto recorded = record_upload_id(inner->db, entry.id, begun->upload.id); !recorded) {
    co_return std::unexpected(std::move(recorded.error()));
  }
  co_return begun;
}

runtime::Task<Result<CommitResponse>> commit_in(Engine self, JournalEntry entry, Id upload_id) {
  std::shared_ptr<Inner> inner = self.inner();
  api::ApiClient api = inner->api;
  auto attempt = [api, upload_id] { return api.commit_upload(upload_id); };
  auto task = inner->transfers.retry("commit upload", attempt);
  auto committed = co_await std::move(task);
  if (!committed) {
    const auto* refused = committed.error().get<CoreError::Api>();
    if (refused && refused->status == types::Status::NameConflict) {
      // The name is taken: the upload can never land, so it is given up at once.
      auto abort = api.abort_upload(upload_id);
      (void)co_await std::move(abort);
    }
    co_return committed;
  }
  if (auto fired = self.fault(FaultPoint{FaultPoint::Kind::AfterCommitBeforeRecord}); !fired) {
    co_return std::unexpected(std::move(fired.error()));
  }
  log::emit(log::Level::Debug, "vesk_core::engine", "committed",
            {{"journal", entry.id.to_string()}, {"status", status_name(committed->status)}});
  co_return committed;
}

// ---------------------------------------------------------------------------------------
// Sending the bytes

// `sized`: the caller has just read the body's size and found it the upload's, so the first
// attempt sends without opening the body first (the later ones check it again).
runtime::Task<Result<UploadResponse>> put_single_in(Engine self, JournalEntry entry,
                                                    types::BeginUpload begin, UploadResponse upload,
                                                    std::filesystem::path path,
                                                    bool sized = false) {
  std::shared_ptr<Inner> inner = self.inner();
  const transfers::RetryPolicy policy = inner->transfers.policy();
  for (std::uint32_t attempt = 0;; ++attempt) {
    Result<void> sent;
    if (!upload.put) {
      // An upload read back has no PUT request: the same begin again hands one out.
      auto again_task = inner->api.begin_upload(begin, entry.idempotency_key);
      auto again = co_await std::move(again_task);
      if (!again) {
        sent = std::unexpected(std::move(again.error()));
      } else {
        if (again->upload.id != upload.upload.id) {
          if (auto recorded = record_upload_id(inner->db, entry.id, again->upload.id); !recorded) {
            co_return std::unexpected(std::move(recorded.error()));
          }
        }
        if (!again->put)
          co_return std::unexpected(unexpected("open single upload without a PUT URL"));
        upload = std::move(*again);
        auto size_task = body_size(path);
        auto local = co_await std::move(size_task);
        if (!local) co_return std::unexpected(std::move(local.error()));
        if (auto sized = check_size(upload, *local); !sized) {
          co_return std::unexpected(std::move(sized.error()));
        }
      }
    }
    if (sent) {
      auto length = static_cast<std::uint64_t>(upload.upload.size);
      auto put = put_range(inner->api, path, *upload.put, 0, length, sized && attempt == 0);
      sent = co_await std::move(put);
    }
    if (sent) co_return upload;

    const CoreError& error = sent.error();
    // Object storage refuses a presigned request that has expired with 403: the request is
    // dropped, so that the next attempt begins again for a fresh one.
    const auto* storage = error.get<CoreError::Storage>();
    bool stale = storage && storage->http_status == 403;
    if (stale) upload.put.reset();
    if ((!stale && !transfers::is_transient(error)) || attempt + 1 >= policy.max_attempts) {
      co_return std::unexpected(std::move(sent.error()));
    }
    auto pause = inner->clock->sleep_for(
        std::chrono::duration_cast<runtime::Clock::Duration>(policy.delay(attempt)));
    co_await std::move(pause);
  }
}

runtime::Task<Result<UploadResponse>> send_bytes_in(Engine self, JournalEntry entry,
                                                    types::BeginUpload begin, UploadResponse upload,
                                                    std::filesystem::path path,
                                                    std::optional<std::uint64_t> known) {
  std::shared_ptr<Inner> inner = self.inner();
  const types::Upload& u = upload.upload;
  if (u.size < 0) co_return std::unexpected(unexpected("negative size"));
  // Nothing is sent for an upload of another size than the body we hold.
  Result<std::uint64_t> local = known.value_or(0);
  if (!known) {
    auto size_task = body_size(path);
    local = co_await std::move(size_task);
  }
  if (!local) co_return std::unexpected(std::move(local.error()));
  if (auto sized = check_size(upload, *local); !sized) {
    co_return std::unexpected(std::move(sized.error()));
  }
  if (!u.part_size) {
    auto single = put_single_in(self, std::move(entry), std::move(begin), std::move(upload),
                                std::move(path), true);
    co_return co_await std::move(single);
  }
  if (!u.part_count) {
    co_return std::unexpected(unexpected("multipart upload without a part plan"));
  }
  if (*u.part_size < 0) co_return std::unexpected(unexpected("bad part size"));
  if (*u.part_count < 0 || *u.part_count > std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(unexpected("bad part count"));
  }
  const auto size = static_cast<std::uint64_t>(u.size);
  const auto part_size = static_cast<std::uint64_t>(*u.part_size);
  const auto part_count = static_cast<std::uint32_t>(*u.part_count);
  if (auto plan = check_part_plan(size, part_size, part_count); !plan) {
    co_return std::unexpected(std::move(plan.error()));
  }

  // The plan covers the body with parts of at least one byte, so there are no more parts
  // than the body (of at most 1 MiB here) has bytes.
  const std::vector<std::uint32_t> listed =
      upload.uploaded_parts.value_or(std::vector<std::uint32_t>{});
  const std::set<std::uint32_t> uploaded(listed.begin(), listed.end());
  std::vector<std::uint32_t> missing;
  for (std::uint64_t p = 1; p <= part_count; ++p) {
    if (!uploaded.contains(static_cast<std::uint32_t>(p))) {
      missing.push_back(static_cast<std::uint32_t>(p));
    }
  }

  auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  for (std::size_t from = 0; from < missing.size(); from += kPartsPerPresign) {
    std::size_t to = std::min(missing.size(), from + kPartsPerPresign);
    types::PresignParts group{{missing.begin() + from, missing.begin() + to}};
    api::ApiClient api = inner->api;
    Id upload_id = u.id;
    auto attempt = [api, upload_id, group] { return api.presign_parts(upload_id, group); };
    auto presign = inner->transfers.retry("presign parts", attempt);
    auto presigned = co_await std::move(presign);
    if (!presigned) co_return std::unexpected(std::move(presigned.error()));
    // A part number outside the plan would be read from outside the body.
    for (const auto& part : presigned->parts) {
      if (part.part_number < 1 || part.part_number > part_count) {
        co_return std::unexpected(
            unexpected(fmt::format("the service presigned part {} of an upload of {} parts",
                                   part.part_number, part_count)));
      }
    }
    std::size_t limit = self.has_fault() ? 1 : inner->parallelism;
    auto parts = std::make_shared<std::vector<types::PartRequest>>(std::move(presigned->parts));
    upload::Job job = [self, path, parts, part_size, size, counter](std::size_t i) {
      const auto& part = (*parts)[i];
      std::uint64_t offset = std::uint64_t{part.part_number - 1} * part_size;
      std::uint64_t length = std::min(part_size, size - offset);
      return upload::send_range(self, "upload part", path, part.request, offset, length,
                                counter);
    };
    auto window = upload::run_window(parts->size(), limit, job);
    auto sent = co_await std::move(window);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return upload;
}

// ---------------------------------------------------------------------------------------
// The operation

runtime::Task<Result<CommitResponse>> run_content_in(Engine self, JournalEntry entry,
                                                     std::optional<Result<upload::CachedBody>> found) {
  std::shared_ptr<Inner> inner = self.inner();
  if (!entry.content_sha256) {
    co_return std::unexpected(CoreError::Invalid{"content op without content"});
  }
  const std::string sha256 = *entry.content_sha256;
  const std::int64_t size = entry.size.value_or(0);

  if (!found) {
    found = inner->db.read(
        [&](state::Connection& c) { return upload::find_body(c, inner->cache, sha256); });
  }
  if (!*found) co_return std::unexpected(std::move(found->error()));
  if (!(*found)->path) {
    co_return std::unexpected(
        CoreError::Integrity{fmt::format("journal content {} is missing", sha256)});
  }
  std::filesystem::path path = *(*found)->path;
  // The body's file was found of its recorded size: the first sending doesn't read it again.
  const std::uint64_t body_bytes = (*found)->size;

  auto begin = self.begin_request(entry, size, sha256);
  if (!begin) co_return std::unexpected(std::move(begin.error()));
  if (size > kSingleObjectLimit) {
    auto chunked = self.run_content_chunked(entry, std::move(*begin), path, sha256);
    co_return co_await std::move(chunked);
  }

  // The bytes were complete when an earlier attempt stopped: commit before anything else.
  if (entry.state == JournalState::Committing && entry.upload_id) {
    auto commit = self.commit(entry, *entry.upload_id);
    auto committed = co_await std::move(commit);
    if (committed) co_return committed;
    bool lost = lost_upload(committed.error());
    if (!lost && !missing_bytes(committed.error())) co_return committed;
    if (auto moved =
            move_row(inner->db, entry, JournalState::Committing, JournalState::Uploading, lost);
        !moved) {
      co_return std::unexpected(std::move(moved.error()));
    }
  }

  auto slot_task = inner->transfers.slot();
  auto slot = co_await std::move(slot_task);
  if (!slot) co_return std::unexpected(std::move(slot.error()));

  auto row = self.journal_row(entry.id);
  if (!row) co_return std::unexpected(std::move(row.error()));

  std::optional<UploadResponse> current;
  bool resumed = false;
  if (row->upload_id) {
    auto ask = inner->api.upload(*row->upload_id);
    auto known = co_await std::move(ask);
    if (known) {
      if (known->upload.state == "open") {
        current = std::move(*known);
        resumed = true;
      } else if (known->upload.state == "committed") {
        if (auto moved =
                move_row(inner->db, *row, JournalState::Uploading, JournalState::Committing);
            !moved) {
          co_return std::unexpected(std::move(moved.error()));
        }
        auto commit = self.commit(entry, *row->upload_id);
        co_return co_await std::move(commit);
      }
    } else if (!lost_upload(known.error())) {
      co_return std::unexpected(std::move(known.error()));
    }
  }
  if (!current) {
    auto begin_task = self.begin(entry, *begin);
    auto begun = co_await std::move(begin_task);
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    current = std::move(*begun);
  }

  // A begin may answer with an upload that is committed already: nothing is sent.
  if (current->upload.state == "committed") {
    if (auto moved = to_committing(inner->db, entry.id); !moved) {
      co_return std::unexpected(std::move(moved.error()));
    }
    auto commit = self.commit(entry, current->upload.id);
    co_return co_await std::move(commit);
  }

  // A resumed single PUT may have completed before the interruption: commit first, and send
  // only when the service says bytes are missing. A second cycle follows only a first one
  // that sent nothing, so no attempt sends the bytes twice.
  bool skip = resumed && !current->upload.part_size;
  for (int cycle = 0; cycle < 2; ++cycle) {
    if (!skip) {
      auto send = self.send_bytes(entry, *begin, *current, path,
                                  cycle == 0 ? std::optional(body_bytes) : std::nullopt);
      auto sent = co_await std::move(send);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      current = std::move(*sent);
      if (auto fired = self.fault(FaultPoint{FaultPoint::Kind::AfterUploadBeforeCommit}); !fired) {
        co_return std::unexpected(std::move(fired.error()));
      }
    }
    if (auto moved = to_committing(inner->db, entry.id); !moved) {
      co_return std::unexpected(std::move(moved.error()));
    }
    auto commit = self.commit(entry, current->upload.id);
    auto committed = co_await std::move(commit);
    if (committed) co_return committed;
    bool lost = lost_upload(committed.error());
    if (!lost && !missing_bytes(committed.error())) co_return committed;

    row = self.journal_row(entry.id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (skip && !lost) {
      if (auto moved = move_row(inner->db, *row, JournalState::Committing, JournalState::Uploading);
          !moved) {
        co_return std::unexpected(std::move(moved.error()));
      }
      skip = false;
      continue;
    }
    if (auto moved =
            move_row(inner->db, *row, JournalState::Committing, JournalState::Uploading, lost);
        !moved) {
      co_return std::unexpected(std::move(moved.error()));
    }
    co_return std::unexpected(
        unexpected(fmt::format("upload must be redone: {}", committed.error().message())));
  }
  // Not reached: the second cycle sends and then returns.
  co_return std::unexpected(unexpected("upload must be redone"));
}

}  // namespace

runtime::Task<Result<CommitResponse>> Engine::run_content(JournalEntry entry) const {
  return run_content_in(*this, std::move(entry), std::nullopt);
}

runtime::Task<Result<CommitResponse>> upload::run_content_with(
    Engine self, JournalEntry entry, std::optional<Result<CachedBody>> body) {
  return run_content_in(std::move(self), std::move(entry), std::move(body));
}

runtime::Task<Result<UploadResponse>> Engine::send_bytes(
    JournalEntry entry, types::BeginUpload begin, UploadResponse upload,
    std::filesystem::path path, std::optional<std::uint64_t> size) const {
  return send_bytes_in(*this, std::move(entry), std::move(begin), std::move(upload),
                       std::move(path), size);
}

runtime::Task<Result<UploadResponse>> Engine::put_single(JournalEntry entry,
                                                         types::BeginUpload begin,
                                                         UploadResponse upload,
                                                         std::filesystem::path path) const {
  return put_single_in(*this, std::move(entry), std::move(begin), std::move(upload),
                       std::move(path));
}

runtime::Task<Result<UploadResponse>> Engine::begin(JournalEntry entry,
                                                    types::BeginUpload request) const {
  return begin_in(*this, std::move(entry), std::move(request));
}

runtime::Task<Result<CommitResponse>> Engine::commit(JournalEntry entry, Id upload_id) const {
  return commit_in(*this, std::move(entry), upload_id);
}

}  // namespace vesk::core::engine

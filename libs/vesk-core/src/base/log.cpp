#include "vesk/core/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "vesk/types/utf8.hpp"

namespace vesk::core::log {
namespace {

// The installed sink (null: the default). Never destroyed: the runtime's threads may still
// log while the process exits and its static objects go.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
};
Installed& installed() {
  static Installed* const state = new Installed;
  return *state;
}

void default_sink(const Event& e) {
  if (e.level > Level::Warn) return;
  std::string line = fmt::format("{} {}: {}", level_name(e.level), e.target, e.message);
  for (const auto& f : e.fields) line += fmt::format(" {}={}", f.name, f.value);
  line = types::utf8::printable(line) + '\n';
  std::fputs(line.c_str(), stderr);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A level name in any case: the level, none for "off"; false when it names nothing.
bool parse_level(std::string_view text, std::optional<Level>& out) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  if (lower == "off") {
    out = std::nullopt;
    return true;
  }
  for (const auto& [name, level] : kLevels) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::ranges::all_of(t, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A field value as written: bare when it is a plain word, else quoted with escapes.
void append_value(std::string& out, std::string_view v) {
  const bool bare = !v.empty() && std::ranges::none_of(v, [](unsigned char c) {
    return c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f;
  });
  if (bare) {
    out += v;
    return;
  }
  out += text::quoted(v);
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  std::int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// The open log file; lines are appended whole, one write each, under the lock.
struct LogFile {
  explicit LogFile(int fd) : fd(fd) {}
  ~LogFile() { ::close(fd); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void append(std::string_view line) {
    std::lock_guard lock(mu);
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk or a closed file: the event is lost
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::mutex mu;
  int fd;
};

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view d = trim(text.substr(0, comma));
    if (!d.empty()) {
      any = true;
      const auto eq = d.find('=');
      std::optional<Level> level;
      if (eq == std::string_view::npos) {
        if (parse_level(d, level)) {
          f.default_max_ = level;
        } else if (valid_target(d)) {
          f.directives_.push_back({std::string(d), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(d.substr(0, eq));
        if (!valid_target(target) || !parse_level(trim(d.substr(eq + 1)), level)) {
          return std::nullopt;
        }
        // A later directive for the same target replaces the earlier one.
        std::erase_if(f.directives_, [&](const Directive& x) { return x.target == target; });
        f.directives_.push_back({std::string(target), level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Targets are unique, and two of one length cannot both begin the same target, so the
  // order among equal lengths does not matter; it is fixed by name.
  std::ranges::sort(f.directives_, [](const Directive& a, const Directive& b) {
    if (a.target.size() != b.target.size()) return a.target.size() > b.target.size();
    return a.target < b.target;
  });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  std::optional<Level> max = default_max_;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) {
      max = d.max;
      break;
    }
  }
  return max && level <= *max;
}

std::string format_event(const Event& e) {
  std::string line = fmt::format("{:>5} {}: {}", level_name(e.level), e.target, e.message);
  for (const auto& f : e.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_value(line, f.value);
  }
  return line;
}

Sink file_sink(const std::filesystem::path& path, Filter filter) {
  // A link in the file's place is not followed (O_NOFOLLOW), and O_NONBLOCK keeps a FIFO
  // from blocking the open; anything but a regular file with one name is then refused, so a
  // planted file can't make the log write elsewhere.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
             0600);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return {};
  }
  ::fcntl(fd, F_SETFL, O_APPEND);  // blocking writes again
  auto file = std::make_shared<LogFile>(fd);
  return [file, filter = std::move(filter)](const Event& e) {
    if (!filter.enabled(e.level, e.target)) return;
    std::string line = utc_now();
    line += ' ';
    line += format_event(e);
    line += '\n';
    file->append(line);
  };
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

void set_sink(Sink sink) {
  auto& in = installed();
  std::lock_guard lock(in.mutex);
  in.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

bool install_sink(Sink sink) {
  auto& in = installed();
  std::lock_guard lock(in.mutex);
  if (in.sink) return false;
  in.sink = std::make_shared<const Sink>(std::move(sink));
  return true;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  std::shared_ptr<const Sink> sink;
  {
    auto& in = installed();
    std::lock_guard lock(in.mutex);
    sink = in.sink;
  }
  Event e{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  if (sink) {
    (*sink)(e);
  } else {
    default_sink(e);
  }
}

}  // namespace vesk::core::log

#pragma once

// The core's structured events: each carries a level, a target (the module path, e.g.
// "vesk_core::cache"), a message and named fields. By default warnings and errors go to
// stderr and the rest is dropped; `set_sink` replaces that (the file logger installs itself
// here; tests capture events).

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::core::log {

enum class Level { Error, Warn, Info, Debug, Trace };
std::string_view level_name(Level l);  // "ERROR", "WARN", ...

struct Field {
  std::string_view name;
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` for every later event; an empty function restores the default.
void set_sink(Sink sink);

// Installs `sink` only when none is installed yet; false (and nothing changed) otherwise.
bool install_sink(Sink sink);

// Which events pass, from directive text: comma-separated directives, each a level ("off",
// "error", "warn", "info", "debug", "trace", any case), a target ("target", every level) or
// "target=level". An event's target is governed by the longest directive target it starts
// with, else by the bare level (off when none is given).
class Filter {
 public:
  // None when any directive cannot be read.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> max;  // none: off
  };
  std::optional<Level> default_max_;
  std::vector<Directive> directives_;  // longest target first
};

// A sink appending every event `filter` lets through to `path` as one plain text line: RFC
// 3339 UTC time, level, target, message, then the fields as name=value. The file is created
// 0600 when missing (it holds paths, names and error texts); its directory is not created.
// An empty function when the file cannot be opened.
Sink file_sink(const std::filesystem::path& path, Filter filter);

// One event as `file_sink` writes it, without the time and the line end.
std::string format_event(const Event& e);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace vesk::core::log

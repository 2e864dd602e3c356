#pragma once

// A minimal event sink for the core until the structured logger arrives: events carry a
// level, a target (the module path, e.g. "vesk_core::cache"), a message and named fields.
// By default warnings and errors go to stderr and the rest is dropped; `set_sink` replaces
// that (the logger will install itself here; tests capture events).

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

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

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace vesk::core::log

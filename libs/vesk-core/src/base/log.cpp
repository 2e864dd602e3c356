#include "vesk/core/log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace vesk::core::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;  // null: the default

void default_sink(const Event& e) {
  if (e.level > Level::Warn) return;
  std::string line = fmt::format("{} {}: {}", level_name(e.level), e.target, e.message);
  for (const auto& f : e.fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace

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
  std::lock_guard lock(g_mutex);
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  Event e{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  if (sink) {
    (*sink)(e);
  } else {
    default_sink(e);
  }
}

}  // namespace vesk::core::log

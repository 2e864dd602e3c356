#pragma once

// The system log: one line per message on standard error,
//   2024-05-01T10:00:00.123Z error [sh.vesk.desktop.provider:provider] message
// written with one write call so that lines of several threads don't interleave.

#include <string>
#include <string_view>

namespace vesk::platform {

enum class LogLevel { Debug, Info, Notice, Error, Fault };

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::Debug, message); }
  void info(std::string_view message) const { log(LogLevel::Info, message); }
  void notice(std::string_view message) const { log(LogLevel::Notice, message); }
  void error(std::string_view message) const { log(LogLevel::Error, message); }
  void fault(std::string_view message) const { log(LogLevel::Fault, message); }

  // The line `log` writes, without the time stamp and the line break.
  std::string format(LogLevel level, std::string_view message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace vesk::platform

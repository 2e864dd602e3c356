#pragma once

// The check of an agent session's start: its agent name, command and task, cleaned.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::domain::sessions {

inline constexpr std::size_t kMaxAgentName = 200;
inline constexpr std::size_t kMaxCommand = 2000;
inline constexpr std::size_t kMaxTask = 2000;

enum class SessionFieldError : std::uint8_t { AgentName, Command, Task };
std::string_view message(SessionFieldError e);

struct StartFields {
  std::string agent_name;
  std::optional<std::string> command;  // absent when not given or empty once trimmed
  std::optional<std::string> task;
  friend bool operator==(const StartFields&, const StartFields&) = default;
};

std::expected<StartFields, SessionFieldError> validate_start(
    std::string_view agent_name, std::optional<std::string_view> command,
    std::optional<std::string_view> task);

}  // namespace vesk::domain::sessions

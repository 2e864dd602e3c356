/*
 * Trims and checks the fields given when a session starts. `validate_start` stops at the first bad
 * field, in the order name, command, task, and `message` words the error. The name is required; a
 * blank command or task counts as not given.
 */
#include "vesk/domain/sessions.hpp"

#include "vesk/domain/text.hpp"

namespace vesk::domain::sessions {
namespace {

// The trimmed text, absent when not given or empty; false when longer than `max` characters.
bool clean_optional(std::optional<std::string_view> in, std::size_t max,
                    std::optional<std::string>& out) {
  if (!in) return true;
  const std::string_view t = text::trim(*in);
  // Returns success with `out` untouched, which leaves the field absent rather than an empty
  // string.
  if (t.empty()) return true;
  // Counts characters after trimming, not bytes. Control characters aren't looked for, so a
  // command or task may span lines.
  if (text::char_count(t) > max) return false;
  out.emplace(t);
  return true;
}

}  // namespace

std::string_view message(SessionFieldError e) {
  switch (e) {
    case SessionFieldError::AgentName:
      return "agent_name must be 1-200 characters, without control characters";
    case SessionFieldError::Command:
      return "command must be at most 2,000 characters";
    case SessionFieldError::Task:
      return "task must be at most 2,000 characters";
  }
  return {};
}

std::expected<StartFields, SessionFieldError> validate_start(
    std::string_view agent_name, std::optional<std::string_view> command,
    std::optional<std::string_view> task) {
  StartFields out;
  out.agent_name = text::trim(agent_name);
  if (!text::is_clean_name(out.agent_name, kMaxAgentName)) {
    return std::unexpected(SessionFieldError::AgentName);
  }
  if (!clean_optional(command, kMaxCommand, out.command)) {
    return std::unexpected(SessionFieldError::Command);
  }
  if (!clean_optional(task, kMaxTask, out.task)) return std::unexpected(SessionFieldError::Task);
  return out;
}

}  // namespace vesk::domain::sessions

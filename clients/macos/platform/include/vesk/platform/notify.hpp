#pragma once

// Named notifications without payload between the processes of one user.
//
// Every process that observes a name owns one datagram socket in the per-user runtime
// directory ($VESK_NOTIFY_DIR when set, else $XDG_RUNTIME_DIR/vesk-notify, else
// /tmp/vesk-notify-<uid>; a directory of this user with mode 0700). Posting sends the
// name to every socket in that directory, the poster's own included; a process whose
// observers don't cover the name drops it, so a notification nobody observes is lost.
// Sockets of processes that ended are removed by the next post that finds them dead.
//
// Each observing process has one delivery thread ("vesk-notify"); callbacks run on it, one
// notification at a time, with no lock of this module held, so a callback may post or add
// observers. Nothing unregisters: observers last for the life of the process. Neither
// posting nor observing reports anything (failures are written to standard error).

#include <optional>
#include <string_view>

namespace vesk::platform {

// The callback of an observer; the name is none when a notification came without one.
using NotificationCallback = void (*)(std::optional<std::string_view> name);

// Sends `name` to every observing process of this user. Never blocks for long: a receiver
// whose queue stays full for a quarter of a second misses the notification.
void postNotification(std::string_view name);

// Runs `callback` on the delivery thread for every notification named `name`. Adding the
// same callback for the same name again changes nothing.
void addObserver(std::string_view name, NotificationCallback callback);

}  // namespace vesk::platform

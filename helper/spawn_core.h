#pragma once

#include "core_user.h"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace lunvo::helper {

// The only rights a core keeps: what TUN needs (its device, routes and rules, raw sockets, low
// ports). Bits of CAP_NET_BIND_SERVICE (10), CAP_NET_ADMIN (12) and CAP_NET_RAW (13).
inline constexpr std::uint64_t kCoreCapabilities = (1ULL << 10) | (1ULL << 12) | (1ULL << 13);

// The environment variable that names the uid a core's control socket must belong to.
inline constexpr const char* kControlPeerUidVariable = "LUNVO_CONTROL_PEER_UID";

// What a core's process is made of.
struct CoreSpawn {
  int exec_fd = -1;                // the checked core file (O_PATH); this descriptor is executed
  std::vector<std::string> argv;   // argv[0] and the arguments
  std::vector<std::string> env;    // "NAME=value" entries
  int stderr_fd = -1;              // becomes the core's standard error
  CoreUser user;                   // whom the core runs as
};

// `base` (the helper's own environment) with HOME, USER and LOGNAME set to `user`'s and
// LUNVO_CONTROL_PEER_UID to its uid, any earlier value of those dropped.
[[nodiscard]] std::vector<std::string> CoreEnvironment(char** base, const CoreUser& user);

// Forks and, in the child, with system calls only (the helper has other threads, whose locks
// a forked child must never touch): standard error becomes `stderr_fd`, every other descriptor
// from 3 up is closed, the signal mask is emptied, the groups, gid and uid become the user's,
// the capabilities become exactly kCoreCapabilities (permitted, effective, inheritable and
// ambient, so they survive the exec of a file that has none), no_new_privs is set, and the
// checked descriptor is executed. Ignored signals stay ignored (SIGPIPE).
// Gives the child's pid, or the errno of the first step that failed (the child is reaped then).
[[nodiscard]] std::expected<pid_t, int> SpawnCore(const CoreSpawn& spawn);

}  // namespace lunvo::helper

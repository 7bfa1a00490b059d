#pragma once
// Which local program owns a connection: the owning socket is found through the kernel's
// socket diagnostics (netlink sock_diag, or /proc/net/{tcp,udp}{,6} when netlink is refused),
// its owner process through /proc/*/fd, and the program's path through /proc/PID/exe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/async.h"
#include "common/base/error.h"
#include "common/base/netip.h"
#include "constant/metadata.h"

namespace lunvo::component::process {

enum class FindProcessMode : int32_t {
  Strict = 0,  // look up only when a rule needs the process
  Always = 1,  // look up for every connection
  Off = 2,     // never look up
};

// "always", "off", and "strict" for every other value.
std::string_view String(FindProcessMode m);
std::string MarshalText(FindProcessMode m);
// "strict", "always", "off" in any letter case; else "invalid find process mode", unchanged.
Result<void> UnmarshalText(FindProcessMode& m, std::string_view text);

const Error& ErrInvalidNetwork();   // "invalid network"
const Error& ErrNotFound();         // "process not found"
const Error& ErrPlatformNotSupport();  // "not support on this platform"

struct ProcessInfo {
  uint32_t Uid = 0;
  std::string Path;
};

// The owner of the local socket srcIP:srcPort of network "tcp" (established connections only)
// or "udp" (a socket bound to the unspecified address also matches). Blocking: reads the
// kernel tables and /proc; run it on the blocking pool.
Result<ProcessInfo> FindProcessName(std::string_view network, const IpAddr& srcIP, uint16_t srcPort);
// The same, given the remote end of the program's TCP socket as well (for a connection accepted
// by one of our listeners: the listener's address), which lets the kernel find that socket
// directly instead of listing every connection; an answer that does not come that way is
// looked for as above.
Result<ProcessInfo> FindProcessName(std::string_view network, const IpAddr& srcIP, uint16_t srcPort,
                                    const std::optional<AddrPort>& peer);
// The same, run on the blocking pool of the default runtime.
Task<Result<ProcessInfo>> FindProcessNameAsync(std::string network, IpAddr srcIP, uint16_t srcPort,
                                               std::optional<AddrPort> peer = std::nullopt);
// Whether an established TCP socket of this machine has the local end `local` and the remote end
// `remote` (an IPv4 pair also matches a dual-stack socket, which keeps it mapped). One netlink
// request the kernel answers from its connection hash, without a walk of the tables; nullopt
// when netlink is refused.
std::optional<bool> HasTcpConnection(const AddrPort& local, const AddrPort& remote);
// No package-name lookup exists on this platform: always "not support on this platform".
Result<std::string> FindPackageName(const constant::Metadata& metadata);

}  // namespace lunvo::component::process

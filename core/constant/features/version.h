#pragma once
// Facts about the running system and the build, fixed at start: the operating-system version
// that the keep-alive defaults, the dialer's TCP Fast Open switch, the certificate pool and the
// TUN inbound compare against, and the x86-64 instruction-set level the core was built for,
// which the core updater uses to name the download it asks for.
//
// LunvoCore runs on Linux: there is no Windows version to report, so WindowsVersion() is empty
// and callers that gate on a Windows release take their non-Windows path. The kernel release
// is given in the same three-number shape for code that needs a kernel feature check.

#include <cstdint>
#include <optional>
#include <string_view>

namespace lunvo::constant::features {

struct SystemVersion {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Build = 0;  // the patch level for a Linux kernel
  friend bool operator==(const SystemVersion&, const SystemVersion&) = default;
};

// The Windows version; always empty here, since this core never runs on Windows.
std::optional<SystemVersion> WindowsVersion();

// The running kernel's release as major, minor and patch (6.1.0 for "6.1.0-18-amd64"). A failed
// query or an unreadable release leaves all three at 0.
const SystemVersion& KernelVersion();

// Reads the leading "major.minor.patch" of a kernel release text; missing minor or patch
// numbers are 0. Empty when the text does not start with a number.
std::optional<SystemVersion> ParseKernelRelease(std::string_view release);

// "v1" to "v4": the x86-64 level the compiler targeted for this build ("v1" for a build
// without -march); empty on other architectures, where no such level exists.
std::string_view BuildLevel();

}  // namespace lunvo::constant::features

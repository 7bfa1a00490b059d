/*
 * Supplies the kernel release as three numbers and the instruction-set level of the build.
 * KernelVersion queries uname once, passes the release text to ParseKernelRelease and keeps the
 * result for the life of the process. The parser eats the text from the front, calling takeNumber
 * and takeDot in turn. BuildLevel is settled by compiler macros, not by the CPU it runs on.
 */
#include "constant/features/version.h"

#include <sys/utsname.h>

#include <charconv>

namespace lunvo::constant::features {
namespace {

// Reads one decimal component at the front of s and drops it (and the dot after it).
std::optional<uint32_t> takeNumber(std::string_view& s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 32 bits sets ec, so 99999999999 is unreadable rather than wrapped.
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return v;
}

bool takeDot(std::string_view& s) {
  if (s.empty() || s.front() != '.') return false;
  s.remove_prefix(1);
  return true;
}

SystemVersion queryKernelVersion() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return ParseKernelRelease(u.release).value_or(SystemVersion{});
}

}  // namespace

std::optional<SystemVersion> WindowsVersion() { return std::nullopt; }

const SystemVersion& KernelVersion() {
  static const SystemVersion v = queryKernelVersion();
  return v;
}

std::optional<SystemVersion> ParseKernelRelease(std::string_view release) {
  SystemVersion v;
  auto major = takeNumber(release);
  if (!major) return std::nullopt;
  v.Major = *major;
  // Each part is tried only after the one before it and a dot, so "5.10-rc1" stops at the hyphen
  // with Build still 0.
  if (takeDot(release)) {
    if (auto minor = takeNumber(release)) {
      v.Minor = *minor;
      if (takeDot(release)) {
        if (auto patch = takeNumber(release)) v.Build = *patch;
      }
    }
  }
  return v;
}

// Tests the highest level first, because a v4 build normally defines the macros of the lower
// levels too.
std::string_view BuildLevel() {
#if defined(__x86_64__)
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512CD__) && \
    defined(__AVX512DQ__) && defined(__AVX512VL__)
  return "v4";
#elif defined(__AVX2__) && defined(__BMI__) && defined(__BMI2__) && defined(__FMA__) && \
    defined(__F16C__) && defined(__LZCNT__) && defined(__MOVBE__)
  return "v3";
#elif defined(__SSE4_2__) && defined(__SSSE3__) && defined(__POPCNT__) && \
    defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_16)
  return "v2";
#else
  return "v1";
#endif
#else
  return "";
#endif
}

}  // namespace lunvo::constant::features

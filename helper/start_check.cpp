/*
 * Decides whether a start request may go ahead: its path must resolve to the one core file beside
 * the running executable, and its argument must be a Unix socket owned by the caller.
 * CorePathBesideSelf yields the path that CheckCorePath compares against, and both sides go
 * through normalise so that they are in the same form. Nothing is kept between calls.
 */
#include "start_check.h"

#include <sys/stat.h>

#include <system_error>

namespace lunvo::helper {
namespace {

namespace fs = std::filesystem;

// weakly_canonical resolves links in the part that exists and tidies the rest by text, so a
// missing core file still gives a comparable path instead of an error.
std::expected<fs::path, std::error_code> normalise(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  if (ec) return std::unexpected(ec);
  auto canon = fs::weakly_canonical(abs, ec);
  if (ec) return std::unexpected(ec);
  return canon;
}

}  // namespace

std::string OsErrorText(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::expected<fs::path, std::string> CorePathBesideSelf() {
  std::error_code ec;
  const auto self = fs::canonical("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected("cannot resolve the helper's own executable: " + ec.message());
  }
  auto core = normalise(self.parent_path() / kCoreFileName);
  if (!core) {
    return std::unexpected("cannot resolve the core path: " + core.error().message());
  }
  return *core;
}

std::expected<void, std::string> CheckCorePath(std::string_view requested, const fs::path& expected) {
  if (requested.empty() || requested.find('\0') != std::string_view::npos) {
    return std::unexpected("path must name " + expected.string());
  }
  const auto got = normalise(fs::path(requested));
  if (!got || *got != expected) {
    return std::unexpected("path must name " + expected.string());
  }
  return {};
}

std::expected<void, std::string> CheckCoreArg(std::string_view arg, uid_t peer_uid) {
  static constexpr std::string_view kExpected =
      "arg must be the path of a Unix socket owned by the caller";
  if (arg.empty() || arg.front() != '/' || arg.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(kExpected));
  }
  struct stat st {};
  const std::string path(arg);
  // lstat judges the last name itself, so a symbolic link fails S_ISSOCK even when it leads to a
  // socket.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != peer_uid) {
    return std::unexpected(std::string(kExpected));
  }
  return {};
}

}  // namespace lunvo::helper

#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace lunvo::helper {

// The core's executable, opened once after its checks: the start executes this descriptor, so
// nothing can put another file in its place between the check and the start.
class CoreFile {
public:
  CoreFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~CoreFile();
  CoreFile(CoreFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  CoreFile& operator=(CoreFile&&) = delete;
  CoreFile(const CoreFile&) = delete;
  CoreFile& operator=(const CoreFile&) = delete;

  int fd() const { return fd_; }  // O_PATH, close-on-exec
  const std::filesystem::path& path() const { return path_; }

private:
  int fd_;
  std::filesystem::path path_;
};

// Why a core file was not opened: either it is unsafe to run (the start is refused and the
// running core kept), or the system failed (missing file...: the start reports the error).
struct CoreFileProblem {
  bool unsafe = false;
  std::string reason;  // unsafe: why
  int err = 0;         // otherwise: the errno
};

// A privileged helper never runs a file its user could replace: every folder from the core's
// up to "/" must be a real folder (not a link) owned by root and not writable by group or
// others, and the file itself a regular file (not a link) owned by root and not writable by
// group or others. A folder writable by others is refused even with its sticky bit set.
// The file is then opened once, and the descriptor's own status must be the file checked.
[[nodiscard]] std::expected<CoreFile, CoreFileProblem> OpenCheckedCore(const std::filesystem::path& core);

}  // namespace lunvo::helper

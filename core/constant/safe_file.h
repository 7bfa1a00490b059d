#pragma once
// Opening the files a configuration names, under the safe-path rule of the data directory.
//
// The rule is about the file actually reached, not the text: a path whose text lies inside the
// home directory (or a SAFE_PATHS root) but crosses a link that leaves every root is refused, for
// reads and for writes. Files are opened beneath the root with openat2(RESOLVE_BENEATH), so the
// kernel resolves the links and a link swapped in between a check and the open cannot lead out;
// a link that stays inside (relative, or absolute to a place inside a root) is followed. Where the
// kernel has no openat2, the path is resolved (realpath of its existing part) and checked, then
// opened without following a last link.
//
// Every refusal is path::ErrNotSafePath of the resolved path; SKIP_SAFE_PATH_CHECK opens anything.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"
#include "constant/path.h"

namespace lunvo::constant {

// An owned file descriptor, closed when destroyed.
class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// Opens the configured file p (relative: under the home directory) for reading.
Result<FileDescriptor> OpenSafeRead(const path& paths, std::string_view p);
// The whole content of the configured file p, read through OpenSafeRead.
Result<std::string> ReadSafeFile(const path& paths, std::string_view p);
// Opens the configured folder dir (an O_PATH descriptor for the *at calls), making the missing
// folders beneath its root with mode 0700 when create is set.
Result<FileDescriptor> OpenSafeDir(const path& paths, std::string_view dir, bool create);
// Replaces the configured file p with data: a temporary file (mode 0600) in its folder, renamed
// over it, so a reader sees the old copy or the new one. Missing folders are made (0700). A link
// in p's last element is replaced, never followed.
Result<void> WriteSafeFile(const path& paths, std::string_view p, std::span<const uint8_t> data);

// Opens rel, a path relative to the folder root, beneath root: links are followed only while they
// stay beneath it (the same kernel-resolved open as above, for a folder that is not a configured
// root, e.g. the web UI's). A path that leads out, by ".." or by a link, fails with the code EXDEV.
Result<FileDescriptor> OpenBeneath(std::string_view root, std::string_view rel, int flags, unsigned mode = 0);
// Makes the folder rel beneath root with its missing parents (mode), never through a link that
// leads out of root; an O_PATH descriptor of it. EXDEV as above.
Result<FileDescriptor> MakeDirBeneath(std::string_view root, std::string_view rel, unsigned mode);

// Makes the opens behave as on a kernel without openat2 (on) or as detected (off), so the
// resolve-and-check path is tested on any kernel.
void SimulateNoOpenat2ForTest(bool on);

}  // namespace lunvo::constant

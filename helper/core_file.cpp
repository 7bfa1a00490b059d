/*
 * Walks from the core's folder up to the root with lstat, then checks the file itself, opens it
 * and compares the open descriptor with what was checked. A refusal comes back as a problem with
 * unsafe set and a reason, a system failure as a bare errno. Folders are judged before the file,
 * so a bad folder is reported even when the file is missing.
 */
#include "core_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lunvo::helper {
namespace {

namespace fs = std::filesystem;

bool rootOwnedAndClosed(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::unexpected<CoreFileProblem> unsafeFile(const fs::path& core) {
  return std::unexpected(CoreFileProblem{
      true,
      "refusing to start " + core.string() + ": the file must be owned by root and not writable by group or others",
      0});
}

std::unexpected<CoreFileProblem> systemError(int err) { return std::unexpected(CoreFileProblem{false, {}, err}); }

}  // namespace

CoreFile::~CoreFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<CoreFile, CoreFileProblem> OpenCheckedCore(const fs::path& core) {
  // The walk up from a relative path would end at an empty path, not at "/".
  if (!core.is_absolute()) {
    return systemError(EINVAL);
  }
  for (fs::path dir = core.parent_path();; dir = dir.parent_path()) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      return systemError(errno);
    }
    if (!S_ISDIR(st.st_mode) || !rootOwnedAndClosed(st)) {
      return std::unexpected(CoreFileProblem{true,
                                             "refusing to start " + core.string() + ": the folder " + dir.string() +
                                                 " must be owned by root and not writable by group or others",
                                             0});
    }
    // Tested after the checks, so "/" is checked too: for "/opt/x/core" the walk is "/opt/x",
    // "/opt", "/".
    if (dir == dir.root_path()) {
      break;
    }
  }
  struct stat checked {};
  if (::lstat(core.c_str(), &checked) != 0) {
    return systemError(errno);
  }
  if (!S_ISREG(checked.st_mode) || !rootOwnedAndClosed(checked)) {
    return unsafeFile(core);
  }
  // O_PATH: opening has no effect on the file and needs no read right; the descriptor can still
  // be executed. O_NOFOLLOW: a link put there since the check is opened as the link itself.
  const int fd = ::open(core.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return systemError(errno);
  }
  // Owns fd from here on, so the error returns below close it.
  CoreFile file(fd, core);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    return systemError(errno);
  }
  // Device and inode together identify the file. Type, mode and owner are tested again because the
  // same inode may have been changed since the lstat.
  if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino || !S_ISREG(opened.st_mode) ||
      !rootOwnedAndClosed(opened)) {
    return unsafeFile(core);
  }
  return file;
}

}  // namespace lunvo::helper

/*
 * Supplies the shared secret for the helper: locates its file, reuses or replaces its content, and
 * compares texts with it. EnsureTokenFile opens the folder once and passes that descriptor to
 * readValid and, if nothing usable comes back, to writeToken with text from freshToken. The check
 * and the replacement therefore act on the same folder even if its path changes meanwhile.
 * Failures travel up as message text in std::expected, except in readValid, where they just mean a
 * new token is needed.
 */
#include "token.h"

#include "fd.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace lunvo::helper {
namespace {

namespace fs = std::filesystem;

std::string errorText(int err) { return std::system_category().message(err); }

bool isToken(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The token of a file that is already as it must be; empty otherwise.
std::string readValid(int dir, const std::string& name, uid_t owner) {
  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps a FIFO under this name from hanging the
  // open. The checks below use fstat, so they judge the file actually opened, not whatever the
  // name points to later.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
      (st.st_mode & 07777) != 0600 || st.st_size > static_cast<off_t>(kTokenLength + 1)) {
    return {};
  }
  // One byte more than the longest accepted file (64 digits and a line end). If the file grows
  // after fstat, 66 bytes arrive, and even without a final line end 65 remain, which isToken
  // rejects.
  std::array<char, kTokenLength + 2> buf{};
  std::size_t got = 0;
  for (ssize_t n; got < buf.size() && (n = ::read(fd.get(), buf.data() + got, buf.size() - got)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  std::string_view text(buf.data(), got);
  if (text.ends_with('\n')) text.remove_suffix(1);
  return isToken(text) ? std::string(text) : std::string();
}

std::expected<std::string, std::string> freshToken() {
  std::array<unsigned char, kTokenLength / 2> bytes{};
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from what
  // it already has.
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot draw a random token: " + errorText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    // High half first: byte 0xa7 becomes "a7", so 32 bytes give 64 digits.
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Writes `token` beside the file and renames it into place, so that a reader sees the old
// file or the new one, and the new one is never readable by anybody but root and `owner`.
std::expected<void, std::string> writeToken(int dir, const std::string& name, uid_t owner, const std::string& token) {
  // The temporary name is fixed, so a leftover from an interrupted run must be removed first, or
  // O_EXCL would make the open fail.
  const std::string tmp = name + ".new";
  ::unlinkat(dir, tmp.c_str(), 0);
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return std::unexpected("cannot create " + tmp + ": " + errorText(errno));
  }
  // Done before any token byte is written. The fchmod restores owner bits that the umask may have
  // taken from the 0600 given to open.
  if (::fchown(fd.get(), owner, 0) != 0 || ::fchmod(fd.get(), 0600) != 0) {
    // Saved first because unlinkat may overwrite errno.
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected("cannot set the owner and mode of " + tmp + ": " + errorText(err));
  }
  for (std::size_t off = 0; off < token.size();) {
    const ssize_t n = ::write(fd.get(), token.data() + off, token.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in for it.
      const int err = n < 0 ? errno : EIO;
      ::unlinkat(dir, tmp.c_str(), 0);
      return std::unexpected("cannot write " + tmp + ": " + errorText(err));
    }
    off += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so a crash should not leave the final name on an empty
  // file. renameat replaces a symlink at that name instead of following it.
  if (::fsync(fd.get()) != 0 || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected("cannot put the token in place: " + errorText(err));
  }
  return {};
}

}  // namespace

fs::path TokenFilePath() {
  // A string_view need not end in a null character, which getenv requires, hence the copy. A
  // variable set to nothing counts as unset.
  const char* set = std::getenv(std::string(kTokenFileVariable).c_str());
  return set != nullptr && *set != '\0' ? fs::path(set) : fs::path(kDefaultTokenFile);
}

std::expected<std::string, std::string> EnsureTokenFile(const fs::path& file, uid_t owner) {
  const auto folder = file.parent_path();
  const auto name = file.filename().string();
  // A path ending in a slash has an empty filename and is refused here too.
  if (!file.is_absolute() || name.empty() || name == "." || name == "..") {
    return std::unexpected("the token file must be an absolute file path, not " + file.string());
  }
  struct stat st {};
  // lstat also finds a dangling symlink, which then fails at the O_NOFOLLOW open. The chmod
  // applies only to a folder created here; an existing one keeps its mode and is judged below.
  if (::lstat(folder.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
    }
    ::chmod(folder.c_str(), 0755);  // whatever the umask made of it
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) {
    return std::unexpected("cannot open " + folder.string() + ": " + errorText(errno));
  }
  // Whoever can write to the folder can swap the file whatever the file's own mode, so this comes
  // before the token is read.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected("the token folder " + folder.string() +
                           " must be owned by root and not writable by group or others");
  }
  if (auto token = readValid(dir.get(), name, owner); !token.empty()) {
    return token;
  }
  auto token = freshToken();
  if (!token) {
    return token;
  }
  if (auto written = writeToken(dir.get(), name, owner, *token); !written) {
    return std::unexpected(written.error());
  }
  return token;
}

// Two empty texts compare equal, so `expected` must be a real token, as EnsureTokenFile returns on
// success.
bool TokenEquals(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) {
    return false;
  }
  // volatile keeps the compiler from ending the loop once a difference is found. Bits are only
  // ever added: 'a' against 'b' leaves 3, and later equal characters cannot clear it.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (given[i] ^ expected[i]));
  }
  return diff == 0;
}

}  // namespace lunvo::helper

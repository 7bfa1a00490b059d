#include "constant/safe_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

namespace lunvo::constant {

namespace {

// "open <path>: No such file or directory": the system's own text, as the file loaders always
// reported it, with the code kept for callers.
Error fileError(std::string_view op, const std::string& path, int err) {
  return Error::FromCode(fmt::format("{} {}: {}", op, path, std::strerror(err)), ErrnoCode(err));
}

// Set once the kernel answers ENOSYS: later opens go straight to resolve-and-check.
std::atomic<bool> gNoOpenat2{false};

struct Beneath {
  std::string root;
  std::string rel;  // "." for the root itself
};

std::string baseName(const std::string& clean) {
  const auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string dirName(const std::string& clean) {
  const auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// The first root whose text holds the cleaned path, and the path relative to it.
std::optional<Beneath> rootOf(const std::vector<std::string>& roots, const std::string& clean) {
  for (const auto& root : roots) {
    auto rel = RelPath(root, clean);
    if (rel && (*rel == "." || IsLocalPath(*rel))) return Beneath{root, *rel};
  }
  return std::nullopt;
}

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The path with every link of its existing part followed; the missing rest is appended as it is.
std::optional<std::string> realExisting(const std::string& clean) {
  if (auto r = realPath(clean)) return r;
  if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  const std::string parent = dirName(clean);
  if (parent == clean) return std::nullopt;
  auto up = realExisting(parent);
  if (!up) return std::nullopt;
  return JoinPath({*up, baseName(clean)});
}

// Opens rel beneath root: the result never lies outside it. -1 with errno EXDEV when the path
// leads out (or holds an absolute link, which openat2 refuses whatever its target).
int openBeneath(const Beneath& b, int flags, mode_t mode) {
  if (!gNoOpenat2.load(std::memory_order_relaxed)) {
    const int rootfd = ::open(b.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return -1;
    struct open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;  // openat2 refuses a mode without O_CREAT
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, rootfd, b.rel.c_str(), &how, sizeof how));
    const int err = errno;
    ::close(rootfd);
    if (fd >= 0 || err != ENOSYS) {
      errno = err;
      return fd;
    }
    gNoOpenat2.store(true, std::memory_order_relaxed);
  }
  // No openat2: follow the links of the existing part ourselves and check where they end.
  const std::string joined = JoinPath({b.root, b.rel});
  auto real = realExisting(joined);
  auto realRoot = realPath(b.root);
  if (!real || !realRoot) return -1;
  auto rel = RelPath(*realRoot, *real);
  if (!rel || !(*rel == "." || IsLocalPath(*rel))) {
    errno = EXDEV;
    return -1;
  }
  // A last element made a link after the check is not followed.
  return ::open(real->c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

// The safe-path rule for one open. On EXDEV the links are followed by hand: a path that ends
// inside another root (or inside its own through an absolute link) is opened beneath that root.
Result<FileDescriptor> openChecked(const path& paths, const std::string& clean, int flags, mode_t mode) {
  if (paths.AllowUnsafePath()) {
    const int fd = ::open(clean.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return Fail(fileError("open", clean, errno));
    return FileDescriptor(fd);
  }
  const auto roots = paths.SafePaths();
  auto b = rootOf(roots, clean);
  if (!b) return Fail(paths.ErrNotSafePath(clean));
  int fd = openBeneath(*b, flags, mode);
  if (fd < 0 && errno == EXDEV) {
    auto real = realExisting(clean);
    std::vector<std::string> realRoots;
    for (const auto& root : roots) {
      if (auto r = realPath(root)) realRoots.push_back(*r);
    }
    std::optional<Beneath> inside = real ? rootOf(realRoots, *real) : std::nullopt;
    if (!inside) return Fail(paths.ErrNotSafePath(clean));
    fd = openBeneath(*inside, flags, mode);
    if (fd < 0 && errno == EXDEV) return Fail(paths.ErrNotSafePath(clean));
  }
  if (fd < 0) return Fail(fileError("open", clean, errno));
  return FileDescriptor(fd);
}

std::string cleanResolved(const path& paths, std::string_view p) { return CleanPath(paths.Resolve(p)); }

Result<FileDescriptor> openDir(const path& paths, const std::string& clean, bool create, int depth) {
  auto fd = openChecked(paths, clean, O_PATH | O_DIRECTORY, 0);
  if (fd || !create || !fd.error().HasCode(std::errc::no_such_file_or_directory) || depth > 256) return fd;
  const bool isRoot = paths.AllowUnsafePath() || [&] {
    for (const auto& root : paths.SafePaths()) {
      if (CleanPath(root) == clean) return true;
    }
    return false;
  }();
  const std::string parent = dirName(clean);
  if (isRoot || parent == clean) {
    // A root is trusted as configured: made as a whole, like mkdir -p.
    std::error_code ec;
    std::filesystem::create_directories(clean, ec);
    if (ec) return Fail(Error::FromCode("mkdir " + clean + ": " + ec.message(), ec));
    std::filesystem::permissions(clean, std::filesystem::perms::owner_all, ec);
    return openChecked(paths, clean, O_PATH | O_DIRECTORY, 0);
  }
  auto up = openDir(paths, parent, true, depth + 1);
  if (!up) return up;
  // mkdirat never follows a link in the element it makes, and the parent is already checked.
  if (::mkdirat(up->get(), baseName(clean).c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir " + clean, errno));
  return openChecked(paths, clean, O_PATH | O_DIRECTORY, 0);
}

std::string randomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[8]{};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto t = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (i * 4));
  }
  std::string s;
  for (auto b : bytes) s.push_back(kDigits[b % 36]);
  return s;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void SimulateNoOpenat2ForTest(bool on) { gNoOpenat2.store(on); }

Result<FileDescriptor> OpenSafeRead(const path& paths, std::string_view p) {
  return openChecked(paths, cleanResolved(paths, p), O_RDONLY, 0);
}

Result<std::string> ReadSafeFile(const path& paths, std::string_view p) {
  const std::string clean = cleanResolved(paths, p);
  auto fd = openChecked(paths, clean, O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fileError("read", clean, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<FileDescriptor> OpenSafeDir(const path& paths, std::string_view dir, bool create) {
  return openDir(paths, cleanResolved(paths, dir), create, 0);
}

Result<FileDescriptor> OpenBeneath(std::string_view root, std::string_view rel, int flags, unsigned mode) {
  const std::string top = CleanPath(root);
  std::string inner = rel.empty() ? std::string(".") : CleanPath(rel);
  const std::string joined = JoinPath({top, inner});
  if (inner != "." && !IsLocalPath(inner)) return Fail(fileError("open", joined, EXDEV));
  int fd = openBeneath(Beneath{top, inner}, flags, static_cast<mode_t>(mode));
  if (fd < 0 && errno == EXDEV) {
    // openat2 refuses every absolute link: one that ends beneath the folder is followed by hand.
    auto real = realExisting(joined);
    auto realTop = realPath(top);
    std::optional<Beneath> inside =
        real && realTop ? rootOf({*realTop}, *real) : std::nullopt;
    if (!inside) return Fail(fileError("open", joined, EXDEV));
    fd = openBeneath(*inside, flags, static_cast<mode_t>(mode));
    if (fd < 0 && errno == EXDEV) return Fail(fileError("open", joined, EXDEV));
  }
  if (fd < 0) return Fail(fileError("open", joined, errno));
  return FileDescriptor(fd);
}

Result<FileDescriptor> MakeDirBeneath(std::string_view root, std::string_view rel, unsigned mode) {
  const std::string inner = rel.empty() ? std::string(".") : CleanPath(rel);
  if (inner != "." && !IsLocalPath(inner)) return Fail(fileError("mkdir", JoinPath({root, inner}), EXDEV));
  auto at = OpenBeneath(root, ".", O_PATH | O_DIRECTORY);
  std::string done = ".";
  size_t start = 0;
  while (at && inner != "." && start < inner.size()) {
    const size_t slash = inner.find('/', start);
    const std::string elem = inner.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? inner.size() : slash + 1;
    done = done == "." ? elem : done + "/" + elem;
    auto next = OpenBeneath(root, done, O_PATH | O_DIRECTORY);
    if (!next && next.error().HasCode(std::errc::no_such_file_or_directory)) {
      // mkdirat makes the element itself: a link there is never followed, only refused below.
      if (::mkdirat(at->get(), elem.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return Fail(SysError("mkdir " + JoinPath({root, done}), errno));
      next = OpenBeneath(root, done, O_PATH | O_DIRECTORY);
    }
    at = std::move(next);
  }
  return at;
}

Result<void> WriteSafeFile(const path& paths, std::string_view p, std::span<const uint8_t> data) {
  const std::string clean = cleanResolved(paths, p);
  const std::string name = baseName(clean);
  if (name.empty() || name == "." || name == ".." || clean == "/")
    return Fail(SysError("write " + clean, EISDIR));
  // The file itself must be inside a root, not only its folder (the root itself is no file).
  if (!paths.AllowUnsafePath() && !rootOf(paths.SafePaths(), clean)) return Fail(paths.ErrNotSafePath(clean));
  auto dir = openDir(paths, dirName(clean), true, 0);
  if (!dir) return Fail(dir.error());
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = "." + name + ".tmp-" + randomSuffix();
    fd = ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(SysError("create " + JoinPath({dirName(clean), tmp}), errno));
  auto fail = [&](std::string_view op, int err) {
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return Fail(SysError(std::string(op) + " " + clean, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail("write", e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail("write", e);
  }
  if (::close(fd) != 0) return fail("write", errno);
  // renameat replaces a link in the last element instead of writing through it.
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace lunvo::constant

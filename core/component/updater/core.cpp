/*
 * Replaces an executable on disk with the latest published build. CoreUpdater::Update takes the
 * lock and runs the whole sequence: read the version text, download the package, check its digest,
 * unpack it in a work directory beside the executable, move the old file to a backup directory and
 * copy the new one into its place. The order matters: nothing is written before the download has
 * succeeded, and the old executable is not touched until the package has been verified and
 * unpacked. Each step wraps its error with the step's name.
 */
#include "component/updater/core.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include <cstring>
#include <fstream>
#include "common/base/strings.h"
#include "component/resource/http_request.h"
#include "log/log.h"

namespace lunvo::component::updater {

namespace fs = std::filesystem;

namespace {

// The version text comes from the network and becomes part of a URL and of a file name, so a
// character such as "/" or a space must not get through. "1.2.0-rc+5" passes; "1/2" and the empty
// string do not.
bool validVersion(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // above 127 can have.
    if (!std::isalnum(uint8_t(c)) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

// Gives 64 lower-case digits, two per byte. findDigest lower-cases what it returns, so the two can
// be compared as plain strings.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The digest published for name: a line "<hex> <name>" (the name may carry a leading "*"),
// or a file holding only the digest.
std::optional<std::string> findDigest(const std::string& text, const std::string& name) {
  // The first line that names the file wins and ends the search. Lines for other files are passed
  // over, and digests without a name are collected for the fallback at the end.
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lone;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string hex, file;
    ls >> hex >> file;
    if (!file.empty() && file.front() == '*') file.erase(0, 1);
    // Comparing the last path component as well lets a line listing "out/pkg.gz" match the name
    // "pkg.gz".
    if (file == name || fs::path(file).filename() == name) return AsciiLower(hex);
    if (file.empty() && !hex.empty()) lone.push_back(AsciiLower(hex));
  }
  // A nameless digest counts only when it is the sole one: with two, nothing tells which belongs
  // to the package, so the result is empty.
  if (lone.size() == 1) return lone[0];
  return std::nullopt;
}

// The parameters are taken by value because they must live in the coroutine frame while it is
// suspended; a reference could outlive what it refers to.
Task<Result<http::Response>> fetchTrusted(std::string url, std::chrono::nanoseconds timeout, size_t maxBody,
                                          tls::CertPoolPtr roots) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  std::vector<resource::RequestOption> opts{resource::WithMaxBodySize(maxBody), resource::WithSystemTrust(roots)};
  // Every argument is a named local: a temporary made inside the co_await expression may be
  // destroyed twice by g++ 12.
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  auto resp = co_await resource::HttpRequest(ctx, std::move(url), std::move(method), std::move(headers),
                                             std::move(body), std::move(opts));
  cancel();
  co_return resp;
}

// A GET over https that counts only with a 2xx status ("bad response status: %s" otherwise).
// Blocks: the updater runs on the blocking pool.
Result<std::string> fetchBody(const std::string& url, std::chrono::nanoseconds timeout, size_t maxBody,
                              const tls::CertPoolPtr& roots) {
  auto resp = RunSync(DefaultRuntime().executor(), fetchTrusted(url, timeout, maxBody, roots));
  if (!resp) return Fail(resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) return Failf("bad response status: {}", resp->Status);
  return std::move(resp->Body);
}

// write may accept fewer bytes than asked, so the loop resumes at p + done until all n are out. An
// interrupted call is retried without advancing, and a return of 0 counts as failure so the loop
// cannot spin. The descriptor stays open; closing it is the caller's job.
Result<void> writeAll(int fd, const char* p, size_t n, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Fail(SysError("write " + path, errno));
    done += size_t(w);
  }
  return {};
}

// The most an unpacked executable may be: builds are a few tens of MiB, and the package, at
// most kMaxPackageSize, could otherwise unpack (gzip or zip) to gigabytes.
constexpr uint64_t kMaxUnpackedSize = uint64_t(256) << 20;

// Copies the current entry's data into a new file at target, stopping before it passes
// kMaxUnpackedSize.
Result<void> extractData(struct archive* a, const std::string& target, unsigned mode) {
  // O_NOFOLLOW makes the open fail if target is a symbolic link, so data is not written through it
  // to another place. The mode applies only when the file is created, and the umask narrows it.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(SysError("open " + target, errno));
  char buf[65536];
  uint64_t written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return Fail(archive_error_string(a) ? archive_error_string(a) : "archive read error");
    }
    written += uint64_t(n);
    // Checked before the write, so the file itself never grows past the limit; an entry of exactly
    // the limit is accepted. A partial file is left behind on failure, and update's cleanup of the
    // work directory removes it.
    if (written > kMaxUnpackedSize) {
      ::close(fd);
      return Failf("{} unpacks to more than {} bytes", fs::path(target).filename().string(), kMaxUnpackedSize);
    }
    if (auto r = writeAll(fd, buf, size_t(n), target); !r) {
      ::close(fd);
      return r;
    }
  }
  // The file system may report a delayed write error only at close, so success depends on this
  // result.
  if (::close(fd) != 0) return Fail(SysError("close " + target, errno));
  return {};
}

// Extracts only the first entry and ignores the rest, so the executable has to come first in the
// archive.
Result<void> unzip(const std::string& pkg, const std::string& dir, unsigned mode) {
  struct archive* a = archive_read_new();
  // Frees the archive handle on every return path below.
  struct Free {
    struct archive* a;
    ~Free() { archive_read_free(a); }
  } f{a};
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, pkg.c_str(), 65536) != ARCHIVE_OK) {
    return Fail(archive_error_string(a) ? archive_error_string(a) : "open error");
  }
  struct archive_entry* e;
  int r = archive_read_next_header(a, &e);
  if (r == ARCHIVE_EOF) return Fail("no files in the zip archive");
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    return Fail(archive_error_string(a) ? archive_error_string(a) : "read error");
  }
  // Only the last path component is kept, so an entry "x/y/tool" is written as dir/tool and cannot
  // land outside dir. A name ending in "/" leaves an empty string, which is refused below together
  // with "." and "..".
  std::string name = fs::path(archive_entry_pathname(e) ? archive_entry_pathname(e) : "").filename();
  if (archive_entry_filetype(e) == AE_IFDIR || name.empty() || name == "." || name == "..") {
    return Fail("the target file is a directory");
  }
  return extractData(a, dir + "/" + name, mode);
}

// The file name stored in a gzip header (FNAME), if any.
std::optional<std::string> gzipName(const std::string& pkg) {
  std::ifstream in(pkg, std::ios::binary);
  unsigned char h[10];
  if (!in.read(reinterpret_cast<char*>(h), 10) || h[0] != 0x1f || h[1] != 0x8b) return std::nullopt;
  const int flags = h[3];
  // The optional extra field sits before the name, so it has to be skipped by its little-endian
  // length: bytes 06 00 skip 6 bytes.
  if (flags & 4) {
    unsigned char x[2];
    if (!in.read(reinterpret_cast<char*>(x), 2)) return std::nullopt;
    in.ignore(x[0] | (x[1] << 8));
  }
  if (!(flags & 8)) return std::nullopt;
  std::string name;
  char c;
  while (in.get(c) && c != '\0' && name.size() < 4096) name += c;
  return name;
}

// The output name is the one in the gzip header, cut to its last component, or else the package's
// own name without ".gz". The header is read separately because the raw format hands over the
// stream as a single unnamed body.
Result<void> gunzip(const std::string& pkg, const std::string& dir, unsigned mode) {
  std::string name;
  if (auto n = gzipName(pkg); n && !n->empty()) name = fs::path(*n).filename();
  if (name.empty() || name == "." || name == "..") {
    name = fs::path(pkg).filename();
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
  }
  struct archive* a = archive_read_new();
  struct Free {
    struct archive* a;
    ~Free() { archive_read_free(a); }
  } f{a};
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  if (archive_read_open_filename(a, pkg.c_str(), 65536) != ARCHIVE_OK) {
    return Fail(archive_error_string(a) ? archive_error_string(a) : "open error");
  }
  struct archive_entry* e;
  if (archive_read_next_header(a, &e) != ARCHIVE_OK) {
    return Fail(archive_error_string(a) ? archive_error_string(a) : "invalid gzip stream");
  }
  // The raw format accepts any bytes, so a file that is not gzip would otherwise be copied out
  // unchanged as if it had been unpacked.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return Fail("gzip: invalid header");
  return extractData(a, dir + "/" + name, mode);
}

// Copies the contents and the permission bits, the latter subject to the umask when the file is
// created. On failure a partial target may remain, which the caller has to remove.
Result<void> copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(SysError("open " + from, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(in);
    return Fail(SysError("stat " + from, e));
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  // Opening an executable that is running for writing fails on Linux. Unlinking removes only the
  // name, so the second open creates a new file while the running process keeps the old one.
  if (out < 0) {
    ::unlink(to.c_str());
    out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  }
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(SysError("open " + to, e));
  }
  char buf[65536];
  Result<void> r;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = Fail(SysError("read " + from, errno));
      break;
    }
    if (n == 0) break;
    if (r = writeAll(out, buf, size_t(n), to); !r) break;
  }
  ::close(in);
  // A close error is reported only if the copy had succeeded until then, so the first cause is not
  // hidden.
  if (::close(out) != 0 && r) r = Fail(SysError("close " + to, errno));
  if (r) log::Infoln("updater: copy: {} to {}", from, to);
  return r;
}

}  // namespace

// An explicit "release" or "alpha", in any letter case, decides alone. Any other text, the empty
// string included, follows the running version: "alpha-12" stays on Prerelease, "1.2.0" on
// Release.
Channel PickChannel(std::string_view channel, std::string_view engineVersion) {
  const std::string c = AsciiLower(channel);
  if (c == "release") return Channel::Release;
  if (c == "alpha") return Channel::Prerelease;
  return engineVersion.starts_with("alpha") ? Channel::Prerelease : Channel::Release;
}

// The lock is held for the whole run, since two runs at once would share the work and backup
// directories. update expects it to be held already.
Result<void> CoreUpdater::Update(const std::string& exe, std::string_view channel, bool force) {
  std::lock_guard lk(mu_);
  return update(exe, channel, force);
}

Result<void> CoreUpdater::update(const std::string& exe, std::string_view channel, bool force) {
  struct stat exeSt {};
  if (::stat(exe.c_str(), &exeSt) != 0) {
    return Fail(Errorf("check currentExePath {:?}: %w", SysError("stat " + exe, errno), exe));
  }
  const bool pre = PickChannel(channel, s_.Version) == Channel::Prerelease;
  // File names are appended to the folder directly, so the configured value has to end with "/".
  const std::string folder = pre ? s_.PrereleaseFolder : s_.ReleaseFolder;

  auto roots = resource::SystemTrustPool(s_.ExtraTrustFile);
  if (!roots) return Fail(Errorf("get latest version: %w", roots.error()));
  auto body = fetchBody(folder + "version.txt", std::chrono::seconds(5), 4096, *roots);
  if (!body) return Fail(Errorf("get latest version: %w", body.error()));
  std::string latest = *body;
  while (!latest.empty() && latest.back() == '\n') latest.pop_back();
  // Drops the trailing newlines and then one carriage return, so "1.2.0\r\n" becomes "1.2.0".
  // Whitespace left after that fails the check below.
  if (!latest.empty() && latest.back() == '\r') latest.pop_back();
  if (!validVersion(latest)) {
    return Fail(Errorf("get latest version: %w", Error::New("invalid version text")));
  }
  log::Infoln("current version {}, latest version {}", s_.Version, latest);
  // The test is for equality, not order: a published version that differs is installed even if its
  // number is lower. With force the same version is installed again.
  if (latest == s_.Version && !force) {
    return Failf("update error: already using latest version {}", s_.Version);
  }

  // Running the steps in a lambda lets each one return early while the outcome is still logged in
  // one place.
  Result<void> result = [&]() -> Result<void> {
    const std::string base = fmt::format("orvane-{}-{}-{}", s_.System, s_.Arch, s_.Level);
    const std::string pkgName = base + "-" + latest + s_.PackageExt;
    // The name has no version in it, unlike the package's. The unpacked file must be called
    // exactly this, because the copy step looks for it in the work directory.
    const std::string exeName = base + s_.ExeSuffix;
    const std::string url = folder + pkgName;
    log::Infoln("updater: updating using url: {}", url);
    log::Infoln("updateExeName: {}", exeName);
    const std::string exeDir = fs::path(exe).parent_path().string();
    const std::string workDir = exeDir + "/ulvi-update";
    const std::string backupDir = exeDir + "/ulvi-backup";
    const std::string pkgPath = workDir + "/" + pkgName;
    // Removes the work directory on every way out of the lambda. The error_code overload keeps
    // remove_all from throwing file system errors inside a destructor.
    struct RemoveWork {
      std::string dir;
      bool armed = false;
      ~RemoveWork() {
        if (!armed) return;
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } removeWork{workDir};

    // Download.
    auto pkg = fetchBody(url, std::chrono::seconds(90), kMaxPackageSize + 1, *roots);
    if (!pkg) return Fail(Errorf("downloading: %w", Errorf("http request failed: %w", pkg.error())));
    log::Debugln("updateDir {}", workDir);
    // Armed before mkdir on purpose of order: a directory left from an interrupted run makes mkdir
    // fail, and that failing run then deletes it, so a later one can proceed. A failed download
    // returns earlier and deletes nothing.
    removeWork.armed = true;
    if (::mkdir(workDir.c_str(), 0755) != 0) {
      return Fail(Errorf("downloading: %w", Errorf("mkdir error: %w", SysError("mkdir " + workDir, errno))));
    }
    log::Debugln("updater: saving package to file {}", pkgPath);
    log::Debugln("updater: reading http body");
    // The limit itself is already too much: if it were 100, a body of 99 bytes would pass and one
    // of 100 would be refused.
    if (pkg->size() >= kMaxPackageSize) {
      return Fail(Errorf("downloading: %w",
                         Error::New(fmt::format("attempted to read more than {} bytes", kMaxPackageSize))));
    }
    // The package is used only when it carries the digest published beside it.
    auto digests = fetchBody(folder + s_.DigestFile, std::chrono::seconds(30), 1 << 20, *roots);
    if (!digests) return Fail(Errorf("verifying: %w", Errorf("fetch digest: %w", digests.error())));
    auto want = findDigest(*digests, pkgName);
    if (!want) return Fail(Errorf("verifying: %w", Error::New("no digest published for " + pkgName)));
    if (*want != sha256Hex(*pkg)) {
      return Fail(Errorf("verifying: %w", Error::New("SHA-256 digest mismatch for " + pkgName)));
    }
    {
      int fd = ::open(pkgPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
      if (fd < 0) return Fail(Errorf("downloading: %w", SysError("open " + pkgPath, errno)));
      auto w = writeAll(fd, pkg->data(), pkg->size(), pkgPath);
      ::close(fd);
      if (!w) return Fail(Errorf("downloading: %w", w.error()));
    }
    log::Debugln("updater: downloaded package to file {}", pkgPath);

    // Unpack.
    log::Infoln("updater: unpacking package");
    // Only the nine permission bits are carried over, so set-user-ID and similar bits are dropped.
    // They reach the new executable through the unpacked file, whose mode copyFile reads.
    const unsigned mode = exeSt.st_mode & 0777;
    if (pkgName.ends_with(".zip")) {
      if (auto r = unzip(pkgPath, workDir, mode); !r) {
        return Fail(Errorf("unpacking: %w", Errorf(".zip unpack failed: %w", r.error())));
      }
    } else if (pkgName.ends_with(".gz")) {
      if (auto r = gunzip(pkgPath, workDir, mode); !r) {
        return Fail(Errorf("unpacking: %w", Errorf(".gz unpack failed: %w", r.error())));
      }
    } else {
      return Fail(Errorf("unpacking: %w", Error::New("unknown package extension")));
    }

    // Back up.
    const std::string backupPath = backupDir + "/" + fs::path(exe).filename().string();
    log::Infoln("updater: backing up current ExecFile:{} to {}", exe, backupPath);
    ::mkdir(backupDir.c_str(), 0755);
    // A rename leaves a running process on its old file and frees the path for a new one. From
    // here until the copy ends, exe is missing or incomplete, so every failure after this point
    // has to put the backup back.
    if (::rename(exe.c_str(), backupPath.c_str()) != 0) {
      return Fail(Errorf("backuping: %w", SysError("rename " + exe, errno)));
    }

    // Replace; on failure the backed-up executable goes back in place.
    if (auto r = copyFile(workDir + "/" + exeName, exe); !r) {
      ::unlink(exe.c_str());
      // If restoring fails too, that is only logged, and the caller still gets the copy error that
      // started it. The old executable then remains at backupPath.
      if (::rename(backupPath.c_str(), exe.c_str()) != 0) {
        log::Errorln("updater: restoring {} failed: {}", exe, std::strerror(errno));
      }
      return Fail(Errorf("replacing: %w", r.error()));
    }
    return {};
  }();
  // The work directory has been removed by now, as the lambda's locals are gone; after a success
  // the backup stays on disk.
  if (result) {
    log::Infoln("updater: finished");
  } else {
    log::Errorln("updater: failed: {}", result.error().message());
  }
  return result;
}

}  // namespace lunvo::component::updater

/*
 * Replaces a web UI folder with the content of a downloaded zip or tar.gz. The public download
 * entry points take the updater's mutex and call download(), which fetches the archive into
 * memory, has Extract unpack it into a scratch folder under the home directory, empties the UI
 * folder and hands both to MoveDir. The UI folder is touched only after extraction has succeeded,
 * so a bad download or archive leaves the old UI in place. Extract judges each entry name as text
 * first, then creates it through the beneath-the-base helpers, which also catch links already on
 * disk.
 */
#include "component/updater/ui.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "component/geodata/fetch.h"
#include "constant/path.h"
#include "constant/safe_file.h"
#include "log/log.h"

namespace lunvo::component::updater {

namespace fs = std::filesystem;

namespace {

// A relative path that stays beneath its base: not absolute, no ".." that climbs out.
bool isLocal(std::string_view name) {
  // An empty name is refused too, which covers an entry whose pathname could not be read.
  if (name.empty() || name.front() == '/') return false;
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // Depth is checked at each step, not at the end: "a/../b" goes 1, 0, 1 and passes, while
      // "a/../../x" goes 1, 0, -1 and is refused even though a later folder could bring it back
      // up.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// An entry whose place under dest leads out of it through a link already there.
Error outside(const std::string& dest, const std::string& name) {
  return Error::New("invalid file path: " + (fs::path(dest) / name).string());
}

// Opens the entry name beneath dest for writing, making its folders: neither the folders nor
// the file are reached through a link that leaves dest, and a link in the last element is not
// written through.
Result<constant::FileDescriptor> createBeneath(const std::string& dest, const std::string& name, unsigned mode) {
  const std::string parent = fs::path(name).parent_path().string();
  if (auto dir = constant::MakeDirBeneath(dest, parent, 0755); !dir) {
    // The helpers report a path that leaves dest as EXDEV; it is turned into the same text a
    // climbing name gets, and other errors pass through unchanged.
    if (dir.error().HasCode(std::errc::cross_device_link)) return Fail(outside(dest, name));
    return Fail(dir.error());
  }
  // O_NOFOLLOW makes a link in the last element fail the open with a different error, so that case
  // keeps its own message. The mask drops setuid, setgid and sticky bits. With O_TRUNC, a later
  // entry of the same name replaces the earlier one.
  auto fd = constant::OpenBeneath(dest, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode & 0777);
  if (!fd && fd.error().HasCode(std::errc::cross_device_link)) return Fail(outside(dest, name));
  return fd;
}

// Writes the current entry beneath dest; total is what the archive has unpacked so far. Blocks
// come with their offset (a sparse entry skips ahead), so an entry is measured by its extent,
// and both caps are checked before a block is written.
Result<void> writeFile(struct archive* a, const std::string& dest, const std::string& name, unsigned mode,
                       uint64_t& total) {
  const fs::path target = fs::path(dest) / name;
  auto file = createBeneath(dest, name, mode);
  if (!file) return Fail(file.error());
  // From here the descriptor is closed by hand, so each return below has to close it first.
  int fd = file->release();
  const void* buf;
  size_t size;
  la_int64_t off;
  uint64_t extent = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &off);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      ::close(fd);
      return Fail(archive_error_string(a) ? archive_error_string(a) : "archive read error");
    }
    // A negative offset becomes the largest value and so fails the entry cap instead of wrapping
    // round.
    const uint64_t end = off < 0 ? UINT64_MAX : uint64_t(off) + size;
    if (end > kMaxUIEntryBytes) {
      ::close(fd);
      return Failf("archive entry {} unpacks to more than {} bytes", name, kMaxUIEntryBytes);
    }
    // Only growth of the extent counts. A 4096-byte block at offset 0 and another at 1048576 give
    // an extent of 1052672, and total rises by that much although 8192 bytes are written.
    if (end > extent) {
      total += end - extent;
      extent = end;
    }
    if (total > kMaxUITotalBytes) {
      ::close(fd);
      return Failf("archive unpacks to more than {} bytes", kMaxUITotalBytes);
    }
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < size) {
      // Writing at the block's own offset leaves skipped ranges as holes that read as zeros. A
      // short write continues from where it stopped.
      ssize_t n = ::pwrite(fd, p + done, size - done, off_t(off) + off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // errno is saved first because close may overwrite it.
        int e = errno;
        ::close(fd);
        return Fail(SysError("write " + target.string(), e));
      }
      done += size_t(n);
    }
  }
  // close can report a write error that was delayed, so its result decides whether the entry
  // succeeded.
  if (::close(fd) != 0) return Fail(SysError("close " + target.string(), errno));
  return {};
}

}  // namespace

std::string CompressionTypeText(CompressionType t) {
  switch (t) {
    case CompressionType::Zip: return "zip";
    case CompressionType::TarGz: return "tar.gz";
    default: return "unknown";
  }
}

CompressionType DetectCompressionType(std::string_view d) {
  if (d.size() < 4) return CompressionType::Unknown;
  if (d[0] == 'P' && d[1] == 'K' && d[2] == 3 && d[3] == 4) return CompressionType::Zip;
  // The casts matter where char is signed: 0x8b would otherwise compare as a negative number. Only
  // the gzip layer is recognised here; whether a tar lies inside shows when Extract reads the
  // first header.
  if (uint8_t(d[0]) == 0x1f && uint8_t(d[1]) == 0x8b) return CompressionType::TarGz;
  return CompressionType::Unknown;
}

Result<void> Extract(std::string_view data, const std::string& dest) {
  auto type = DetectCompressionType(data);
  log::Debugln("compression Type: {}", CompressionTypeText(type));
  if (type == CompressionType::Unknown) return Fail("unknown or unsupported file type");
  struct archive* a = archive_read_new();
  // Frees the reader on every return path. Entries already unpacked stay in dest after a failure,
  // so the caller discards the folder.
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (type == CompressionType::Zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(archive_error_string(a) ? archive_error_string(a) : "archive open error");
  }
  struct archive_entry* e;
  uint64_t total = 0;
  for (;;) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still comes with a usable header, so the entry is processed.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Fail(archive_error_string(a) ? archive_error_string(a) : "archive read error");
    }
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    if (!isLocal(name)) return Failf("invalid file path: {}", (fs::path(dest) / name).string());
    const auto ftype = archive_entry_filetype(e);
    const unsigned mode = unsigned(archive_entry_perm(e)) & 0777;
    if (ftype == AE_IFDIR) {
      auto dir = constant::MakeDirBeneath(dest, name, 0755);
      if (!dir && dir.error().HasCode(std::errc::cross_device_link)) return Fail(outside(dest, name));
      // Any other failure shows when a file is written into it.
      if (type == CompressionType::TarGz && dir) {
        // The mode is set through a descriptor opened without following a final link, so it lands
        // on the folder itself. If the open fails, the folder keeps the mode it has.
        if (auto rd = constant::OpenBeneath(dest, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) ::fchmod(rd->get(), mode);
      }
    } else if (ftype == AE_IFREG) {
      if (auto w = writeFile(a, dest, name, mode, total); !w) return Fail(w.error());
    }
    // Links and every other kind of entry are skipped.
  }
  return {};
}

Result<void> MoveDir(const std::string& srcIn, const std::string& dst) {
  fs::path src = srcIn;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Entries are collected before anything is renamed, so the moves do not disturb the listing.
  for (auto& d : fs::directory_iterator(src, ec)) entries.push_back(d);
  if (ec) return Fail(SysError("open " + src.string(), ec.value()));
  // Only one level is unwrapped: "dist/index.html" arrives as "index.html", but a lone folder
  // inside dist is moved as a folder. A lone link to a folder does not count as a root.
  if (entries.size() == 1 && entries[0].is_directory() && !entries[0].is_symlink()) {
    src = entries[0].path();
    log::Debugln("match the singleRoot: {}", src.string());
    entries.clear();
    for (auto& d : fs::directory_iterator(src, ec)) entries.push_back(d);
    if (ec) return Fail(SysError("open " + src.string(), ec.value()));
  }
  for (const auto& d : entries) {
    fs::path target = fs::path(dst) / d.path().filename();
    if (::rename(d.path().c_str(), target.c_str()) == 0) continue;
    int e = errno;
    // EXDEV means src and dst are on different filesystems, where rename cannot work; the entry is
    // copied and its source deleted instead.
    if (e != EXDEV) return Fail(SysError("rename " + target.string(), e));
    fs::copy(d.path(), target,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    // Removal has its own error code so that the copy's result survives for the check below.
    std::error_code rm;
    fs::remove_all(d.path(), rm);
    if (ec) return Fail(SysError("copy " + target.string(), ec.value()));
  }
  return {};
}

// Either folder argument turns automatic download on; a URL alone does not. With home H, ("", url,
// "board") gives H/ui/board and ("panel", "", "") gives H/panel.
UIUpdater::UIUpdater(std::string externalUI, std::string externalUIURL, std::string externalUIName) {
  if (!externalUI.empty()) {
    autoDownload_ = true;
    path_ = constant::Path().Resolve(externalUI);
  } else {
    path_ = constant::Path().HomeDir() + "/ui";
  }
  if (!externalUIName.empty()) {
    autoDownload_ = true;
    path_ += "/" + externalUIName;
  }
  if (!externalUIURL.empty()) url_ = std::move(externalUIURL);
}

std::shared_ptr<UIUpdater> NewUiUpdater(std::string externalUI, std::string externalUIURL,
                                        std::string externalUIName) {
  return std::make_shared<UIUpdater>(std::move(externalUI), std::move(externalUIURL),
                                     std::move(externalUIName));
}

void UIUpdater::AutoDownloadUI() {
  std::lock_guard lk(mu_);
  if (!autoDownload_) return;
  std::error_code ec;
  // An existing but empty folder still gets a download.
  if (fs::is_directory(path_, ec) && !fs::is_empty(path_, ec)) {
    log::Infoln("UI already exists, skip downloading");
    return;
  }
  log::Infoln("External UI downloading ...");
  // This calls download(), not DownloadUI(), because the mutex is already held and is not
  // recursive. A failure is only logged.
  if (auto r = download(); !r) log::Errorln("Error downloading UI: {}", r.error().message());
}

Result<void> UIUpdater::DownloadUI() {
  std::lock_guard lk(mu_);
  return download();
}

// Call with mu_ held: the scratch folder has a fixed name that two overlapping runs would share.
Result<void> UIUpdater::download() {
  auto data = geodata::FetchBody(url_, std::chrono::seconds(90));
  if (!data) return Fail(Errorf("can't download file: %w", data.error()));
  const std::string tmp = constant::JoinPath({constant::Path().HomeDir(), "downloadUI.tmp"});
  std::error_code ec;
  // Leftovers of an interrupted run would mix with the new files and could hide a single root
  // folder from MoveDir.
  fs::remove_all(tmp, ec);
  struct Cleanup {
    std::string p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{tmp};
  log::Debugln("extractedFolder: {}", tmp);
  fs::create_directories(tmp, ec);
  if (auto r = Extract(*data, tmp); !r) {
    return Fail(Errorf("can't extract compressed file: %w", r.error()));
  }
  log::Debugln("cleanupFolder: {}", path_);
  if (!fs::exists(path_, ec)) log::Infoln("dir {} does not exist, creating", path_);
  // The folder as it resolves now, under the safe-path rule (its text was checked with the
  // profile, but a link on its way may lead out); the cleanup and the move go through the
  // opened folder, so a link swapped in afterwards cannot send them elsewhere.
  auto dir = constant::OpenSafeDir(constant::Path(), path_, true);
  if (!dir) return Fail(dir.error());
  // This path leads to the folder behind the open descriptor, so dir must stay open until MoveDir
  // has returned.
  const std::string opened = "/proc/self/fd/" + std::to_string(dir->get());
  for (auto& d : fs::directory_iterator(opened, ec)) {
    std::error_code rm;
    // Errors name the configured path, since the /proc path would tell the user nothing.
    const std::string shown = (fs::path(path_) / d.path().filename()).string();
    fs::remove_all(d.path(), rm);  // a link is removed, never followed
    if (rm) return Fail(Errorf("cleanup exist file error: %w", SysError("remove " + shown, rm.value())));
  }
  if (ec) return Fail(Errorf("cleanup exist file error: %w", SysError("open " + path_, ec.value())));
  log::Debugln("moveFolder from {} to {}", tmp, path_);
  if (auto r = MoveDir(tmp, opened); !r) return Fail(Errorf("move UI folder failed: %w", r.error()));
  return {};
}

}  // namespace lunvo::component::updater

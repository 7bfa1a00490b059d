#pragma once
// The external web UI: its archive (zip or tar.gz) is downloaded, unpacked into a temporary
// folder and moved into the UI folder, which is emptied first. Archive entries that would land
// outside the destination are refused, also when a link already in it leads out; the UI folder
// itself is opened under the safe-path rule, so a link on its way that leaves the home directory
// and SAFE_PATHS is refused before anything in it is removed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/error.h"

namespace lunvo::component::updater {

enum class CompressionType { Unknown = 0, Zip = 1, TarGz = 2 };
std::string CompressionTypeText(CompressionType t);
CompressionType DetectCompressionType(std::string_view data);

// What an archive may unpack to: a web UI is a few MiB, while a zip or gzip stream of a few
// hundred KiB can unpack to gigabytes. Extract stops before writing past either cap.
inline constexpr uint64_t kMaxUIEntryBytes = uint64_t(256) << 20;  // one file
inline constexpr uint64_t kMaxUITotalBytes = uint64_t(512) << 20;  // all files together

// Unpacks an archive held in memory into dest; "invalid file path: %s" for an entry that is
// not a local path beneath dest, "unknown or unsupported file type" for other content,
// "archive entry %s unpacks to more than 268435456 bytes" and "archive unpacks to more than
// 536870912 bytes" past the caps.
Result<void> Extract(std::string_view data, const std::string& dest);

// Moves the content of src into dst; a src holding exactly one folder moves that folder's
// content instead.
Result<void> MoveDir(const std::string& src, const std::string& dst);

class UIUpdater {
public:
  UIUpdater(std::string externalUI, std::string externalUIURL, std::string externalUIName);
  void AutoDownloadUI();
  Result<void> DownloadUI();
  const std::string& Path() const { return path_; }
  const std::string& URL() const { return url_; }
  bool AutoDownload() const { return autoDownload_; }

private:
  Result<void> download();
  std::string url_;
  std::string path_;
  bool autoDownload_ = false;
  std::mutex mu_;
};

// The process's UI updater for a configuration's external-ui, external-ui-url and
// external-ui-name.
std::shared_ptr<UIUpdater> NewUiUpdater(std::string externalUI, std::string externalUIURL,
                                        std::string externalUIName);

}  // namespace lunvo::component::updater

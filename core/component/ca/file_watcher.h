#pragma once
// Follows changes of a few files (certificates, keys) so they can be reloaded without a restart.
// The folders holding the files are watched (editors and deploy tools replace files by renaming
// over them, which a watch on the file itself would miss), and one report is made once the
// changes have settled.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/base/error.h"

namespace lunvo::component::ca {

class FileWatcher {
public:
  struct Options {
    Runtime* runtime = nullptr;  // null: the process runtime
    Duration settle = std::chrono::milliseconds(100);
  };

  // Calls on_change on the runtime's blocking pool, one call at a time, when any of the files
  // was written, created, replaced or removed and nothing more happened for `settle`.
  [[nodiscard]] static Result<std::unique_ptr<FileWatcher>> Start(const std::vector<std::string>& files,
                                                                  std::function<void()> on_change,
                                                                  Options options);
  static Result<std::unique_ptr<FileWatcher>> Start(const std::vector<std::string>& files,
                                                    std::function<void()> on_change) {
    return Start(files, std::move(on_change), Options{});
  }

  // Stops watching. A report already under way may still finish, so on_change must not rely on
  // the owner being alive (capture a weak reference).
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  struct Impl;

private:
  explicit FileWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace lunvo::component::ca

/*
 * The constructor creates a uniquely named directory under the system's temporary path and the
 * destructor deletes the whole tree; copying is disabled so that two objects cannot own and delete
 * the same folder.
 */
#pragma once
// A private temporary folder for cache-file tests, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace lunvo::component::cachefile::testing {

class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lunvo-cachefile-XXXXXX").string();
    // mkdtemp fills in the X's in place. If it fails, path_ stays empty and the destructor removes
    // nothing.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

}  // namespace lunvo::component::cachefile::testing

#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lunvo::helper::testing {

// A fresh folder under /tmp, readable by everyone (a client run as another user must reach
// what it holds), removed with its content at the end. Test cores started from it are killed.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

void CopyExecutable(const std::filesystem::path& from, const std::filesystem::path& to);
void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);

// The "key=value" lines of a test core's record.
using Record = std::map<std::string, std::string>;
Record ReadRecord(const std::filesystem::path& path);

// Process ids of the test cores started from `dir`, in no particular order.
std::vector<pid_t> StartedCores(const std::filesystem::path& dir);
// True while `pid` exists and is not a zombie.
bool Running(pid_t pid);
// Polls `ready` every 10 ms until it holds or `limit` has passed.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace lunvo::helper::testing

#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lunvo::helper::testing {

// A fresh folder, readable by everyone (a client run as another user must reach what it
// holds), removed with its content at the end. Test cores started from it are killed. As root
// it lies under /run/lunvo-helper-tests, where every folder up to "/" is root's alone (the
// helper runs a core only from such a place; /tmp is writable by all); otherwise under /tmp.
// Its "records" folder is writable by all: the test cores, which run as an unprivileged user,
// write there.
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

// Where the test cores started from `dir` leave their records.
std::filesystem::path Records(const std::filesystem::path& dir);

void CopyExecutable(const std::filesystem::path& from, const std::filesystem::path& to);
void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);

// The "key=value" lines of a test core's record.
using Record = std::map<std::string, std::string>;
Record ReadRecord(const std::filesystem::path& path);

// The "Name:\tvalue" lines of /proc/<pid>/status, the value's white space around it removed.
Record ProcStatus(pid_t pid);

// Process ids of the test cores started from `dir`, in no particular order.
std::vector<pid_t> StartedCores(const std::filesystem::path& dir);
// True while `pid` exists and is not a zombie.
bool Running(pid_t pid);
// Polls `ready` every 10 ms until it holds or `limit` has passed.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace lunvo::helper::testing

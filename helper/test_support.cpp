/*
 * Gives the tests a scratch folder, small file helpers and ways to watch processes. Test cores
 * report through files in the folder's records subfolder: ReadRecord parses one, StartedCores
 * takes process ids from the file names, and the TempDir destructor uses those ids to kill the
 * cores before it deletes the folder. WaitFor bridges the time until an expected file or state
 * appears.
 */
#include "test_support.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lunvo::helper::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string base = "/tmp";
  if (::geteuid() == 0) {
    base = "/run/lunvo-helper-tests";
    ::mkdir(base.c_str(), 0755);
  }
  std::string tmpl = base + "/lunvo-helper-XXXXXX";
  // mkdtemp replaces the X's in place, so `tmpl` then holds the real name. It creates the folder
  // with mode 0700, hence the chmod that follows.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
  // The umask can take bits away from mkdir's mode, so chmod sets them again.
  const auto records = Records(path_);
  ::mkdir(records.c_str(), 0777);
  ::chmod(records.c_str(), 0777);
}

fs::path Records(const fs::path& dir) { return dir / "records"; }

TempDir::~TempDir() {
  // Must come before remove_all, since the ids are read from file names inside the folder.
  for (const pid_t pid : StartedCores(path_)) {
    ::kill(pid, SIGKILL);
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void CopyExecutable(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Record ReadRecord(const fs::path& path) {
  Record out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

Record ProcStatus(pid_t pid) {
  Record out;
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto from = line.find_first_not_of(" \t", colon + 1);
    const auto to = line.find_last_not_of(" \t");
    out[line.substr(0, colon)] = from == std::string::npos ? "" : line.substr(from, to - from + 1);
  }
  return out;
}

std::vector<pid_t> StartedCores(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  // With `ec` passed, a missing records folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(Records(dir), ec)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("started-", 0) == 0) {
      out.push_back(static_cast<pid_t>(std::stol(name.substr(8))));
    }
  }
  return out;
}

bool Running(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold a ')', so the last one counts: in "12 (a) b) S" the state
  // letter stands two places after it. For a process that is gone the text is empty and the result
  // false.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Tested before the deadline, so `ready` runs at least once even with a limit of 0.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace lunvo::helper::testing

// A stand-in for LunvoCore in the helper's tests. Copied into a test's folder (as "LunvoCore"),
// it behaves as the files of that folder say and leaves records in its "records" folder (it
// runs as an unprivileged user, who may write only there):
//   core-stderr   bytes written to standard error at start
//   core-flags    words: "ignore-term" (SIGTERM is ignored), "exit" (ends after writing)
//   started-<pid> written at start: the argument count and argument, the open descriptors,
//                 the blocked-signal mask, the other test cores of the folder still alive, and
//                 the HOME, USER and LUNVO_CONTROL_PEER_UID of its environment
//   ended-<pid>   written when SIGTERM ends it
//   usr1-<pid>    on SIGUSR1 it writes a line to standard error and records "ok" or the errno
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

char g_ended[4096];
char g_usr1[4096];

void writeFile(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, text, std::strlen(text));
    (void)ignored;
    ::close(fd);
  }
}

void onTerm(int) {
  writeFile(g_ended, "term\n");
  ::_exit(0);
}

void onUsr1(int) {
  static const char kLine[] = "late line\n";
  const ssize_t n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  char text[64];
  if (n < 0) {
    std::snprintf(text, sizeof text, "errno %d\n", errno);
  } else {
    std::snprintf(text, sizeof text, "ok\n");
  }
  writeFile(g_usr1, text);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string openDescriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    if (!out.empty()) out += ',';
    out += e->d_name;
  }
  ::closedir(d);
  return out;
}

std::string blockedSignals() {
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", 7));
    }
  }
  return "?";
}

bool running(const std::string& pid) {
  const std::string stat = readFile("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string othersAlive(const std::string& dir) {
  std::string out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "?";
  const std::string self = std::to_string(::getpid());
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("started-", 0) != 0) continue;
    const std::string pid = name.substr(8);
    if (pid == self || !running(pid)) continue;
    if (!out.empty()) out += ',';
    out += pid;
  }
  ::closedir(d);
  return out;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "(unset)";
}

}  // namespace

int main(int argc, char** argv) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 3;
  exe[n] = '\0';
  std::string dir(exe);
  dir.resize(dir.rfind('/'));
  const std::string pid = std::to_string(::getpid());
  const std::string records = dir + "/records";
  std::snprintf(g_ended, sizeof g_ended, "%s/ended-%s", records.c_str(), pid.c_str());
  std::snprintf(g_usr1, sizeof g_usr1, "%s/usr1-%s", records.c_str(), pid.c_str());

  const std::string flags = readFile(dir + "/core-flags");
  struct sigaction sa {};
  sa.sa_handler = flags.find("ignore-term") != std::string::npos ? SIG_IGN : onTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onUsr1;
  ::sigaction(SIGUSR1, &sa, nullptr);

  std::ostringstream record;
  record << "argc=" << argc << "\n"
         << "arg=" << (argc > 1 ? argv[1] : "") << "\n"
         << "fds=" << openDescriptors() << "\n"
         << "sigblk=" << blockedSignals() << "\n"
         << "others=" << othersAlive(records) << "\n"
         << "home=" << environment("HOME") << "\n"
         << "user=" << environment("USER") << "\n"
         << "peer_uid=" << environment("LUNVO_CONTROL_PEER_UID") << "\n";
  const std::string tmp = records + "/.record-" + pid;
  writeFile(tmp.c_str(), record.str().c_str());
  ::rename(tmp.c_str(), (records + "/started-" + pid).c_str());

  const std::string err = readFile(dir + "/core-stderr");
  for (std::size_t off = 0; off < err.size();) {
    const ssize_t w = ::write(STDERR_FILENO, err.data() + off, err.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  if (flags.find("exit") != std::string::npos) {
    return 0;
  }
  for (;;) {
    ::pause();
  }
}

#pragma once
// What the LunvoCore benchmarks share: the application's end of the command channel (blocking,
// one call at a time; push lines are skipped) and the figures read from /proc.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lunvo::bench {

using Json = nlohmann::ordered_json;

// The application's end of the command channel, blocking.
class Channel {
public:
  explicit Channel(const std::string& coreBin) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      const std::string port = std::to_string(ntohs(sa.sin_port));
      ::execl(coreBin.c_str(), coreBin.c_str(), port.c_str(), nullptr);
      ::_exit(127);
    }
    conn_ = ::accept(listen_, nullptr, nullptr);
  }
  pid_t Pid() const { return pid_; }
  ~Channel() {
    ::close(conn_);
    ::close(listen_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The reply's whole line, unparsed; empty when the channel broke.
  std::string CallRaw(const std::string& method, const Json& data = nullptr) {
    const std::string id = fmt::format("{}#{}", method, ++next_);
    Json a{{"id", id}, {"method", method}};
    if (!data.is_null()) a["data"] = data;
    const std::string line = a.dump() + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = ::send(conn_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return {};
      sent += static_cast<size_t>(n);
    }
    while (true) {
      auto nl = buf_.find('\n');
      if (nl == std::string::npos) {
        char tmp[65536];
        ssize_t n = ::recv(conn_, tmp, sizeof tmp, 0);
        if (n <= 0) return {};
        buf_.append(tmp, static_cast<size_t>(n));
        continue;
      }
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      // Replies carry their request's id; anything else is a push.
      if (line.find(fmt::format("\"id\":\"{}\"", id)) != std::string::npos) return line;
    }
  }
  Json Call(const std::string& method, const Json& data = nullptr) {
    const std::string line = CallRaw(method, data);
    if (line.empty()) return nullptr;
    return Json::parse(line)["data"];
  }

private:
  int listen_ = -1, conn_ = -1;
  pid_t pid_ = -1;
  std::string buf_;
  int next_ = 0;
};

// User and system CPU seconds of a process so far.
inline double cpuSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Resident memory of a process in KiB (VmRSS); -1 when it cannot be read.
inline long rssKb(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace lunvo::bench

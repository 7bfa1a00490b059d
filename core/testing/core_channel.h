#pragma once
// What the LunvoCore benchmarks share: the application's end of the command channel (blocking,
// one call at a time, push lines skipped; then, if asked, a thread that reads every line as the
// application does) and the figures read from /proc.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lunvo::bench {

using Json = nlohmann::ordered_json;

struct ChannelOptions {
  std::vector<std::string> prefix;  // runs the core under this command (e.g. taskset -c 0-3)
  bool quietStderr = false;         // the core's log lines go nowhere
};

// The application's end of the command channel, blocking.
class Channel {
public:
  explicit Channel(const std::string& coreBin, const ChannelOptions& options = {}) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string port = std::to_string(ntohs(sa.sin_port));
    std::vector<std::string> argv = options.prefix;
    argv.push_back(coreBin);
    argv.push_back(port);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      if (options.quietStderr) ::dup2(null, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  pid_t Pid() const { return pid_; }
  ~Channel() {
    ::shutdown(conn_, SHUT_RDWR);
    if (drain_.joinable()) drain_.join();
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

  // From now on a thread reads every line (what calls left unread first) and hands each to
  // onLine; no more calls are made.
  void Drain(std::function<void(std::string_view)> onLine) {
    drain_ = std::thread([this, onLine = std::move(onLine)] {
      std::string pending = std::move(buf_);
      char tmp[65536];
      while (true) {
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
          onLine(std::string_view(pending).substr(start, nl - start));
        }
        pending.erase(0, start);
        ssize_t n = ::recv(conn_, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        pending.append(tmp, static_cast<size_t>(n));
      }
    });
  }

private:
  int listen_ = -1, conn_ = -1;
  pid_t pid_ = -1;
  std::string buf_;
  int next_ = 0;
  std::thread drain_;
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

#include "service_fixture.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace lunvo::helper::process_test {

sockaddr_in helperAddress() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kHelperPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Sends raw bytes and reads until the helper closes the connection (or 15 s pass).
std::string exchange(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = helperAddress();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::size_t off = 0; off < request.size();) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Splits one or more answers; each body is as long as its Content-Length says, except for the
// first `heads` answers, which answer HEAD requests and carry no body.
std::vector<HttpReply> parseReplies(std::string raw, std::size_t heads) {
  std::vector<HttpReply> out;
  while (!raw.empty()) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12) break;
    HttpReply r;
    r.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
      const auto eol = raw.find("\r\n", pos);
      const auto line = raw.substr(pos, eol - pos);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = eol + 2;
    }
    const std::size_t len =
        r.has("content-length") && out.size() >= heads ? std::stoul(r.headers["content-length"]) : 0;
    r.body = raw.substr(end + 4, len);
    raw.erase(0, std::min(raw.size(), end + 4 + len));
    out.push_back(std::move(r));
  }
  return out;
}

std::string g_token;

std::string tokenHeader(const std::string& token) {
  std::string header(kTokenHeader);
  header.append(": ").append(token);
  return header;
}

std::string request(const std::string& method, const std::string& target, const std::string& body,
                    const std::vector<std::string>& headers, Auth auth) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (auth.host) req += "Host: " + std::string(kHelperHost) + "\r\n";
  if (auth.token) req += tokenHeader(g_token) + "\r\n";
  req += "Connection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

HttpReply http(const std::string& method, const std::string& target, const std::string& body,
               const std::vector<std::string>& headers, Auth auth) {
  auto replies = parseReplies(exchange(request(method, target, body, headers, auth)));
  return replies.empty() ? HttpReply{} : replies.front();
}

std::string startBody(const fs::path& core, const std::string& arg) {
  return R"({"path":")" + core.string() + R"(","arg":")" + arg + R"("})";
}

// Binds a Unix socket at `path` (owned by this process's user, root); -1 on failure.
int bindUnixSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs `cmd` through the shell and gives its standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// As nobody: a command run with nobody's uid and group (setpriv).
std::string asNobody(const std::string& cmd) {
  return capture("setpriv --reuid=65534 --regid=65534 --clear-groups " + cmd);
}

bool haveSetprivAndSocat() {
  return std::system("command -v setpriv >/dev/null && command -v socat >/dev/null") == 0;
}

// Sends the request in `file` as nobody, through socat, to `port` on the loopback address.
HttpReply sendAsNobody(const fs::path& file, std::uint16_t port) {
  const auto replies =
      parseReplies(asNobody("socat -t 5 -T 15 - TCP:127.0.0.1:" + std::to_string(port) + " < " + file.string()));
  return replies.empty() ? HttpReply{} : replies.front();
}

// A network namespace of this test process (and of the helper it starts) with only the
// loopback interface, so that the fixed port is free and nothing else can reach it.
std::string HelperProcessTest::isolate() {
  if (::geteuid() != 0) {
    return "the helper's process tests need root (a network namespace for its fixed port)";
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace: ") + std::strerror(errno);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  ::close(fd);
  return up ? "" : "cannot bring the loopback interface up";
}


const std::string* HelperProcessTest::skip_reason_ = nullptr;

}  // namespace lunvo::helper::process_test

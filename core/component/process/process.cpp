#include "component/process/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace lunvo::component::process {

std::string_view String(FindProcessMode m) {
  switch (m) {
    case FindProcessMode::Always: return "always";
    case FindProcessMode::Off: return "off";
    default: return "strict";
  }
}

std::string MarshalText(FindProcessMode m) { return std::string(String(m)); }

Result<void> UnmarshalText(FindProcessMode& m, std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "strict") {
    m = FindProcessMode::Strict;
  } else if (lower == "always") {
    m = FindProcessMode::Always;
  } else if (lower == "off") {
    m = FindProcessMode::Off;
  } else {
    return Fail("invalid find process mode");
  }
  return {};
}

const Error& ErrInvalidNetwork() {
  static const Error& e = *new Error(Error::New("invalid network"));
  return e;
}
const Error& ErrNotFound() {
  static const Error& e = *new Error(Error::New("process not found"));
  return e;
}
const Error& ErrPlatformNotSupport() {
  static const Error& e = *new Error(Error::New("not support on this platform"));
  return e;
}

namespace {

// One socket of the kernel's tables: its owner's uid and its inode.
struct SocketRow {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// The wanted local endpoint in the form a table row is compared with.
struct Wanted {
  IpAddr ip;  // unmapped
  uint16_t port;
  bool udp;
};

bool rowMatches(const Wanted& w, const IpAddr& rowIp) {
  IpAddr a = rowIp.Unmap();
  if (a == w.ip) return true;
  // A UDP socket bound to every address carries no specific local address.
  return w.udp && a.IsUnspecified();
}

// ---- netlink sock_diag ----

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Every socket of one family and protocol (TCP: established only). nullopt when netlink is
// refused (then /proc/net is read instead).
std::optional<std::optional<SocketRow>> diagSearch(int family, const Wanted& w) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = uint8_t(family);
  msg.req.sdiag_protocol = w.udp ? IPPROTO_UDP : IPPROTO_TCP;
  msg.req.idiag_states = w.udp ? 0xffffffffu : (1u << TCP_ESTABLISHED);
  msg.req.id.idiag_sport = htons(w.port);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
    return std::nullopt;
  }
  std::vector<char> buf(32768);
  std::optional<SocketRow> found;
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    int len = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (found || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(d->id.idiag_sport) != w.port) continue;
      if (!w.udp && d->idiag_state != TCP_ESTABLISHED) continue;
      IpAddr rowIp;
      if (d->idiag_family == AF_INET) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), d->id.idiag_src, 4);
        rowIp = IpAddr::V4(b);
      } else {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), d->id.idiag_src, 16);
        rowIp = IpAddr::V6(b);
      }
      if (!rowMatches(w, rowIp)) continue;
      found = SocketRow{d->idiag_uid, d->idiag_inode};
    }
  }
  return found;
}

// ---- /proc/net fallback ----

IpAddr parseProcAddr(std::string_view hex) {
  // Each 32-bit word is written in host (little-endian) order.
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 8 <= hex.size(); i += 8) {
    uint32_t word = uint32_t(std::stoul(std::string(hex.substr(i, 8)), nullptr, 16));
    uint8_t b[4];
    std::memcpy(b, &word, 4);
    bytes.insert(bytes.end(), b, b + 4);
  }
  return IpAddr::FromSlice(bytes);
}

std::optional<SocketRow> procSearch(int family, const Wanted& w) {
  std::string path = std::string("/proc/net/") + (w.udp ? "udp" : "tcp") + (family == AF_INET6 ? "6" : "");
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (uint16_t(std::stoul(local.substr(colon + 1), nullptr, 16)) != w.port) continue;
    if (!w.udp && std::stoul(st, nullptr, 16) != TCP_ESTABLISHED) continue;
    if (!rowMatches(w, parseProcAddr(std::string_view(local).substr(0, colon)))) continue;
    return SocketRow{uint32_t(std::stoul(uid)), std::stoull(inode)};
  }
  return std::nullopt;
}

std::optional<SocketRow> searchFamily(int family, const Wanted& w) {
  if (auto r = diagSearch(family, w)) return *r;
  return procSearch(family, w);
}

// The process holding a descriptor of socket:[inode].
std::optional<int> pidOfInode(uint64_t inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<int> pid;
  while (dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* fe = ::readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      char link[64];
      std::string p = fdDir + "/" + fe->d_name;
      ssize_t n = ::readlink(p.c_str(), link, sizeof(link) - 1);
      if (n <= 0) continue;
      if (std::string_view(link, size_t(n)) == target) {
        pid = std::atoi(e->d_name);
        break;
      }
    }
    ::closedir(fds);
    if (pid) break;
  }
  ::closedir(proc);
  return pid;
}

}  // namespace

Result<ProcessInfo> FindProcessName(std::string_view network, const IpAddr& srcIP, uint16_t srcPort) {
  bool udp;
  if (network == "tcp") {
    udp = false;
  } else if (network == "udp") {
    udp = true;
  } else {
    return Fail(ErrInvalidNetwork());
  }
  Wanted w{srcIP.Unmap(), srcPort, udp};
  std::optional<SocketRow> row;
  if (!srcIP.IsValid() || w.ip.Is4()) {
    row = searchFamily(AF_INET, w);
    // A dual-stack socket serving IPv4 is listed in the IPv6 table with a mapped address.
    if (!row) row = searchFamily(AF_INET6, w);
  } else {
    row = searchFamily(AF_INET6, w);
  }
  if (!row || row->inode == 0) return Fail(ErrNotFound());
  auto pid = pidOfInode(row->inode);
  if (!pid) return Fail(ErrNotFound());
  char path[4096];
  std::string exe = "/proc/" + std::to_string(*pid) + "/exe";
  ssize_t n = ::readlink(exe.c_str(), path, sizeof(path) - 1);
  if (n <= 0) return Failf("readlink {}: {}", exe, std::strerror(errno));
  return ProcessInfo{row->uid, std::string(path, size_t(n))};
}

Task<Result<ProcessInfo>> FindProcessNameAsync(std::string network, IpAddr srcIP, uint16_t srcPort) {
  // Named before the await: g++ 12 may destroy a capturing temporary inside co_await twice.
  auto lookup = [network = std::move(network), srcIP = std::move(srcIP), srcPort]() {
    return FindProcessName(network, srcIP, srcPort);
  };
  co_return co_await RunBlocking(DefaultRuntime().blocking(), std::move(lookup));
}

Result<std::string> FindPackageName(const constant::Metadata&) { return Fail(ErrPlatformNotSupport()); }

}  // namespace lunvo::component::process

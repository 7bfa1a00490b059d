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
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "common/base/strings.h"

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
  const std::string lower = AsciiLower(text);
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

// A socket-diagnostics request for the sockets of one family and protocol in the given states
// whose local port is port; the caller fills in more of the socket id where it knows it.
struct DiagRequest {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
};
DiagRequest diagRequest(int family, uint8_t protocol, uint32_t states, uint16_t flags, uint16_t port) {
  DiagRequest msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = flags;
  msg.req.sdiag_family = uint8_t(family);
  msg.req.sdiag_protocol = protocol;
  msg.req.idiag_states = states;
  msg.req.id.idiag_sport = htons(port);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return msg;
}

bool sendDiag(int fd, const DiagRequest& msg) {
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  return ::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) >= 0;
}

// Every socket of one family and protocol (TCP: established only). nullopt when netlink is
// refused (then /proc/net is read instead).
std::optional<std::optional<SocketRow>> diagSearch(int family, const Wanted& w) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  auto msg = diagRequest(family, w.udp ? IPPROTO_UDP : IPPROTO_TCP, w.udp ? 0xffffffffu : (1u << TCP_ESTABLISHED),
                         NLM_F_REQUEST | NLM_F_DUMP, w.port);
  if (!sendDiag(fd.get(), msg)) return std::nullopt;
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

// The one TCP socket with local end w and remote end peer, asked by its four-tuple: the kernel
// looks it up in its hash instead of walking every connection of the machine, which a dump
// does. Gives nullopt when netlink is refused, no row when no established socket has that
// tuple (a time-wait socket and a listener the kernel may answer with are not connections).
std::optional<std::optional<SocketRow>> diagExact(int family, const Wanted& w, const IpAddr& peerIp, uint16_t peerPort) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  auto msg = diagRequest(family, IPPROTO_TCP, 1u << TCP_ESTABLISHED, NLM_F_REQUEST, w.port);
  msg.req.id.idiag_dport = htons(peerPort);
  // IPv4 ends are written as they are for the IPv4 table and as mapped addresses for the IPv6
  // one, where a dual-stack socket keeps them.
  auto put = [family](uint32_t* out, const IpAddr& ip) {
    if (family == AF_INET) {
      auto b = ip.Unmap().As4();
      std::memcpy(out, b.data(), 4);
    } else {
      auto b = ip.As16();
      std::memcpy(out, b.Bytes().data(), 16);
    }
  };
  put(msg.req.id.idiag_src, w.ip);
  put(msg.req.id.idiag_dst, peerIp);
  if (!sendDiag(fd.get(), msg)) return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd.get(), buf, sizeof(buf), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  int len = int(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      // ENOENT: no such socket. Anything else: the kernel cannot answer this way.
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT) return std::optional<SocketRow>();
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    if (d->idiag_state != TCP_ESTABLISHED || ntohs(d->id.idiag_sport) != w.port) return std::optional<SocketRow>();
    return std::optional<SocketRow>(SocketRow{d->idiag_uid, d->idiag_inode});
  }
  return std::nullopt;
}

// diagExact in the table the socket is listed in: an IPv4 pair is looked for in the IPv6 table
// too, where a dual-stack socket keeps it mapped.
std::optional<std::optional<SocketRow>> diagExactAnyTable(const Wanted& w, const IpAddr& peerIp, uint16_t peerPort) {
  auto exact = diagExact(w.ip.Is4() ? AF_INET : AF_INET6, w, peerIp, peerPort);
  if (exact && !*exact && w.ip.Is4()) exact = diagExact(AF_INET6, w, peerIp, peerPort);
  return exact;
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

// Whether process pid holds a descriptor of the socket named target ("socket:[inode]").
// nullopt when the process is gone or its descriptors cannot be read.
std::optional<bool> holdsSocket(const std::string& pid, std::string_view target) {
  std::string fdDir = "/proc/" + pid + "/fd";
  DIR* fds = ::opendir(fdDir.c_str());
  if (!fds) return std::nullopt;
  bool found = false;
  std::string p;
  while (dirent* fe = ::readdir(fds)) {
    if (fe->d_name[0] == '.') continue;
    char link[64];
    p.assign(fdDir).append("/").append(fe->d_name);
    ssize_t n = ::readlink(p.c_str(), link, sizeof(link) - 1);
    if (n <= 0) continue;
    if (std::string_view(link, size_t(n)) == target) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// The processes that owned the last sockets found, most recent first: a program that opened
// one connection usually opens the next, so its descriptors are read before the whole of /proc.
// Only a search order: every answer still comes from the process's descriptors of the moment.
class RecentOwners {
public:
  std::vector<std::string> Get() {
    std::lock_guard lk(mu_);
    return pids_;
  }
  void Hit(const std::string& pid) {
    std::lock_guard lk(mu_);
    auto it = std::find(pids_.begin(), pids_.end(), pid);
    if (it != pids_.end()) pids_.erase(it);
    pids_.insert(pids_.begin(), pid);
    if (pids_.size() > kKeep) pids_.pop_back();
  }

private:
  static constexpr size_t kKeep = 8;
  std::mutex mu_;
  std::vector<std::string> pids_;  // guarded by mu_
};

RecentOwners& recentOwners() {
  static auto* r = new RecentOwners;
  return *r;
}

// The process holding a descriptor of socket:[inode].
std::optional<int> pidOfInode(uint64_t inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  auto recent = recentOwners().Get();
  for (const auto& pid : recent) {
    if (holdsSocket(pid, target).value_or(false)) {
      recentOwners().Hit(pid);
      return std::atoi(pid.c_str());
    }
  }
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<int> found;
  while (dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string pid(e->d_name);
    if (std::find(recent.begin(), recent.end(), pid) != recent.end()) continue;  // read above
    if (holdsSocket(pid, target).value_or(false)) {
      recentOwners().Hit(pid);
      found = std::atoi(pid.c_str());
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

Result<ProcessInfo> FindProcessName(std::string_view network, const IpAddr& srcIP, uint16_t srcPort) {
  return FindProcessName(network, srcIP, srcPort, std::nullopt);
}

Result<ProcessInfo> FindProcessName(std::string_view network, const IpAddr& srcIP, uint16_t srcPort,
                                    const std::optional<AddrPort>& peer) {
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
  bool asked = false;
  if (!udp && peer && srcIP.IsValid() && peer->Addr().IsValid() && peer->Addr().Unmap().Is4() == w.ip.Is4()) {
    // The four-tuple is known: ask for that socket alone. Not found that way (an end that is
    // not what the program's socket sees, as behind a redirect) falls back to the table walk.
    const IpAddr peerIp = peer->Addr().Unmap();
    auto exact = diagExactAnyTable(w, peerIp, peer->Port());
    if (exact && *exact) {
      row = *exact;
      asked = true;
    }
  }
  if (asked) {
  } else if (!srcIP.IsValid() || w.ip.Is4()) {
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

Task<Result<ProcessInfo>> FindProcessNameAsync(std::string network, IpAddr srcIP, uint16_t srcPort,
                                               std::optional<AddrPort> peer) {
  // Named before the await: g++ 12 may destroy a capturing temporary inside co_await twice.
  auto lookup = [network = std::move(network), srcIP = std::move(srcIP), srcPort, peer = std::move(peer)]() {
    return FindProcessName(network, srcIP, srcPort, peer);
  };
  co_return co_await RunBlocking(DefaultRuntime().blocking(), std::move(lookup));
}

std::optional<bool> HasTcpConnection(const AddrPort& local, const AddrPort& remote) {
  const IpAddr localIp = local.Addr().Unmap();
  const IpAddr remoteIp = remote.Addr().Unmap();
  if (!localIp.IsValid() || !remoteIp.IsValid() || localIp.Is4() != remoteIp.Is4()) return false;
  const Wanted w{localIp, local.Port(), false};
  auto exact = diagExactAnyTable(w, remoteIp, remote.Port());
  if (!exact) return std::nullopt;
  return exact->has_value();
}

Result<std::string> FindPackageName(const constant::Metadata&) { return Fail(ErrPlatformNotSupport()); }

}  // namespace lunvo::component::process

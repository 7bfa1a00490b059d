#include "peer_uid.h"

#include "fd.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lunvo::helper {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

std::expected<uid_t, std::error_code> TcpPeerUid(const sockaddr_in& local, const sockaddr_in& remote) {
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) {
    return std::unexpected(lastError());
  }
  // The kernel answers an exact lookup while the request is sent; the time-out only guards
  // against a kernel that does not, so that a worker is never held for long.
  timeval tv{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = remote.sin_port;
  msg.req.id.idiag_dport = local.sin_port;
  std::memcpy(msg.req.id.idiag_src, &remote.sin_addr, sizeof remote.sin_addr);
  std::memcpy(msg.req.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::unexpected(lastError());
  }

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(lastError());
    }
    std::size_t left = static_cast<std::size_t>(n);
    for (const char* at = buf; left >= sizeof(nlmsghdr);) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) {
        break;
      }
      const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
      at += step;
      left -= step;
      if (h->nlmsg_seq != 1) {
        continue;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        const int code = err->error < 0 ? -err->error : ENOENT;
        return std::unexpected(std::error_code(code, std::system_category()));
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // Guard against a reply about another socket (the kernel matches exactly, but the
        // answer decides who may drive a privileged service).
        if (diag->id.idiag_sport == remote.sin_port && diag->id.idiag_dport == local.sin_port &&
            std::memcmp(diag->id.idiag_src, &remote.sin_addr, sizeof remote.sin_addr) == 0 &&
            std::memcmp(diag->id.idiag_dst, &local.sin_addr, sizeof local.sin_addr) == 0) {
          // A socket its owner has closed is no longer tied to a file (inode 0): an orphan, or
          // a time-wait entry, which the kernel reports as owned by root. Its request must not
          // be served as root's, so the lookup fails.
          if (diag->idiag_inode == 0) {
            return std::unexpected(std::make_error_code(std::errc::not_connected));
          }
          return static_cast<uid_t>(diag->idiag_uid);
        }
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
      }
    }
    if (n == 0) {
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
  }
}

}  // namespace lunvo::helper

#include "common/net/packet/packet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/base/socket_conn.h"
#include "log/log.h"

namespace lunvo::common::net::packet {

namespace {

constexpr size_t kReadSize = buf::kUDPBufferSize;
// Room for the largest datagram a UDP socket delivers (65507 bytes over IPv4, 65527 over IPv6).
constexpr size_t kMaxDatagram = 65535;

// Where a receive puts what goes past its packet buffer. Per thread, and used only within one
// synchronous receive, so no session holds it between datagrams.
std::span<std::byte> tailScratch() {
  constexpr size_t kTail = kMaxDatagram - kReadSize;
  thread_local std::unique_ptr<std::byte[]> scratch;
  if (!scratch) scratch.reset(new std::byte[kTail]);
  return {scratch.get(), kTail};
}

// Reads through ReadFrom into a pooled buffer that the caller then owns.
class EnhancedPacketConn final : public ForwardingPacketConn, public EnhancePacketConn {
public:
  using ForwardingPacketConn::ForwardingPacketConn;
  Task<Result<PacketRead>> WaitReadFrom() override {
    PacketRead out{buf::Buffer::Managed(pool::Get(kReadSize)), {}};
    auto r = co_await inner_->ReadFrom(out.data.FreeBytes());
    if (!r) co_return std::unexpected(r.error());
    out.from = std::move(r->second);
    if (r->first > 0) {
      out.data.Extend(r->first);
    } else {
      out.data.Release();  // a datagram of 0 bytes: no data, nothing to release
    }
    co_return out;
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

class EnhancedUdpConn final : public ForwardingPacketConn, public EnhancePacketConn {
public:
  explicit EnhancedUdpConn(NetPacketConnPtr&& udp) : ForwardingPacketConn(std::move(udp)) {}
  Task<Result<PacketRead>> WaitReadFrom() override {
    return WaitReadFromUdp(static_cast<UdpConn&>(*inner_));
  }
  asio::ip::udp::socket* RawUdpSocket() override { return inner_->RawUdpSocket(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

// A connection with its own buffer reads: the read-waiter when it has one, else ReadPacket.
class EnhancedBufPacketConn final : public ForwardingPacketConn, public EnhancePacketConn, public BufPacketConn {
public:
  explicit EnhancedBufPacketConn(NetPacketConnPtr&& pc)
      : ForwardingPacketConn(std::move(pc)), waiter_(CreatePacketReadWaiter(*inner_)) {}

  Task<Result<PacketRead>> WaitReadFrom() override {
    PacketRead out;
    if (waiter_) {
      (void)waiter_->InitializeReadWaiter(ReadWaitOptions{});
      auto r = co_await waiter_->WaitReadPacket();
      if (!r) co_return std::unexpected(r.error());
      out = std::move(*r);
    } else {
      out.data = buf::NewPacket();
      auto from = co_await inner_->ReadPacket(out.data);
      if (!from) co_return std::unexpected(from.error());
      out.from = std::move(*from);
    }
    // A socket address with a domain name stays as it is; an IP one becomes a UDP address.
    if (out.from.IsIp()) out.from = Addr::Udp(out.from.ToAddrPort());
    if (out.data.IsEmpty()) out.data.Release();
    co_return out;
  }
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return inner_->ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override {
    return inner_->WritePacket(std::move(b), to);
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

private:
  std::unique_ptr<PacketReadWaiter> waiter_;
};

}  // namespace

std::unique_ptr<PacketReadWaiter> CreatePacketReadWaiter(NetPacketConn& c) {
  auto* creator = dynamic_cast<PacketReadWaitCreator*>(&c);
  return creator ? creator->CreateReadWaiter() : nullptr;
}

NetPacketConnPtr NewEnhancePacketConn(NetPacketConnPtr&& pc) {
  if (!pc) return nullptr;
  if (const NetPacketConn& c = *pc; typeid(c) == typeid(UdpConn)) return std::make_unique<EnhancedUdpConn>(std::move(pc));
  if (IsEnhance(*pc)) return std::move(pc);
  if (IsBufPacketConn(*pc)) return std::make_unique<EnhancedBufPacketConn>(std::move(pc));
  return std::make_unique<EnhancedPacketConn>(std::move(pc));
}

Addr SenderAddr(const void* sa, size_t len) {
  sockaddr_storage ss{};
  std::memcpy(&ss, sa, std::min(len, sizeof ss));
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return Addr::Udp(AddrPort(IpAddr::V4(b), ntohs(in.sin_port)));
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    IpAddr ip = IpAddr::V6(b);
    if (in6.sin6_scope_id != 0) {
      ip = ip.WithZone(std::to_string(in6.sin6_scope_id));
    } else {
      ip = ip.Unmap();  // as UdpConn::ReadFrom reports IPv4 peers of a dual-stack socket
    }
    return Addr::Udp(AddrPort(ip, ntohs(in6.sin6_port)));
  }
  return Addr();
}

Task<Result<PacketRead>> WaitReadFromUdp(UdpConn& conn) {
  PacketRead out;
  // Runs on the socket's executor after each readiness wake-up. The buffer is taken only once the
  // socket is readable, so a waiting read holds no buffer. A datagram is received into a packet
  // buffer and, past its end, into the thread's scratch: the usual datagram stays where the
  // kernel put it, and only a longer one is copied on, whole, into a buffer of its own size.
  RawIoFn io = [&out](int fd) -> long {
    for (;;) {
      buf::Buffer b = buf::NewPacket();
      const std::span<std::byte> tail = tailScratch();
      sockaddr_storage from{};
      iovec iov[2] = {{b.Data(), b.Cap()}, {tail.data(), tail.size()}};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        int err = errno;
        b.Release();
        errno = err;
        return -1;  // EAGAIN: a spurious wake-up; the caller waits for readiness again
      }
      Addr sender = SenderAddr(&from, msg.msg_namelen);
      if (msg.msg_flags & MSG_TRUNC) {
        log::Debugln("[UDP] dropped a datagram from {} larger than {} bytes", sender.String(), kMaxDatagram);
        continue;
      }
      out.from = std::move(sender);
      const size_t len = size_t(n);
      if (len > b.Cap()) {
        buf::Buffer whole = buf::NewSize(len);
        const size_t head = b.Cap();
        whole.Write({b.Data(), head});
        whole.Write(tail.first(len - head));
        out.data = std::move(whole);
      } else if (len > 0) {
        b.Extend(len);
        out.data = std::move(b);
      }
      return n;
    }
  };
  // A datagram already waiting is taken from the caller's thread (one system call, no hop
  // and no readiness round); only an empty socket waits on its io thread.
  auto quick = conn.TryRawIo(io);
  if (!quick) co_return std::unexpected(quick.error());
  if (*quick) co_return std::move(out);
  auto r = co_await conn.RawIo(WaitFor::Read, true, io);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(out);
}

}  // namespace lunvo::common::net::packet

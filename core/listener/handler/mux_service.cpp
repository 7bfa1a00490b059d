#include "listener/handler/mux_service.h"

#include <boost/asio/co_spawn.hpp>

#include "common/base/stream_packet_conn.h"
#include "common/net/forwarding_conn.h"
#include "common/net/read_full.h"
#include "transport/smux/smux.h"

namespace lunvo::listener::handler {
namespace {

using common::net::ReadFull;

constexpr uint8_t kStatusSuccess = 0;

Task<Result<Addr>> readSocksAddr(NetConn& conn, std::string network) {
  std::array<std::byte, 1 + 255 + 2> b{};
  if (auto r = co_await ReadFull(conn, std::span(b).first(1)); !r) co_return Fail(r.error());
  const uint8_t type = uint8_t(b[0]);
  size_t len = 0;
  switch (type) {
    case 0x01: len = 4; break;
    case 0x04: len = 16; break;
    case 0x03:
      if (auto r = co_await ReadFull(conn, std::span(b).first(1)); !r) co_return Fail(r.error());
      len = uint8_t(b[0]);
      if (len == 0) co_return Fail("empty domain name");
      break;
    default: co_return Failf("unknown address type: {}", type);
  }
  if (auto r = co_await ReadFull(conn, std::span(b).first(len + 2)); !r) co_return Fail(r.error());
  const uint16_t port = uint16_t(uint8_t(b[len]) << 8 | uint8_t(b[len + 1]));
  const auto* host = reinterpret_cast<const uint8_t*>(b.data());
  if (type == 0x03) co_return Addr::Socks(std::string_view(reinterpret_cast<const char*>(host), len), port, network);
  co_return Addr::FromIp(std::move(network), IpAddr::FromSlice(std::span(host, len)), port);
}

Result<std::vector<std::byte>> socksBytes(const Addr& a) {
  std::vector<std::byte> out;
  if (a.IsIp()) {
    const IpAddr ip = a.Ip().Unmap();
    out.push_back(std::byte(ip.Is4() ? 0x01 : 0x04));
    for (auto c : ip.Bytes()) out.push_back(std::byte(c));
  } else if (a.IsFqdn() && !a.Fqdn().empty() && a.Fqdn().size() <= 255) {
    out.push_back(std::byte{0x03});
    out.push_back(std::byte(a.Fqdn().size()));
    for (char c : a.Fqdn()) out.push_back(std::byte(c));
  } else {
    return Failf("invalid address: {}", a.String());
  }
  out.push_back(std::byte(a.Port() >> 8));
  out.push_back(std::byte(a.Port() & 0xff));
  return out;
}

// A stream's replies start with the status byte, sent with the first write.
class StatusConn final : public common::net::ForwardingConn {
public:
  explicit StatusConn(NetConnPtr&& c) : BasicForwardingConn(std::move(c)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (sent_) co_return co_await inner_->Write(b);
    std::vector<std::byte> out;
    out.reserve(1 + b.size());
    out.push_back(std::byte{kStatusSuccess});
    out.insert(out.end(), b.begin(), b.end());
    auto w = co_await inner_->Write(out);
    if (!w) co_return Fail(w.error());
    sent_ = true;
    co_return b.size();
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  bool sent_ = false;
};

// Datagrams of a multiplexed stream: [address] length(16 bits) payload, the address present
// only with per-packet addresses; replies likewise, after the status byte.
class MuxPacketConn final : public StreamPacketConn {
public:
  MuxPacketConn(NetConnPtr&& c, bool perPacketAddr, Addr dst)
      : StreamPacketConn(std::move(c)), addr_(perPacketAddr), dst_(std::move(dst)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    Addr from = dst_;
    if (addr_) {
      auto a = co_await readSocksAddr(*conn_, "udp");
      if (!a) co_return Fail(a.error());
      from = std::move(*a);
    }
    std::array<std::byte, 2> len{};
    if (auto r = co_await ReadFull(*conn_, len); !r) co_return Fail(r.error());
    const size_t length = size_t(uint8_t(len[0])) << 8 | uint8_t(len[1]);
    if (length > buf.size()) co_return Failf("multiplexed datagram of {} bytes is too long", length);
    if (length > 0) {
      if (auto r = co_await ReadFull(*conn_, buf.first(length)); !r) co_return Fail(r.error());
    }
    co_return std::pair{length, std::move(from)};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    if (b.size() > 0xffff) co_return Failf("datagram of {} bytes is too long", b.size());
    std::vector<std::byte> out;
    if (!sent_) out.push_back(std::byte{kStatusSuccess});
    if (addr_) {
      auto a = socksBytes(to);
      if (!a) co_return Fail(a.error());
      out.insert(out.end(), a->begin(), a->end());
    }
    out.push_back(std::byte(b.size() >> 8));
    out.push_back(std::byte(b.size() & 0xff));
    out.insert(out.end(), b.begin(), b.end());
    // One write per datagram: writes of one stream do not interleave.
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
    sent_ = true;
    co_return b.size();
  }

private:
  bool addr_;
  Addr dst_;
  bool sent_ = false;
};

Task<void> serveStream(ListenerHandlerPtr handler, NetConnPtr stream, Addr src, ConnContext ctx) {
  auto req = co_await ReadMuxStreamRequest(*stream);
  if (!req) {
    (void)stream->Close();
    co_return;
  }
  if (!req->UDP) {
    handler->NewConnection(std::make_unique<StatusConn>(std::move(stream)), src, req->Destination, ctx);
    co_return;
  }
  NetPacketConnPtr pc = std::make_unique<MuxPacketConn>(std::move(stream), req->PacketAddr, req->Destination);
  // Per-packet addresses are decoded by MuxPacketConn itself, so the association's own
  // destination is the request's.
  auto r = co_await handler->NewPacketConnection(std::move(pc), src, req->Destination, ctx);
  if (!r) handler->NewError(r.error());
}

}  // namespace

Task<Result<MuxRequest>> ReadMuxRequest(NetConn& conn) {
  std::array<std::byte, 2> head{};
  if (auto r = co_await ReadFull(conn, head); !r) co_return Fail(r.error());
  MuxRequest req{uint8_t(head[0]), uint8_t(head[1]), false};
  if (req.Version > 1) co_return Failf("unsupported version: {}", req.Version);
  if (req.Version == 1) {
    std::array<std::byte, 1> flag{};
    if (auto r = co_await ReadFull(conn, flag); !r) co_return Fail(r.error());
    req.Padding = uint8_t(flag[0]) != 0;
    if (req.Padding) {
      std::array<std::byte, 2> len{};
      if (auto r = co_await ReadFull(conn, len); !r) co_return Fail(r.error());
      size_t skip = size_t(uint8_t(len[0])) << 8 | uint8_t(len[1]);
      std::array<std::byte, 1024> sink{};
      while (skip > 0) {
        const size_t k = std::min(skip, sink.size());
        if (auto r = co_await ReadFull(conn, std::span(sink).first(k)); !r) co_return Fail(r.error());
        skip -= k;
      }
    }
  }
  co_return req;
}

Task<Result<MuxStreamRequest>> ReadMuxStreamRequest(NetConn& conn) {
  std::array<std::byte, 2> flags{};
  if (auto r = co_await ReadFull(conn, flags); !r) co_return Fail(r.error());
  const uint16_t f = uint16_t(uint8_t(flags[0]) << 8 | uint8_t(flags[1]));
  MuxStreamRequest req;
  req.UDP = f & 0x01;
  req.PacketAddr = req.UDP && (f & 0x02);
  auto a = co_await readSocksAddr(conn, req.UDP ? "udp" : "tcp");
  if (!a) co_return Fail(a.error().wrap("read destination"));
  req.Destination = std::move(*a);
  co_return req;
}

Task<Result<void>> ServeMux(ListenerHandlerPtr handler, NetConnPtr conn, Addr src, ConnContext ctx) {
  auto req = co_await ReadMuxRequest(*conn);
  if (!req) {
    (void)conn->Close();
    co_return Fail(req.error());
  }
  if (handler->Config().MuxOption.Padding && !req->Padding) {
    (void)conn->Close();
    co_return Fail("non-padded connection rejected");
  }
  if (req->Padding) {
    (void)conn->Close();
    co_return Fail("padded multiplex sessions are not supported");
  }
  if (req->Protocol != 0) {
    (void)conn->Close();
    co_return Failf("unsupported multiplex protocol: {}", req->Protocol);
  }
  transport::smux::Config cfg;
  cfg.Version = 1;
  cfg.KeepAliveDisabled = true;
  auto session = transport::smux::Server(std::move(conn), cfg);
  if (!session) co_return Fail(session.error());
  for (;;) {
    auto stream = co_await (*session)->AcceptStream();
    if (!stream) break;
    auto ex = (*stream)->GetExecutor();
    asio::co_spawn(ex, serveStream(handler, std::move(*stream), src, ctx), logOnError);
  }
  (void)(*session)->Close();
  co_return Result<void>{};
}

}  // namespace lunvo::listener::handler

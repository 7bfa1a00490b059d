/*
 * Serves a multiplexed connection: it reads the session request, checks it against the settings,
 * and then accepts streams until the session ends. Every stream runs on its own task, where its
 * request decides the path: the Brutal exchange is answered here, a TCP stream goes to the handler
 * as a connection, and a UDP stream as a packet association. The two wrappers put the status byte
 * in front of the first reply, so the handler's side needs to know nothing of it. The carrier is
 * shared by all streams, and the Brutal exchange changes its send rate.
 */
#include "listener/handler/mux_service.h"

#include <boost/asio/co_spawn.hpp>

#include "adapter/outbound/base.h"
#include "common/base/stream_packet_conn.h"
#include "common/net/forwarding_conn.h"
#include "common/net/read_full.h"
#include "transport/mux/brutal.h"
#include "transport/mux/padding.h"
#include "transport/mux/protocol.h"
#include "transport/mux/session.h"

namespace lunvo::listener::handler {
namespace {

using common::net::ReadFull;
namespace mux = transport::mux;

constexpr uint8_t kStatusSuccess = mux::kStatusSuccess;

// A stream's replies start with the status byte, sent with the first write.
class StatusConn final : public common::net::ForwardingConn {
public:
  explicit StatusConn(NetConnPtr&& c) : BasicForwardingConn(std::move(c)) {}
  // The status byte shares one inner write with the first data and is left out of the count: 10
  // bytes go out as 11, and 10 is returned.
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
  // Without per-packet addresses, each datagram is reported with the request's destination. A
  // length over buf fails before the payload is read; the stream is then no longer at a datagram
  // boundary, and the error ends the association.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    Addr from = dst_;
    if (addr_) {
      auto a = co_await mux::ReadSocksAddr(*conn_, "udp");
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
  // Without per-packet addresses, to is ignored and a first reply of 3 bytes goes out as 00 00 03
  // and the payload, 6 bytes in one write; later replies omit the leading status byte.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    if (b.size() > 0xffff) co_return Failf("datagram of {} bytes is too long", b.size());
    std::vector<std::byte> out;
    if (!sent_) out.push_back(std::byte{kStatusSuccess});
    if (addr_) {
      auto a = mux::EncodeSocksAddr(to);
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

// The Brutal exchange: the client's receive rate in, our answer out. The send rate set on the
// carrier is the lower of ours and the client's receive rate.
Task<void> brutalExchange(ListenerHandlerPtr handler, NetConnPtr stream, NetConn* carrier) {
  // A refusal or a failed setting is answered on the stream, so the client learns the reason; a
  // request that cannot be read is only logged. The stream is closed on every path, as it carries
  // nothing but this exchange.
  auto asked = co_await mux::ReadBrutalRequest(*stream);
  if (!asked) {
    handler->NewError(asked.error().wrap("read brutal request"));
    (void)stream->Close();
    co_return;
  }
  const auto& opt = handler->Config().MuxOption.Brutal;
  std::vector<std::byte> answer(1, std::byte{kStatusSuccess});
  std::vector<std::byte> body;
  if (!opt.Enabled) {
    body = mux::EncodeBrutalResponse(false, 0, "brutal is not enabled by the server");
  } else {
    // With our rate at 50 and the client's at 20, the carrier is set to 20.
    const uint64_t send = std::min(adapter::outbound::StringToBps(opt.Up), *asked);
    if (auto set = mux::SetBrutalOptions(*carrier, send); !set) {
      body = mux::EncodeBrutalResponse(false, 0, "enable TCP Brutal: " + set.error().message());
    } else {
      body = mux::EncodeBrutalResponse(true, adapter::outbound::StringToBps(opt.Down), "");
    }
  }
  answer.insert(answer.end(), body.begin(), body.end());
  if (auto w = co_await stream->Write(answer); !w) handler->NewError(w.error().wrap("write brutal response"));
  (void)stream->Close();
}

// carrier: the session's own connection, alive as long as any of its streams.
Task<void> serveStream(ListenerHandlerPtr handler, NetConnPtr stream, Addr src, ConnContext ctx, NetConn* carrier) {
  auto req = co_await ReadMuxStreamRequest(*stream);
  // Without a request there is no destination, so this stream is closed without a log entry while
  // the session goes on.
  if (!req) {
    (void)stream->Close();
    co_return;
  }
  // Tested before the ordinary TCP branch, which would hand the reserved name to the dispatcher as
  // a real host.
  if (!req->UDP && req->Destination.IsFqdn() && req->Destination.Fqdn() == mux::kBrutalExchangeDomain) {
    co_await brutalExchange(handler, std::move(stream), carrier);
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
  auto r = co_await mux::ReadSessionRequest(conn);
  if (!r) co_return Fail(r.error());
  co_return MuxRequest{r->Version, r->Protocol, r->Padding};
}

Task<Result<MuxStreamRequest>> ReadMuxStreamRequest(NetConn& conn) {
  auto r = co_await mux::ReadStreamRequest(conn);
  if (!r) co_return Fail(r.error());
  co_return MuxStreamRequest{r->UDP, r->PacketAddr, std::move(r->Destination)};
}

Task<Result<void>> ServeMux(ListenerHandlerPtr handler, NetConnPtr conn, Addr src, ConnContext ctx) {
  auto req = co_await ReadMuxRequest(*conn);
  if (!req) {
    (void)conn->Close();
    co_return Fail(req.error());
  }
  // The setting only refuses: a client may ask for padding even where it is not required.
  if (handler->Config().MuxOption.Padding && !req->Padding) {
    (void)conn->Close();
    co_return Fail("non-padded connection rejected");
  }
  // Checked before the cast to mux::Protocol below, so only known values reach the session.
  if (req->Protocol > uint8_t(mux::Protocol::kH2Mux)) {
    (void)conn->Close();
    co_return Failf("unsupported multiplex protocol: {}", req->Protocol);
  }
  // Taken before padding wraps conn, because Brutal is set on the connection underneath. It does
  // not own: the session does, so the pointer must not be used after the session is gone.
  NetConn* carrier = conn.get();
  if (req->Padding) conn = std::make_unique<mux::PaddingConn>(std::move(conn));
  auto session = mux::NewServerSession(std::move(conn), mux::Protocol(req->Protocol));
  if (!session) co_return Fail(session.error());
  for (;;) {
    // A failed Accept is taken as the end of the session whatever its cause, and the function
    // returns success.
    auto stream = co_await (*session)->Accept();
    if (!stream) break;
    auto ex = (*stream)->GetExecutor();
    // Each task gets its own copies of src and ctx, and a slow stream does not hold up the next
    // Accept.
    asio::co_spawn(ex, serveStream(handler, std::move(*stream), src, ctx, carrier), logOnError);
  }
  (*session)->Close();
  co_return Result<void>{};
}

}  // namespace lunvo::listener::handler

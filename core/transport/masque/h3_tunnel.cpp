#include "transport/masque/h3_tunnel.h"

#include <charconv>

#include <fmt/format.h>

#include "common/base/async_lock.h"
#include "component/h3/capsule.h"
#include "component/h3/datagram.h"
#include "component/h3/error_code.h"
#include "component/h3/varint.h"
#include "component/http/reason.h"
#include "log/log.h"
#include "transport/masque/h2_tunnel.h"
#include "transport/masque/icmp.h"
#include "transport/masque/mss.h"
#include "transport/masque/service.h"
#include "transport/masque/uri.h"

namespace lunvo::transport::masque {

namespace h3 = quic::h3;
namespace ch3 = component::h3;

// Packets that came and are not read yet: past this many, new ones are dropped, as a link drops
// what a slow reader leaves.
constexpr size_t kPacketQueue = 1024;

struct H3IpConn::State {
  State(h3::StreamPtr st, quic::ConnectionPtr c)
      : stream(std::move(st)), conn(std::move(c)), packets(conn->GetExecutor(), kPacketQueue), writeMu(conn->GetExecutor()) {}
  h3::StreamPtr stream;
  quic::ConnectionPtr conn;
  Channel<std::vector<uint8_t>> packets;
  AsyncMutex writeMu;  // capsules on the request stream, one at a time
  mutable std::mutex mu;
  Error closeErr;  // set by the first Close
  Error endErr;    // why the tunnel ended (the stream, the connection, a malformed capsule)
  std::vector<AddressEntry> assigned;
  std::vector<AddressRange> routes;

  void end(Error why) {
    {
      std::lock_guard lk(mu);
      if (endErr) return;
      endErr = std::move(why);
    }
    packets.close();
  }
  Error failure() const {
    std::lock_guard lk(mu);
    return closeErr ? closeErr : endErr;
  }
  // The largest IP packet one datagram of this stream holds (0: no limit known): the
  // connection's largest datagram less the quarter stream id and context id 0 (one byte).
  size_t packetCapacity() const {
    const size_t limit = conn->MaxDatagramPayload();
    const size_t overhead = ch3::VarintLen(uint64_t(stream->Id()) / 4) + 1;
    return limit > overhead ? limit - overhead : 0;
  }
  void push(std::span<const uint8_t> payload) {
    (void)packets.try_send(boost::system::error_code{}, std::vector<uint8_t>(payload.begin(), payload.end()));
  }
};

namespace {

using StatePtr = std::shared_ptr<H3IpConn::State>;

// A capsule that breaks its format aborts the request stream: the tunnel ends with the cause.
Task<void> CapsuleLoop(StatePtr s) {
  co_await QuietCancellation();
  ch3::CapsuleReader reader;
  std::vector<std::byte> buf(16 * 1024);
  for (;;) {
    for (;;) {
      auto c = reader.Next();
      if (!c) {
        s->stream->Reset();
        s->end(c.error());
        co_return;
      }
      if (!*c) break;
      Error bad;
      switch ((*c)->type) {
        case ch3::kCapsuleDatagram: {
          auto d = ch3::ParseContextPayload((*c)->value);
          if (!d) bad = d.error();
          else if (d->contextId == ch3::kContextPacket) s->push(d->payload);
          break;
        }
        case kCapsuleAddressAssign: {
          auto a = ParseAddressAssign((*c)->value);
          if (!a) bad = a.error();
          else {
            std::lock_guard lk(s->mu);
            s->assigned = std::move(*a);
          }
          break;
        }
        case kCapsuleAddressRequest: {
          auto r = ParseAddressRequest((*c)->value);
          if (!r) bad = r.error();
          break;
        }
        case kCapsuleRouteAdvertisement: {
          auto r = ParseRouteAdvertisement((*c)->value);
          if (!r) bad = r.error();
          else {
            std::lock_guard lk(s->mu);
            s->routes = std::move(*r);
          }
          break;
        }
        default: break;  // unknown capsules are skipped
      }
      if (bad) {
        s->stream->Reset();
        s->end(bad);
        co_return;
      }
    }
    auto n = co_await s->stream->Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) {
        if (auto fin = reader.Finish(); !fin) {
          s->end(fin.error());
          co_return;
        }
      }
      s->end(n.error());
      co_return;
    }
    reader.Feed(std::span(reinterpret_cast<const uint8_t*>(buf.data()), *n));
  }
}

// The session hands the stream the datagrams of its quarter stream id (those of other requests
// and of a bad id it deals with itself); only context 0 carries packets.
Task<void> DatagramLoop(StatePtr s) {
  co_await QuietCancellation();
  for (;;) {
    auto d = co_await s->stream->ReceiveDatagram();
    if (!d) {
      s->end(d.error());
      co_return;
    }
    if (d->contextId != ch3::kContextPacket) continue;
    s->push(std::span(reinterpret_cast<const uint8_t*>(d->payload.data()), d->payload.size()));
  }
}

}  // namespace

std::unique_ptr<H3IpConn> H3IpConn::New(h3::StreamPtr stream, quic::ConnectionPtr conn) {
  auto s = std::make_shared<State>(std::move(stream), std::move(conn));
  const auto ex = s->conn->GetExecutor();
  asio::co_spawn(ex, CapsuleLoop(s), logOnError);
  asio::co_spawn(ex, DatagramLoop(s), logOnError);
  return std::unique_ptr<H3IpConn>(new H3IpConn(s));
}

H3IpConn::~H3IpConn() { (void)Close(); }

Task<Result<std::vector<uint8_t>>> H3IpConn::ReadPacket() {
  for (;;) {
    auto [ec, p] = co_await s_->packets.async_receive(use_result);
    if (ec) {
      // The tunnel's end is reported once, with its cause; it closes the connection, so every
      // later call reports the close.
      Error e;
      {
        std::lock_guard lk(s_->mu);
        e = s_->closeErr ? s_->closeErr : s_->endErr;
      }
      (void)Close();
      co_return Fail(e ? e : errors::NetClosed());
    }
    if (auto ok = CheckIncomingPacket(p); !ok) {
      log::Debugln("dropping proxied packet: {}", ok.error().message());
      continue;
    }
    // Our side's segments must fit a datagram too: the far end's SYN-ACK says so to our stack.
    if (const size_t cap = s_->packetCapacity()) ClampTcpMss(p, cap);
    co_return std::move(p);
  }
}

Task<Result<std::vector<uint8_t>>> H3IpConn::WritePacket(std::vector<uint8_t> packet) {
  if (auto e = s_->failure()) co_return Fail(e);
  const auto original = packet;
  if (auto ok = PrepareOutgoingPacket(packet); !ok) {
    log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(), ok.error().message());
    co_return std::vector<uint8_t>{};
  }
  const size_t cap = s_->packetCapacity();
  if (cap != 0 && packet.size() > cap) {
    // Too large for one datagram: not sent another way; the sender learns the unit that fits.
    co_return PacketTooBig(original, uint32_t(cap));
  }
  // A stack that does not act on "packet too big" (ours) would resend such a segment for ever:
  // the MSS of a connection's SYN is lowered so that neither end sends one.
  if (cap != 0) ClampTcpMss(packet, cap);
  auto sent = co_await s_->stream->SendDatagram(std::as_bytes(std::span(packet)), ch3::kContextPacket);
  if (!sent) {
    if (auto e = s_->failure()) co_return Fail(e);
    co_return Fail(sent.error());
  }
  co_return std::vector<uint8_t>{};
}

Result<void> H3IpConn::Close() {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->closeErr) s_->closeErr = errors::NetClosed();
  }
  s_->packets.close();
  s_->stream->Reset();
  return {};
}

Task<Result<void>> H3IpConn::AdvertiseRoutes(std::vector<AddressRange> ranges) {
  if (auto e = s_->failure()) co_return Fail(e);
  auto guard = co_await s_->writeMu.Scoped();
  if (!guard) co_return Fail(errors::Canceled());
  const auto capsule = EncodeRouteAdvertisement(ranges);
  auto w = co_await s_->stream->Write(std::as_bytes(std::span(capsule)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

std::vector<AddressEntry> H3IpConn::AssignedAddresses() const {
  std::lock_guard lk(s_->mu);
  return s_->assigned;
}

std::vector<AddressRange> H3IpConn::Routes() const {
  std::lock_guard lk(s_->mu);
  return s_->routes;
}

namespace {

int StatusOf(const h3::Headers& h) {
  const auto s = h3::HeaderValue(h, ":status");
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

Task<Result<ch3::Settings>> AwaitSettings(h3::SessionPtr s) { co_return co_await s->PeerSettings(); }
Task<Result<h3::StreamPtr>> OpenOn(h3::SessionPtr s, h3::Headers h) { co_return co_await s->Open(std::move(h), true); }
Task<Result<h3::Headers>> AwaitHead(h3::StreamPtr st) { co_return co_await st->Head(); }

}  // namespace

Task<Result<std::unique_ptr<H3IpConn>>> DialEx(Context ctx, h3::SessionPtr session, std::string uriTemplate,
                                                 std::string protocol, h3::Headers header, bool ignoreExtendedConnect,
                                                 H3Response* response) {
  auto url = TunnelUrl(uriTemplate);
  if (!url) co_return Fail(url.error());
  // Nothing is asked before the server has said what it takes.
  auto settings = co_await WithContext(ctx, AwaitSettings(session));
  if (!settings) co_return Fail(settings.error());
  if (!ignoreExtendedConnect && !settings->Enabled(ch3::kSettingsEnableConnectProtocol))
    co_return Fail("connect-ip: server didn't enable Extended CONNECT");
  if (!settings->Enabled(ch3::kSettingsH3Datagram)) co_return Fail("connect-ip: server didn't enable datagrams");
  h3::Headers req{{":method", "CONNECT"},
                  {":protocol", protocol},
                  {":scheme", url->Scheme},
                  {":authority", url->HostHeader()},
                  {":path", url->RequestURI()},
                  {"capsule-protocol", "?1"}};
  for (auto& [k, v] : header) {
    std::string name = k;
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    // An empty value stands for a header that is not to be sent at all (no user agent).
    std::erase_if(req, [&](const auto& e) { return e.first == name; });
    if (!v.empty()) req.emplace_back(std::move(name), v);
  }
  auto stream = co_await WithContext(ctx, OpenOn(session, std::move(req)));
  if (!stream) co_return Fail(Errorf("connect-ip: failed to open request stream: %w", stream.error()));
  auto head = co_await WithContext(ctx, AwaitHead(*stream));
  if (!head) {
    (*stream)->Reset();
    co_return Fail(Errorf("connect-ip: failed to read response: %w", head.error()));
  }
  const int status = StatusOf(*head);
  if (response) *response = H3Response{status, *head};
  if (status < 200 || status > 299) {
    (*stream)->Reset();
    co_return Failf("connect-ip: server responded with {}", status);
  }
  co_return H3IpConn::New(std::move(*stream), session->Connection());
}

Task<Result<H3Tunnel>> ConnectTunnel(Context ctx, quic::ConnectionPtr conn, std::string uriTemplate) {
  h3::SessionOptions opts;
  opts.Settings = ServiceClientSettings();
  auto session = co_await h3::Session::Client(conn, std::move(opts));
  if (!session) co_return Fail(Errorf("failed to dial connect-ip: %w", session.error()));
  h3::Headers header{{"User-Agent", ""}};
  H3Response resp;
  auto ip = co_await DialEx(ctx, *session, std::move(uriTemplate), std::string(kServiceProtocol), std::move(header),
                            true, &resp);
  if (!ip) {
    (*session)->Close();
    if (ip.error().message() == "CRYPTO_ERROR 0x131 (remote): tls: access denied")
      co_return Fail(Error::Wrap(std::string(kLoginFailed), ip.error()));
    co_return Fail(Errorf("failed to dial connect-ip: %w", ip.error()));
  }
  if (auto r = co_await (*ip)->AdvertiseRoutes(ServiceRoutes()); !r) {
    (void)(*ip)->Close();
    (*session)->Close();
    co_return Fail(r.error());
  }
  if (resp.status != 200) {
    (void)(*ip)->Close();
    (*session)->Close();
    const auto reason = component::http::ReasonPhrase(resp.status);
    co_return Failf("failed to dial connect-ip: {}",
                    reason.empty() ? std::to_string(resp.status) : fmt::format("{} {}", resp.status, reason));
  }
  co_return H3Tunnel{std::move(*session), std::move(*ip)};
}

}  // namespace lunvo::transport::masque

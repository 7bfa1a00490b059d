/*
 * Gives tests the client half of a Hysteria2 exchange. Authenticate chains Dial, an HTTP/3 session
 * and Ask, and returns the connection with the server's answer. On that connection OpenTcp starts
 * a proxied stream, which EchoThrough then takes over and finishes, while UdpRoundTrip works on
 * the connection's datagrams directly. Failures come back as error results, so a test decides what
 * counts as one.
 */
#include "transport/hysteria2/server/testing/hy2_testing.h"

#include <array>

#include "transport/hysteria2/auth.h"
#include "transport/hysteria2/frame.h"
#include "transport/hysteria2/padding.h"
#include "transport/hysteria2/salamander.h"

namespace lunvo::transport::hysteria2::hy2test {

namespace qt = quic::quictest;

const qt::Pki& TestPki() {
  // Built once per process, so a server and a client that both use it share the same root
  // certificate.
  static const qt::Pki p;
  return p;
}

Task<Result<quic::ConnectionPtr>> Dial(AddrPort to, std::string salamander, std::chrono::milliseconds handshake,
                                       bool insecure) {
  auto tls = TestPki().ClientTls({"h3"});
  if (insecure) tls.InsecureSkipVerify = true;
  quic::Config cfg;
  cfg.EnableDatagrams = true;
  cfg.HandshakeIdleTimeout = handshake;
  NetPacketConnPtr pc = qt::NewLoopbackSocket();
  // The socket is wrapped before QUIC sees it, so the handshake packets pass through Salamander as
  // well.
  if (!salamander.empty()) {
    auto s = Salamander::New(salamander);
    if (!s) co_return Fail(s.error());
    pc = std::make_unique<SalamanderPacketConn>(std::move(pc), std::move(*s));
  }
  co_return co_await quic::Dial(std::move(pc), to, std::move(tls), std::move(cfg));
}

Task<Result<Answer>> Ask(h3::SessionPtr s, h3::Headers request, std::string body) {
  // The second argument says whether a body will follow; with an empty one, nothing is written or
  // closed below.
  auto st = co_await s->Open(std::move(request), !body.empty());
  if (!st) co_return Fail(st.error());
  if (!body.empty()) {
    auto w = co_await (*st)->Write(std::as_bytes(std::span(body.data(), body.size())));
    if (!w) co_return Fail(w.error());
    (*st)->CloseWrite();
  }
  auto head = co_await (*st)->Head();
  if (!head) co_return Fail(head.error());
  Answer a{*head, ""};
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto n = co_await (*st)->Read(buf);
    if (!n) {
      // EOF is the normal end of the body. Another read error fails the whole call and drops what
      // was gathered so far.
      if (n.error().Is(errors::EOF_())) break;
      co_return Fail(n.error());
    }
    a.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return a;
}

h3::Headers AuthRequest(std::string password, uint64_t rx) {
  return BuildAuthRequest(hysteria2::AuthRequest{.auth = std::move(password), .rx = rx}, "pad");
}

Task<Result<Client>> Authenticate(AddrPort to, std::string password, uint64_t rx, std::string salamander,
                                  bool insecure) {
  auto c = co_await Dial(to, salamander, std::chrono::seconds(10), insecure);
  if (!c) co_return Fail(c.error());
  auto s = co_await h3::Session::Client(*c);
  if (!s) co_return Fail(s.error());
  // Success means that an answer arrived, whatever its status; the caller has to look at
  // answer.status().
  auto a = co_await Ask(*s, AuthRequest(std::move(password), rx));
  if (!a) co_return Fail(a.error());
  co_return Client{*c, *s, *a};
}

Task<Result<std::unique_ptr<quic::Stream>>> OpenTcp(quic::ConnectionPtr c, std::string address, size_t step) {
  auto s = co_await c->OpenStream();
  if (!s) co_return Fail(s.error());
  auto req = EncodeTcpRequest(address, RandomPaddingBytes(kTcpRequestPadding));
  if (!req) co_return Fail(req.error());
  std::span<const std::byte> wire(*req);
  for (size_t at = 0; at < wire.size();) {
    // With 25 bytes on the wire, a step of 10 writes 10, 10 and 5, and a step of 0 writes all 25.
    // Zero needs its own case, as n would otherwise stay 0 and the loop would not end.
    const size_t n = step == 0 ? wire.size() - at : std::min(step, wire.size() - at);
    auto w = co_await (*s)->Write(wire.subspan(at, n));
    if (!w) co_return Fail(w.error());
    at += n;
  }
  auto resp = co_await ReadTcpResponse(**s);
  if (!resp) co_return Fail(resp.error());
  if (!resp->ok) co_return Fail(Errorf("refused: {}", {}, resp->message));
  co_return std::move(*s);
}

namespace {
// Takes the stream, the data and the channel by value, so this detached task keeps them alive even
// if EchoThrough has already returned with a read error.
Task<void> writeAll(std::shared_ptr<quic::Stream> s, std::vector<std::byte> data, std::shared_ptr<Channel<bool>> done) {
  auto w = co_await s->Write(data);
  if (w) (void)s->CloseWrite();
  done->try_send(error_code{}, w.has_value());
}
}  // namespace

Task<Result<std::vector<std::byte>>> EchoThrough(std::unique_ptr<quic::Stream> stream, std::vector<std::byte> data) {
  std::shared_ptr<quic::Stream> s = std::move(stream);
  auto ex = co_await asio::this_coro::executor;
  // Room for one result lets writeAll post it and finish before anyone is waiting for it.
  auto done = std::make_shared<Channel<bool>>(ex, 1);
  // Taken before data is moved into the writer, which leaves the vector unspecified.
  const size_t want = data.size();
  // Writing runs beside the reading: with a large payload, an echoing peer whose own sends are
  // blocked could stop reading, and a write awaited here would then stall.
  asio::co_spawn(ex, writeAll(s, std::move(data), done), logOnError);
  std::vector<std::byte> out;
  std::vector<std::byte> buf(64 * 1024);
  // Empty data skips the loop. A stream that ends before want bytes have come back makes Read
  // fail, and the call with it.
  while (out.size() < want) {
    auto n = co_await s->Read(buf);
    if (!n) co_return Fail(n.error());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  auto [ec, wrote] = co_await done->async_receive(use_result);
  if (ec || !wrote) co_return Fail("the writes failed");
  (void)s->Close();
  co_return out;
}

Task<Result<Received>> UdpRoundTrip(quic::ConnectionPtr c, uint32_t id, uint16_t packetId, std::string target,
                                    std::vector<std::byte> payload) {
  UdpMessage m{.session_id = id, .packet_id = packetId, .address = target, .payload = std::move(payload)};
  auto parts = FragmentUdpMessage(m, c->MaxDatagramPayload());
  if (!parts) co_return Fail(parts.error());
  for (const auto& part : *parts) {
    auto bytes = EncodeUdpMessage(part);
    if (!bytes) co_return Fail(bytes.error());
    auto s = c->SendDatagram(*bytes);
    if (!s) co_return Fail(s.error());
  }
  Defragmenter defrag;
  Received out;
  for (;;) {
    auto d = co_await c->ReceiveDatagram();
    if (!d) co_return Fail(d.error());
    // Counted before reassembly, so the totals cover every fragment received, not just the one
    // that completes the packet.
    ++out.datagrams;
    out.largest = std::max(out.largest, d->size());
    auto msg = DecodeUdpMessage(*d);
    if (!msg) co_return Fail(msg.error());
    if (msg->session_id != id) co_return Fail("an answer in another session");
    auto whole = defrag.Feed(std::move(*msg));
    // Feed gives nothing while fragments are still missing, so the loop goes on to the next
    // datagram.
    if (!whole) continue;
    out.payload = std::move(whole->payload);
    out.address = whole->address;
    co_return out;
  }
}

}  // namespace lunvo::transport::hysteria2::hy2test

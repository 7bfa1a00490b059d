/*
 * Runs a QUIC listener on a loopback socket, serves it with small handlers and drives it from the
 * client side. Every server start ends in StartServerOn, which spawns acceptLoop; that loop spawns
 * the handler for each connection, and the handlers here spawn one coroutine per stream. These
 * coroutines are detached and nobody joins them: they stop when an accept, read or write fails. On
 * the client side EchoThrough writes and reads a stream at once, and EchoCheck compares what came
 * back.
 */
#include "transport/quic/quic_testing.h"

#include <openssl/sha.h>

#include <random>

#include "common/base/socket_conn.h"
#include "component/tls/key_pair.h"

namespace lunvo::transport::quic::quictest {

Pki::Pki() : pki(component::tls::tlstest::MakePki()) {}

component::tls::Config Pki::ServerTls(std::vector<std::string> alpn) const {
  component::tls::Config cfg;
  // The leaf goes first and the intermediate after it: ClientTls knows the root alone, so the
  // server has to send the link between them. If the pair doesn't load, the config is left without
  // a certificate, which NewServerTls refuses.
  auto pair = component::tls::X509KeyPair(pki.leaf.cert_pem + pki.intermediate.cert_pem, pki.leaf.key_pem);
  if (pair) cfg.Certificates.push_back(std::move(*pair));
  cfg.NextProtos = std::move(alpn);
  return cfg;
}

component::tls::Config Pki::ClientTls(std::vector<std::string> alpn) const {
  component::tls::Config cfg;
  cfg.RootCAs = std::make_shared<component::tls::CertPool>(std::vector<std::string>{pki.root.der});
  cfg.ServerName = "localhost";
  cfg.NextProtos = std::move(alpn);
  return cfg;
}

NetPacketConnPtr NewLoopbackSocket() {
  using asio::ip::udp;
  // Port 0 lets the system pick a free port; StartServerOn reads the chosen one from LocalAddr.
  return std::make_unique<UdpConn>(udp::socket(DefaultRuntime().io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
}

std::vector<std::byte> RandomBytes(size_t n) {
  static std::mt19937_64 rng(std::random_device{}());
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

std::string Sha256(const std::vector<std::byte>& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string s;
  // High half first, so the byte 0xaf becomes "af" and the digest 64 characters.
  for (unsigned char c : md) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// Closing is needed because acceptLoop holds its own reference: dropping this one alone would
// leave the listener alive.
TestServer::~TestServer() {
  if (listener) (void)listener->Close();
}

namespace {

Task<void> acceptLoop(std::shared_ptr<Listener> l, Handler h) {
  co_await QuietCancellation();
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    // Detached, so a handler that runs for the whole connection doesn't hold up the next accept.
    asio::co_spawn(co_await asio::this_coro::executor, h(*c), asio::detached);
  }
}

Task<void> echoStream(std::unique_ptr<Stream> s) {
  co_await QuietCancellation();
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->Read(buf);
    // The peer's end of stream and a read error both leave the loop here, and both lead to
    // CloseWrite; a failed write returns without it.
    if (!n) break;
    auto w = co_await s->Write(std::span(buf.data(), *n));
    if (!w) co_return;
  }
  (void)s->CloseWrite();
  // Keep the stream until the peer has everything: it ends when the peer is done with it.
  (void)co_await s->Read(buf);
}

Task<void> echoDatagrams(ConnectionPtr c) {
  co_await QuietCancellation();
  for (;;) {
    auto d = co_await c->ReceiveDatagram();
    // A failed receive ends the loop, while a failed send merely loses that datagram.
    if (!d) co_return;
    (void)c->SendDatagram(*d);
  }
}

Task<void> echoConn(ConnectionPtr c, bool datagrams) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  // Datagrams get a coroutine of their own with its own reference to the connection, since the
  // loop below is suspended in AcceptStream most of the time.
  if (datagrams) asio::co_spawn(ex, echoDatagrams(c), asio::detached);
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(ex, echoStream(std::move(*s)), asio::detached);
  }
}

Task<void> countStream(std::unique_ptr<Stream> s) {
  co_await QuietCancellation();
  auto all = co_await ReadAll(*s);
  // A stream that broke is answered with "error", so the peer can tell it from an empty one,
  // answered with "0".
  std::string n = all ? std::to_string(all->size()) : "error";
  (void)co_await s->Write(std::as_bytes(std::span(n)));
  (void)s->CloseWrite();
  std::vector<std::byte> buf(16);
  (void)co_await s->Read(buf);
}

}  // namespace

Task<void> CountingHandler(ConnectionPtr c) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(ex, countStream(std::move(*s)), asio::detached);
  }
}

std::unique_ptr<TestServer> StartServer(component::tls::Config tlsCfg, Config cfg, Handler h) {
  return StartServerOn(NewLoopbackSocket(), std::move(tlsCfg), std::move(cfg), std::move(h));
}

std::unique_ptr<TestServer> StartServerOn(NetPacketConnPtr pc, component::tls::Config tlsCfg, Config cfg, Handler h) {
  // Executor and address are read before Listen takes the socket away.
  auto ex = pc->GetExecutor();
  auto addr = pc->LocalAddr().ToAddrPort();
  auto l = Listen(std::move(pc), std::move(tlsCfg), std::move(cfg));
  // The error is dropped here: callers see a null pointer.
  if (!l) return nullptr;
  auto s = std::make_unique<TestServer>();
  s->listener = std::move(*l);
  s->addr = addr;
  asio::co_spawn(ex, acceptLoop(s->listener, std::move(h)), asio::detached);
  return s;
}

std::unique_ptr<TestServer> StartEchoServer(component::tls::Config tlsCfg, Config cfg) {
  // Read before cfg is moved into StartServer.
  bool dg = cfg.EnableDatagrams;
  return StartServer(std::move(tlsCfg), std::move(cfg), [dg](ConnectionPtr c) { return echoConn(std::move(c), dg); });
}

Task<Result<std::string>> ReadAll(NetConn& c) {
  co_await QuietCancellation();
  std::string out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      // End of stream is the successful outcome; another error discards what was read so far.
      if (n.error().Is(errors::EOF_())) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

namespace {
Task<void> writeAll(Stream* s, std::vector<std::byte> data, std::shared_ptr<Signal> done) {
  co_await QuietCancellation();
  size_t off = 0;
  while (off < data.size()) {
    // 250,000 bytes go out as 100,000, 100,000 and 50,000; empty data skips the loop and just ends
    // the stream.
    size_t n = std::min<size_t>(data.size() - off, 100'000);
    auto w = co_await s->Write(std::span(data.data() + off, n));
    if (!w) break;
    off += n;
  }
  (void)s->CloseWrite();
  // Sent after a failed write too, or EchoThrough would wait forever.
  done->try_send(error_code{});
}
}  // namespace

Task<Result<std::vector<std::byte>>> EchoThrough(Connection& c, std::vector<std::byte> data) {
  co_await QuietCancellation();
  auto s = co_await c.OpenStream();
  if (!s) co_return Fail(s.error());
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Signal>(ex, 1);
  // The echo server doesn't read while its own write is blocked, so sending a large payload in
  // full before reading could stall both ends on flow control.
  asio::co_spawn(ex, writeAll(s->get(), std::move(data), done), asio::detached);
  auto all = co_await ReadAll(**s);
  (void)co_await done->async_receive(use_result);
  // The read's error is looked at after the wait for writeAll, which uses the stream through a
  // bare pointer until it signals.
  if (!all) co_return Fail(all.error());
  auto* b = reinterpret_cast<const std::byte*>(all->data());
  co_return std::vector<std::byte>(b, b + all->size());
}

Task<Result<bool>> EchoCheck(ConnectionPtr c, std::vector<std::byte> data) {
  co_await QuietCancellation();
  // Passes a copy, as data is still needed for the comparison; a mismatch gives false, not an
  // error.
  auto echoed = co_await EchoThrough(*c, data);
  if (!echoed) co_return Fail(echoed.error());
  co_return *echoed == data;
}

Task<Result<std::vector<std::byte>>> ReceiveOne(Connection& c) { co_return co_await c.ReceiveDatagram(); }

}  // namespace lunvo::transport::quic::quictest

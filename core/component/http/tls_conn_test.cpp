#include "component/http/tls_conn.h"

#include <gtest/gtest.h>

#include "common/base/socket_conn.h"
#include "common/net/forwarding_conn.h"
#include "component/tls/tls_testing.h"

namespace lunvo::component::http {
namespace {

namespace tlstest = tls::tlstest;

// Hands the bytes of the wrapped connection over a few at a time (1 to 7 per read), so
// records and the handshake's messages arrive cut at every possible place.
class TrickleConn final : public common::net::ForwardingConn {
public:
  explicit TrickleConn(NetConnPtr&& inner, size_t cap) : BasicForwardingConn(std::move(inner)), cap_(cap) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (cap_ > 0) b = b.first(std::min(b.size(), 1 + next_++ % cap_));
    co_return co_await inner_->Read(b);
  }

private:
  size_t cap_;
  size_t next_ = 0;
};

Task<Result<std::string>> fetch(NetConnPtr conn, tls::Config cfg) {
  auto t = co_await ClientHandshake(std::move(conn), std::move(cfg));
  if (!t) co_return std::unexpected(t.error());
  const std::string req = "GET / HTTP/1.0\r\n\r\n";
  if (auto w = co_await (*t)->Write(std::as_bytes(std::span(req))); !w) co_return std::unexpected(w.error());
  std::string got;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await (*t)->Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) break;
      co_return std::unexpected(n.error());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

// The whole reply of `openssl s_server -www` (the session's details, then the closing tags)
// arrives intact however the ciphertext is cut.
TEST(TlsClientConn, ReplyIntactWhateverTheReadSizes) {
  tlstest::TempDir dir;
  auto leaf = tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}});
  auto server = tlstest::OpenSslServer::Start(
      {dir.Write("leaf.pem", leaf.cert_pem), dir.Write("key.pem", leaf.key_pem), "", ""});
  if (!server) GTEST_SKIP() << server.error().message();
  Runtime rt{2};
  std::string whole;
  for (size_t cap : {size_t(0), size_t(7), size_t(1)}) {
    SCOPED_TRACE(cap);
    asio::ip::tcp::socket sock(rt.io());
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), (*server)->port()}, ec);
    ASSERT_FALSE(ec) << ec.message();
    tls::Config cfg;
    cfg.ServerName = "localhost";
    cfg.InsecureSkipVerify = true;
    auto got = RunSync(rt.executor(),
                       fetch(std::make_unique<TrickleConn>(std::make_unique<TcpConn>(std::move(sock)), cap), cfg));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->starts_with("HTTP/1.0 200 ok\r\n")) << got->substr(0, 64);
    EXPECT_NE(got->find("</HTML>"), std::string::npos) << got->size();
    if (cap == 0) whole = *got;
  }
  EXPECT_GT(whole.size(), 1000u);
}

}  // namespace
}  // namespace lunvo::component::http

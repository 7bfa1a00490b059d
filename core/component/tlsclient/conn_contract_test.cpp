// The connection contract of our TLS client: close_notify both ways, deadlines, cancellation,
// large transfers and key updates, against an OpenSSL server in this process.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base/testing/testing.h"
#include "component/tlsclient/conn.h"
#include "component/tlsclient/openssl_peer.h"
#include "component/tlsclient/peer_test_util.h"

namespace lunvo::component::tlsclient {
namespace {

using namespace testutil;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

Config trusting(const OpenSslPeer& peer) {
  Config cfg;
  cfg.ServerName = "localhost";
  cfg.RootCAs = std::make_shared<tls::CertPool>(tls::ParseCertificatesPEM(peer.certPEM()));
  return cfg;
}

Task<Result<std::unique_ptr<UConn>>> connect(asio::io_context& io, uint16_t port, Config cfg) {
  co_await QuietCancellation();
  auto raw = DialLoopback(io, port);
  if (!raw) co_return Fail(raw.error());
  auto c = std::make_unique<UConn>(std::move(*raw), std::move(cfg), ClientHelloID{"Chrome", "133"});
  auto h = co_await c->Handshake();
  if (!h) co_return Fail(h.error());
  co_return c;
}

TEST(ConnContractTest, CloseSendsCloseNotify) {
  std::atomic<int> server_read = -2, server_error = -1;
  {
    OpenSslPeer peer({}, 1, [&](SSL* ssl) {
      char b[16];
      server_read = SSL_read(ssl, b, sizeof b);
      server_error = SSL_get_error(ssl, server_read);
    });
    Loop loop;
    auto c = loop.Run(connect(loop.io(), peer.port(), trusting(peer)));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE((*c)->Close());
    EXPECT_TRUE((*c)->Close()) << "Close is idempotent";
    auto r = loop.Run([](UConn* u) -> Task<Result<size_t>> {
      std::byte b[4];
      co_return co_await u->Read(b);
    }(c->get()));
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errors::NetClosed()));
  }
  EXPECT_EQ(server_read, 0);
  EXPECT_EQ(server_error, SSL_ERROR_ZERO_RETURN) << "the server saw close_notify, not a cut";
}

TEST(ConnContractTest, ServerCloseNotifyIsEndOfStream) {
  OpenSslPeer peer({}, 1, [](SSL* ssl) {
    SSL_write(ssl, "bye", 3);
    SSL_shutdown(ssl);
  });
  Loop loop;
  auto c = loop.Run(connect(loop.io(), peer.port(), trusting(peer)));
  ASSERT_TRUE(c);
  auto got = loop.Run([](UConn* u) -> Task<Result<std::string>> {
    std::string s;
    std::byte b[16];
    while (true) {
      auto n = co_await u->Read(b);
      if (!n) {
        if (n.error().Is(errors::EOF_())) co_return s;
        co_return Fail(n.error());
      }
      s.append(reinterpret_cast<const char*>(b), *n);
    }
  }(c->get()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "bye");
}

TEST(ConnContractTest, ReadDeadlineEndsReadAndTheConnectionStaysUsable) {
  std::atomic<bool> go{false};
  OpenSslPeer peer({}, 1, [&](SSL* ssl) {
    if (!lunvo::common::base::testing::Eventually([&] { return go.load(); }, std::chrono::seconds(60))) return;
    SSL_write(ssl, "late", 4);
    char b[4];
    SSL_read(ssl, b, 4);
  });
  Loop loop;
  auto c = loop.Run(connect(loop.io(), peer.port(), trusting(peer)));
  ASSERT_TRUE(c);
  UConn* u = c->get();
  ASSERT_TRUE(u->SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
  auto r = loop.Run([](UConn* u) -> Task<Result<size_t>> {
    std::byte b[8];
    co_return co_await u->Read(b);
  }(u));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().message();
  ASSERT_TRUE(u->SetReadDeadline(kNoDeadline));
  go = true;
  auto again = loop.Run([](UConn* u) -> Task<Result<std::string>> {
    std::byte b[8];
    auto n = co_await u->Read(b);
    if (!n) co_return Fail(n.error());
    co_return std::string(reinterpret_cast<const char*>(b), *n);
  }(u));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "late");
}

TEST(ConnContractTest, CancelledReadEndsPromptlyAndMovesNothing) {
  std::atomic<bool> go{false};
  OpenSslPeer peer({}, 1, [&](SSL* ssl) {
    if (!lunvo::common::base::testing::Eventually([&] { return go.load(); }, std::chrono::seconds(60))) return;
    SSL_write(ssl, "after", 5);
    char b[4];
    SSL_read(ssl, b, 4);
  });
  Loop loop;
  auto c = loop.Run(connect(loop.io(), peer.port(), trusting(peer)));
  ASSERT_TRUE(c);
  UConn* u = c->get();
  auto raced = loop.Run([](UConn* u) -> Task<Result<bool>> {
    std::byte b[8];
    auto r = co_await OnStrand(u->Read(b) || Sleep(30ms));
    co_return r.index() == 1;
  }(u));
  ASSERT_TRUE(raced);
  EXPECT_TRUE(*raced) << "the timer must win against a read with nothing to read";
  go = true;
  auto again = loop.Run([](UConn* u) -> Task<Result<std::string>> {
    std::byte b[8];
    auto n = co_await u->Read(b);
    if (!n) co_return Fail(n.error());
    co_return std::string(reinterpret_cast<const char*>(b), *n);
  }(u));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "after");
}

struct BulkCase {
  std::string name;
  OpenSslPeer::Options server;
  bool key_update;
};
class BulkTest : public ::testing::TestWithParam<BulkCase> {};

// 8 MiB through the server and back: every record boundary and sequence number is exercised.
TEST_P(BulkTest, EchoesEveryByte) {
  const BulkCase& c = GetParam();
  constexpr size_t kSize = 8 << 20;
  OpenSslPeer peer(c.server, 1, [&](SSL* ssl) {
    std::vector<char> b(64 * 1024);
    size_t total = 0;
    bool updated = false;
    while (total < kSize) {
      const int n = SSL_read(ssl, b.data(), static_cast<int>(b.size()));
      if (n <= 0) return;
      if (c.key_update && !updated && total > kSize / 2) {
        SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
        updated = true;
      }
      if (SSL_write(ssl, b.data(), n) != n) return;
      total += static_cast<size_t>(n);
    }
  });
  Loop loop;
  auto cfg = trusting(peer);
  auto conn = loop.Run(connect(loop.io(), peer.port(), cfg));
  ASSERT_TRUE(conn) << conn.error().message();
  std::string data(kSize, 0);
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto echoed = loop.Run([](UConn* u, const std::string* data) -> Task<Result<std::string>> {
    std::string back;
    std::vector<std::byte> b(100000);
    size_t sent = 0;
    while (back.size() < data->size()) {
      if (sent < data->size()) {
        const size_t n = std::min<size_t>(300001, data->size() - sent);
        auto w = co_await u->Write(std::as_bytes(std::span(data->data() + sent, n)));
        if (!w) co_return Fail(w.error());
        sent += n;
      }
      while (back.size() < sent) {
        auto r = co_await u->Read(b);
        if (!r) co_return Fail(r.error());
        back.append(reinterpret_cast<const char*>(b.data()), *r);
      }
    }
    co_return back;
  }(conn->get(), &data));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_TRUE(*echoed == data);
}

INSTANTIATE_TEST_SUITE_P(
    Suites, BulkTest,
    ::testing::Values(BulkCase{"tls13_aes128", {.ciphersuites = "TLS_AES_128_GCM_SHA256"}, false},
                      BulkCase{"tls13_aes256_key_update", {.ciphersuites = "TLS_AES_256_GCM_SHA384"}, true},
                      BulkCase{"tls13_chacha", {.ciphersuites = "TLS_CHACHA20_POLY1305_SHA256"}, false},
                      BulkCase{"tls12_aes128", {.version = TLS1_2_VERSION, .cipher_list = "ECDHE-ECDSA-AES128-GCM-SHA256"}, false},
                      BulkCase{"tls12_chacha", {.version = TLS1_2_VERSION, .cipher_list = "ECDHE-ECDSA-CHACHA20-POLY1305"}, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::component::tlsclient

namespace lunvo::component::tlsclient {
namespace {

using namespace testutil;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(ConnContractTest, CancelledHandshakeLeavesTheConnectionFailed) {
  // A server that accepts but never answers: the hello waits forever.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Loop loop;
  auto raw = DialLoopback(loop.io(), ntohs(a.sin_port));
  ASSERT_TRUE(raw);
  Config cfg;
  cfg.ServerName = "localhost";
  UConn conn(std::move(*raw), cfg, {"Chrome", "133"});
  auto raced = loop.Run([](UConn* c) -> Task<Result<bool>> {
    auto r = co_await OnStrand(c->Handshake() || Sleep(50ms));
    co_return r.index() == 1;
  }(&conn));
  ASSERT_TRUE(raced);
  EXPECT_TRUE(*raced);
  auto again = loop.Run(conn.Handshake());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(errors::Canceled())) << again.error().message();
  (void)conn.Close();
  ::close(fd);
}

// A configured ECH list that gives nothing to encrypt to must not fall back to sending the
// name in the clear.
struct UnusableListCase {
  std::string name;
  Bytes list;
  std::string want;
};
class UnusableEchListTest : public ::testing::TestWithParam<UnusableListCase> {};

TEST_P(UnusableEchListTest, RefusesToSendTheNameInClear) {
  Config cfg;
  cfg.ServerName = "hidden.example";
  cfg.EncryptedClientHelloConfigList = GetParam().list;
  UConn conn(std::make_unique<common::base::testing::InertConn<>>(), cfg, {"Chrome", "133"});
  auto r = conn.BuildHandshakeState();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(GetParam().want), std::string::npos) << r.error().message();
  EXPECT_EQ(conn.Hello(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, UnusableEchListTest,
    ::testing::Values(UnusableListCase{"truncated_config", {0x00, 0x04, 0xfe, 0x0d, 0x00, 0x00}, "malformed ECHConfig"},
                      UnusableListCase{"bad_list_length", {0x00, 0x09, 0xfe, 0x0d}, "malformed ECHConfigList"},
                      // Only an unknown version: nothing this client can encrypt to.
                      UnusableListCase{"unknown_version_only", {0x00, 0x06, 0xfe, 0x0a, 0x00, 0x02, 0x01, 0x02},
                                       "no Encrypted Client Hello configuration"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::component::tlsclient

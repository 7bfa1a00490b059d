// Our HTTP/3 client against ngtcp2's example HTTP/3 server (gtlsserver, nghttp3 inside).

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "testing/peers.h"
#include "transport/quic/h3/h3_testing_test.h"

namespace lunvo::transport::quic::h3 {
namespace {

using namespace testing;
using quic::quictest::RunBounded;
using quic::quictest::Sha256;

TEST(H3PeersTest, Ngtcp2ServerAnswersConcurrentGetsOverOurTransport) {
  if (!std::filesystem::exists("/usr/sbin/gtlsserver")) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is missing";
  quic::quictest::Pki pki;
  component::tls::tlstest::TempDir dir;
  auto key = dir.Write("key.pem", pki.pki.leaf.key_pem);
  auto cert = dir.Write("cert.pem", pki.pki.leaf.cert_pem + pki.pki.intermediate.cert_pem);
  std::filesystem::create_directories(dir.path() + "/htdocs");
  auto big = quic::quictest::RandomBytes(size_t{1} << 20);
  auto small = quic::quictest::RandomBytes(1000);
  for (auto& [name, data] : {std::pair{"big", &big}, std::pair{"small", &small}}) {
    std::ofstream f(dir.path() + "/htdocs/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
  }
  const uint16_t port = lunvo::testing::FreePort(true);
  lunvo::testing::Process server({"/usr/sbin/gtlsserver", "-q", "-d", dir.path() + "/htdocs", "127.0.0.1",
                                  std::to_string(port), key, cert});
  const auto addr = *AddrPort::Parse("127.0.0.1:" + std::to_string(port));
  TransportOptions o;
  o.Dial = [&pki, addr](Context, std::string) -> Task<Result<quic::ConnectionPtr>> {
    quic::Config cfg;
    cfg.HandshakeIdleTimeout = 1000ms;
    return quic::Dial(quic::quictest::NewLoopbackSocket(), addr, pki.ClientTls({"h3"}), cfg);
  };
  Transport t(std::move(o));
  auto get = [&](std::string path) -> Result<http::Response> {
    http::Request req;
    req.Url = *http::ParseURL("https://localhost:" + std::to_string(port) + path);
    return RunBounded(30s, [&]() -> Task<Result<http::Response>> { co_return co_await t.RoundTrip(Context{}, req); });
  };
  // The server may still be starting.
  Result<http::Response> first = Fail("no attempt");
  (void)lunvo::common::base::testing::Eventually([&] {
    first = get("/small");
    return bool(first);
  }, 10s);
  ASSERT_TRUE(first) << first.error().message();
  const int dials = t.DialsForTest();  // the attempts while the server started included
  EXPECT_EQ(first->StatusCode, 200);
  EXPECT_EQ(Sha256(std::vector<std::byte>(reinterpret_cast<const std::byte*>(first->Body.data()),
                                          reinterpret_cast<const std::byte*>(first->Body.data()) + first->Body.size())),
            Sha256(small));
  // Four at once on the one connection, the big file each time.
  std::vector<std::future<Result<http::Response>>> all;
  for (int i = 0; i < 4; ++i) all.push_back(std::async(std::launch::async, get, std::string("/big")));
  for (auto& f : all) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->StatusCode, 200);
    std::vector<std::byte> body(reinterpret_cast<const std::byte*>(r->Body.data()),
                                reinterpret_cast<const std::byte*>(r->Body.data()) + r->Body.size());
    EXPECT_EQ(Sha256(body), Sha256(big));
  }
  auto missing = get("/nothing-here");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->StatusCode, 404);
  EXPECT_EQ(t.DialsForTest(), dials) << "every request was a stream of the one connection";
}

}  // namespace
}  // namespace lunvo::transport::quic::h3

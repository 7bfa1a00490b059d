#include "component/resource/http_request.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/peers.h"

namespace lunvo::component::resource {
namespace {

// A dispatcher stand-in: records what enters and answers every connection with one response.
class AnsweringTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr metadata) override {
    {
      std::lock_guard lk(mu);
      seen.push_back(*metadata);
    }
    asio::co_spawn(DefaultRuntime().executor(), serve(std::move(conn)), logOnError);
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }

  static Task<void> serve(NetConnPtr conn) {
    std::string req;
    std::vector<std::byte> buf(4096);
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await conn->Read(buf);
      if (!n || *n == 0) co_return;
      req.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\ninner";
    (void)co_await conn->Write(std::as_bytes(std::span(resp.data(), resp.size())));
    (void)conn->Close();
  }

  std::mutex mu;
  std::vector<constant::Metadata> seen;
};

template <typename T>
T run(Task<T> t) {
  return RunSync(DefaultRuntime().executor(), std::move(t));
}

TEST(HttpRequest, EntersDispatcherAsInnerConnection) {
  auto tunnel = std::make_shared<AnsweringTunnel>();
  SetInnerDialer(NewTunnelInnerDialer(tunnel, [] { return true; }));
  auto r = run(HttpRequest(Context::Background(), "http://sub.example.invalid:8080/list", "get", {}, std::nullopt,
                           {WithSpecialProxy("via")}));
  SetInnerDialer(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, "inner");
  std::lock_guard lk(tunnel->mu);
  ASSERT_EQ(tunnel->seen.size(), 1u);
  EXPECT_EQ(tunnel->seen[0].Type, constant::Type::Inner);
  EXPECT_EQ(tunnel->seen[0].Host, "sub.example.invalid");
  EXPECT_EQ(tunnel->seen[0].DstPort, 8080);
  EXPECT_EQ(tunnel->seen[0].SpecialProxy, "via");
}

TEST(HttpRequest, RefusedDispatcherFallsBackToDirect) {
  auto nginx = lunvo::testing::Nginx::Start();
  if (nginx.port == 0) GTEST_SKIP() << "nginx unavailable";
  auto tunnel = std::make_shared<AnsweringTunnel>();
  SetInnerDialer(NewTunnelInnerDialer(tunnel, [] { return false; }));
  SetUA("lunvo-test-agent");
  auto r = run(HttpRequest(Context::Background(), fmt::format("http://127.0.0.1:{}/ok", nginx.port), "GET", {},
                           std::nullopt));
  SetInnerDialer(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, "ok");
  std::lock_guard lk(tunnel->mu);
  EXPECT_TRUE(tunnel->seen.empty());
}

TEST(HttpRequest, TooManyRedirectsFail) {
  auto nginx = lunvo::testing::Nginx::StartWith("    location = /loop { return 302 /loop; }\n");
  if (nginx.port == 0) GTEST_SKIP() << "nginx unavailable";
  auto r = run(HttpRequest(Context::Background(), fmt::format("http://127.0.0.1:{}/loop", nginx.port), "GET", {},
                           std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stopped after 10 redirects");
  EXPECT_EQ(nginx.WaitRequestCount(11), 11);
}

TEST(HttpRequest, CanonicalHeaderKeys) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("IF-NONE-MATCH"), "If-None-Match");
  EXPECT_EQ(CanonicalHeaderKey("x"), "X");
}

}  // namespace
}  // namespace lunvo::component::resource

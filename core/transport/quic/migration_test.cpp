// A client that moves to another local port mid-connection (a NAT rebinding, or Hysteria's port
// hopping), the stream open that does not wait for credit, and the close a peer sends.

#include <mutex>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace quictest;
using common::base::testing::Eventually;

// A client socket the test can swap for a fresh one: later datagrams leave from (and are read
// on) the new port, the old socket is closed.
class RebindingConn final : public NetPacketConn {
public:
  RebindingConn() : cur_(NewLoopbackSocket()), ex_(cur_->GetExecutor()) {}
  void Rebind() {
    std::shared_ptr<NetPacketConn> fresh = NewLoopbackSocket();
    std::shared_ptr<NetPacketConn> old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(cur_, fresh);
    }
    (void)old->Close();
  }
  uint16_t Port() const { return current()->LocalAddr().Port(); }

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto c = current();
      auto r = co_await c->ReadFrom(buf);
      // The socket read from was swapped out under the read: read the new one.
      if (!r && c != current() && !closed_) continue;
      co_return r;
    }
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    auto c = current();
    co_return co_await c->WriteTo(buf, to);
  }
  Result<void> Close() override {
    closed_ = true;
    return current()->Close();
  }
  Addr LocalAddr() const override { return current()->LocalAddr(); }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline t) override { return current()->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  std::shared_ptr<NetPacketConn> current() const {
    std::lock_guard lk(mu_);
    return cur_;
  }
  mutable std::mutex mu_;
  std::shared_ptr<NetPacketConn> cur_;  // guarded by mu_
  asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
};

// The server answers at the client's new address once it moved: the connection carries on.
TEST(QuicMigration, ServerFollowsAClientThatMovedToAnotherPort) {
  Pki pki;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), {});
  auto r = RunBounded(30s, [&]() -> Task<Result<std::vector<std::string>>> {
    auto pc = std::make_unique<RebindingConn>();
    auto* rebinding = pc.get();
    Config cfg;
    cfg.MaxIdleTimeout = 10s;
    auto tls = pki.ClientTls({"h3"});
    auto conn = co_await Dial(std::move(pc), server->addr, std::move(tls), cfg);
    if (!conn) co_return Fail(conn.error());
    std::vector<std::string> digests;
    std::vector<uint16_t> ports;
    for (int round = 0; round < 3; ++round) {
      ports.push_back(rebinding->Port());
      auto data = RandomBytes(200'000);
      auto echoed = co_await EchoThrough(**conn, data);
      if (!echoed) co_return Fail(Errorf("round {}: %w", echoed.error(), round));
      digests.push_back(Sha256(*echoed) == Sha256(data) ? "same" : "differs");
      rebinding->Rebind();
    }
    EXPECT_NE(ports[0], ports[1]);
    EXPECT_NE(ports[1], ports[2]);
    co_return digests;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"same", "same", "same"}));
}

// TryOpenStream gives a stream while there is credit and ErrStreamLimit() at once without it.
TEST(QuicStreams, TryOpenStreamDoesNotWaitForCredit) {
  Pki pki;
  Config scfg;
  scfg.MaxIncomingStreams = 2;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), scfg);
  auto r = RunBounded(20s, [&]() -> Task<Result<std::vector<std::string>>> {
    Config cfg;
    auto tls = pki.ClientTls({"h3"});
    auto conn = co_await Dial(NewLoopbackSocket(), server->addr, std::move(tls), cfg);
    if (!conn) co_return Fail(conn.error());
    std::vector<std::string> outcomes;
    std::vector<std::unique_ptr<Stream>> held;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await (*conn)->TryOpenStream();
      if (s) {
        outcomes.push_back("opened");
        held.push_back(std::move(*s));
      } else {
        outcomes.push_back(s.error().Is(ErrStreamLimit()) ? "limit" : s.error().message());
      }
    }
    (void)(*conn)->CloseWithError(0, "");
    auto after = co_await (*conn)->TryOpenStream();
    outcomes.push_back(after ? "opened" : after.error().Is(ErrStreamLimit()) ? "limit" : "closed");
    co_return outcomes;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"opened", "opened", "limit", "closed"}));
}

Task<void> holdUntilDone(ConnectionPtr c, std::shared_ptr<std::vector<ConnectionPtr>> seen,
                         std::shared_ptr<std::mutex> mu) {
  {
    std::lock_guard lk(*mu);
    seen->push_back(c);
  }
  (void)co_await c->Done();
}

// The code and reason of a peer's CONNECTION_CLOSE are kept for the other end.
TEST(QuicClose, PeerCloseInfoCarriesCodeAndReason) {
  Pki pki;
  auto seen = std::make_shared<std::vector<ConnectionPtr>>();
  auto mu = std::make_shared<std::mutex>();
  auto server = StartServer(pki.ServerTls({"h3"}), {}, [seen, mu](ConnectionPtr c) { return holdUntilDone(c, seen, mu); });
  struct Case {
    uint64_t code;
    std::string reason;
  };
  const std::vector<Case> cases = {{0, ""}, {2, "auth error"}, {0x42, "bye"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
      Config cfg;
      auto tls = pki.ClientTls({"h3"});
      auto conn = co_await Dial(NewLoopbackSocket(), server->addr, std::move(tls), cfg);
      if (!conn) co_return Fail(conn.error());
      EXPECT_FALSE((*conn)->PeerCloseInfo().has_value());
      std::function<bool()> accepted = [&] {
        std::lock_guard lk(*mu);
        return seen->size() == i + 1;
      };
      auto ok = co_await common::base::testing::EventuallyAsync(std::move(accepted));
      if (!ok) co_return Fail("the server did not accept");
      (void)(*conn)->CloseWithError(cases[i].code, cases[i].reason);
      co_return Result<void>{};
    });
    ASSERT_TRUE(r) << r.error().message();
    ConnectionPtr sc;
    {
      std::lock_guard lk(*mu);
      ASSERT_EQ(seen->size(), i + 1);
      sc = seen->back();
    }
    ASSERT_TRUE(Eventually([&] { return sc->PeerCloseInfo().has_value(); }, 10s)) << i;
    EXPECT_TRUE(sc->PeerCloseInfo()->Application) << i;
    EXPECT_EQ(sc->PeerCloseInfo()->Code, cases[i].code) << i;
    EXPECT_EQ(sc->PeerCloseInfo()->Reason, cases[i].reason) << i;
    EXPECT_TRUE(sc->CloseReason().has_value() && sc->CloseReason()->Is(ErrPeerClosed())) << i;
  }
}

}  // namespace
}  // namespace lunvo::transport::quic

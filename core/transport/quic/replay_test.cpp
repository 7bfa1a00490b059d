// A replayed 0-RTT first flight: the listener took the client's early data once, and the same
// ClientHello sent again (from another port, after the first connection is gone) gets none.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "transport/quic/conn_impl.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace quictest;

// Keeps a copy of every datagram the client sends while recording is on.
struct Capture {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  std::atomic<bool> recording{true};
};

class CapturingConn final : public NetPacketConn {
public:
  CapturingConn(NetPacketConnPtr inner, std::shared_ptr<Capture> cap) : inner_(std::move(inner)), cap_(std::move(cap)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override { return inner_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    if (cap_->recording) {
      std::lock_guard lk(cap_->mu);
      auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      cap_->sent.emplace_back(p, p + buf.size());
    }
    co_return co_await inner_->WriteTo(buf, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

private:
  NetPacketConnPtr inner_;
  std::shared_ptr<Capture> cap_;
};

struct Seen {
  size_t early = 0, inProgress = 0, routes = 0;
};
Task<Seen> seenOn(std::shared_ptr<Endpoint> ep) {
  co_return Seen{ep->earlyTaken, ep->HandshakesInProgress(), ep->Routes()};
}

TEST(QuicReplayTest, AReplayedZeroRttFlightGetsNoEarlyData) {
  Pki pki;
  Config scfg;
  scfg.Allow0RTT = true;
  auto served = std::make_shared<std::atomic<int>>(0);
  auto server = StartServer(pki.ServerTls({"r"}), scfg, [served](ConnectionPtr c) -> Task<void> {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    ++*served;
    auto all = co_await ReadAll(**s);
    if (all) (void)co_await (*s)->Write(std::as_bytes(std::span(*all)));
    (void)(*s)->CloseWrite();
    (void)co_await c->Done();
  });
  auto ep = EndpointOf(*server->listener);
  auto seen = [&] { return RunSync(ep->Executor(), seenOn(ep)); };
  auto cap = std::make_shared<Capture>();
  Config ccfg;
  ccfg.Sessions = std::make_shared<SessionCache>();
  auto tls = pki.ClientTls({"r"});
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    {
      auto first = co_await Dial(NewLoopbackSocket(), server->addr, tls, ccfg);
      if (!first) co_return Fail(first.error());
      std::function<bool()> ticketed = [s = ccfg.Sessions] { return s->Size() != 0; };
      auto ticket = common::base::testing::EventuallyAsync(std::move(ticketed), 1s);
      (void)co_await std::move(ticket);
      if (ccfg.Sessions->Size() == 0) co_return Fail("no ticket");
      (void)(*first)->CloseWithError(0, "");
    }
    auto second = co_await DialEarly(std::make_unique<CapturingConn>(NewLoopbackSocket(), cap), server->addr, tls, ccfg);
    if (!second) co_return Fail(second.error());
    if (!(*second)->State().Used0RTT) co_return Fail("the second dial did not go early");
    auto s = co_await (*second)->OpenStream();
    if (!s) co_return Fail(s.error());
    std::string req = "early request";
    auto w = co_await (*s)->Write(std::as_bytes(std::span(req)));
    if (!w) co_return Fail(w.error());
    (void)(*s)->CloseWrite();
    auto hs = co_await (*second)->HandshakeComplete();
    if (!hs) co_return Fail(hs.error());
    cap->recording = false;
    auto back = co_await ReadAll(**s);
    if (!back) co_return Fail(back.error());
    if (*back != req) co_return Fail("echo differs");
    if (!(*second)->State().Used0RTT) co_return Fail("the server refused the first flight's early data");
    (void)(*second)->CloseWithError(0, "");
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(seen().early, 1u);
  std::vector<std::vector<uint8_t>> flight;
  {
    std::lock_guard lk(cap->mu);
    flight = cap->sent;
  }
  ASSERT_FALSE(flight.empty());

  // Replayed once the first connections are gone: the server makes a connection of it (the
  // hello is sound), but takes no early data, and the handshake never completes.
  auto wait = [&](auto pred) {
    (void)common::base::testing::Eventually([&] { return pred(seen()); });
    return seen();
  };
  // (While the second connection lived, its first id would route the replay to it.)
  ASSERT_EQ(wait([](const Seen& s) { return s.routes == 0; }).routes, 0u);
  asio::io_context io;
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (const auto& d : flight) raw.send_to(asio::buffer(d), server->addr.ToUdp());
  auto after = wait([](const Seen& s) { return s.inProgress >= 1; });
  EXPECT_EQ(after.inProgress, 1u) << "the replayed hello reached the handshake";
  // The hello fits its first datagram, so the early data was taken or refused right there.
  EXPECT_EQ(after.early, 1u) << "the replayed flight's early data was taken";
  EXPECT_EQ(served->load(), 1) << "the request was served once";
}

// A server that refuses the early data its ticket allowed (its store of hellos seen is full of
// live ones): the client still connects, and what it wrote early reaches the server in 1-RTT.
TEST(QuicReplayTest, RefusedEarlyDataFallsBackToOneRtt) {
  Pki pki;
  Config scfg;
  scfg.Allow0RTT = true;
  auto server = StartEchoServer(pki.ServerTls({"r"}), scfg);
  auto ep = EndpointOf(*server->listener);
  Config ccfg;
  ccfg.Sessions = std::make_shared<SessionCache>();
  auto tls = pki.ClientTls({"r"});
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    {
      auto first = co_await Dial(NewLoopbackSocket(), server->addr, tls, ccfg);
      if (!first) co_return Fail(first.error());
      std::function<bool()> ticketed = [s = ccfg.Sessions] { return s->Size() != 0; };
      auto ticket = common::base::testing::EventuallyAsync(std::move(ticketed), 1s);
      (void)co_await std::move(ticket);
      if (ccfg.Sessions->Size() == 0) co_return Fail("no ticket");
    }
    auto fill = [](std::shared_ptr<Endpoint> ep) -> Task<void> {
      const time_t now = time(nullptr);
      for (size_t i = 0; i < SeenHellos::kMaxEntries; ++i) ep->serverTls->seenHellos.Add(std::to_string(i), now + 60, now);
      co_return;
    };
    co_await OnConnExecutor(ep->Executor(), fill(ep));
    auto second = co_await DialEarly(NewLoopbackSocket(), server->addr, tls, ccfg);
    if (!second) co_return Fail(second.error());
    if ((*second)->State().HandshakeComplete) co_return Fail("the client had no early data to send");
    auto d = RandomBytes(3000);
    auto echoed = co_await EchoThrough(**second, d);
    if (!echoed) co_return Fail(echoed.error());
    EXPECT_EQ(*echoed, d);
    auto st = (*second)->State();
    EXPECT_TRUE(st.HandshakeComplete);
    EXPECT_FALSE(st.Used0RTT) << "the client believes its early data was taken";
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(RunSync(ep->Executor(), seenOn(ep)).early, 0u);
}

}  // namespace
}  // namespace lunvo::transport::quic

// HTTP datagrams bound to request streams: on only when both sides announced them and QUIC
// carries datagrams, each stream's kept apart by its quarter stream id, dropped for streams that
// are closed or unknown.
#include <gtest/gtest.h>

#include <mutex>

#include "common/base/testing/testing.h"
#include "component/h3/error_code.h"
#include "component/h3/settings.h"
#include "component/h3/varint.h"
#include "transport/quic/h3/h3_testing_test.h"
#include "transport/quic/h3/session.h"

namespace lunvo::transport::quic::h3 {
namespace {

using namespace testing;
using component::h3::Setting;
using quic::quictest::RunBounded;

constexpr uint64_t kDatagramSetting = component::h3::kSettingsH3Datagram;

quic::Config quicDatagrams(bool on) {
  quic::Config c;
  c.EnableDatagrams = on;
  return c;
}

SessionOptions announcing(bool datagrams) {
  SessionOptions o;
  o.Settings = {{component::h3::kSettingsEnableConnectProtocol, 1}};
  if (datagrams) o.Settings.push_back({kDatagramSetting, 1});
  return o;
}

std::vector<std::byte> text(const std::string& s) {
  auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

std::string text(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// What the server's streams received as datagrams, by stream id.
struct Received {
  std::mutex mu;
  std::map<int64_t, std::vector<std::string>> byStream;  // guarded by mu
  std::map<int64_t, bool> endedWithClose;               // guarded by mu: the receive failed once closed
  std::vector<std::string> Of(int64_t id) {
    std::lock_guard lk(mu);
    return byStream[id];
  }
};

// Echoes each datagram on the stream it came on, with "@<stream id>" after it and the same
// context id, until the stream closes.
Task<void> echoDatagrams(std::shared_ptr<Received> got, StreamPtr s) {
  co_await QuietCancellation();
  for (;;) {
    auto d = co_await s->ReceiveDatagram();
    if (!d) {
      std::lock_guard lk(got->mu);
      got->endedWithClose[s->Id()] = true;
      co_return;
    }
    {
      std::lock_guard lk(got->mu);
      got->byStream[s->Id()].push_back(text(d->payload));
    }
    auto back = text(text(d->payload) + "@" + std::to_string(s->Id()));
    (void)co_await s->SendDatagram(back, d->contextId);
  }
}

// Every CONNECT is answered with 200; its datagrams are echoed and its body too, until the
// client ends it.
Task<void> datagramServer(std::shared_ptr<Received> got, StreamPtr s) {
  co_await QuietCancellation();
  auto head = co_await s->Head();
  if (!head) co_return;
  Headers ok = {{":status", "200"}, {"capsule-protocol", "?1"}};
  if (!co_await s->Respond(std::move(ok))) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, echoDatagrams(got, s), logOnError);
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) co_return;
  }
  s->CloseWrite();
}

Headers connectIp() {
  return {{":method", "CONNECT"}, {":protocol", "connect-ip"}, {":scheme", "https"},
          {":path", "/vpn"},      {":authority", "proxy.example"}, {"capsule-protocol", "?1"}};
}

Headers holdHead() {
  auto h = connectIp();
  for (auto& [k, v] : h) {
    if (k == ":path") v = "/hold";
  }
  return h;
}

struct DatagramServer {
  explicit DatagramServer(bool announce = true, bool quicOn = true)
      : got(std::make_shared<Received>()),
        srv([g = got](StreamPtr s) { return datagramServer(g, std::move(s)); }, quicDatagrams(quicOn),
            announcing(announce)) {}
  std::shared_ptr<Received> got;
  TestServer srv;
};

// A tunnel whose answer arrived, on a client session whose peer settings are known.
Task<Result<StreamPtr>> tunnel(SessionPtr s) {
  auto peer = co_await s->PeerSettings();
  if (!peer) co_return Fail(peer.error());
  auto st = co_await s->Open(connectIp(), true);
  if (!st) co_return Fail(st.error());
  auto head = co_await (*st)->Head();
  if (!head) co_return Fail(head.error());
  if (HeaderValue(*head, ":status") != "200") co_return Fail("status " + HeaderValue(*head, ":status"));
  co_return *st;
}

// A QUIC datagram as the session makes them: stream id, context id 0, payload.
std::vector<uint8_t> rawDatagram(int64_t streamId, const std::string& payload) {
  return component::h3::EncodeQuicDatagram(static_cast<uint64_t>(streamId), 0,
                                           std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// A QUIC datagram of the stream's quarter id alone: no context id.
std::vector<std::byte> quarterIdAlone(int64_t streamId) {
  std::vector<uint8_t> v;
  component::h3::AppendVarint(v, static_cast<uint64_t>(streamId) / 4);
  return std::vector<std::byte>(reinterpret_cast<const std::byte*>(v.data()),
                                reinterpret_cast<const std::byte*>(v.data()) + v.size());
}

Task<Result<SessionPtr>> dialDatagrams(const TestServer& srv) {
  co_return co_await DialSession(srv, announcing(true), quicDatagrams(true));
}

TEST(H3DatagramTest, TwoStreamsDatagramsNeverMix) {
  DatagramServer ds;
  ASSERT_TRUE(ds.srv.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    auto s = co_await dialDatagrams(ds.srv);
    if (!s) co_return Fail(s.error());
    auto a = co_await tunnel(*s);
    if (!a) co_return Fail(a.error());
    auto b = co_await tunnel(*s);
    if (!b) co_return Fail(b.error());
    EXPECT_TRUE((*s)->DatagramsOn());
    for (int i = 0; i < 20; ++i) {
      const uint64_t ctx = (i % 2) * 2;  // context ids travel as they are
      const std::string pa = "a-" + std::to_string(i), pb = "b-" + std::to_string(i);
      if (auto w = co_await (*a)->SendDatagram(text(pa), ctx); !w) co_return Fail(w.error());
      if (auto w = co_await (*b)->SendDatagram(text(pb), ctx); !w) co_return Fail(w.error());
      // b's echo is read first: a's waits on its own stream meanwhile.
      auto eb = co_await (*b)->ReceiveDatagram();
      if (!eb) co_return Fail(eb.error());
      auto ea = co_await (*a)->ReceiveDatagram();
      if (!ea) co_return Fail(ea.error());
      EXPECT_EQ(text(ea->payload), pa + "@" + std::to_string((*a)->Id()));
      EXPECT_EQ(text(eb->payload), pb + "@" + std::to_string((*b)->Id()));
      EXPECT_EQ(ea->contextId, ctx);
      EXPECT_EQ(eb->contextId, ctx);
    }
    co_return true;
  });
  ASSERT_TRUE(r) << r.error().message();
}

// A datagram for a stream that is closed, or that never was, goes nowhere: not to another
// stream, and the connection goes on.
TEST(H3DatagramTest, DatagramsOfClosedAndUnknownStreamsAreDropped) {
  DatagramServer ds;
  ASSERT_TRUE(ds.srv.server);
  int64_t closedId = -1, openId = -1;
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    auto s = co_await dialDatagrams(ds.srv);
    if (!s) co_return Fail(s.error());
    auto a = co_await tunnel(*s);
    if (!a) co_return Fail(a.error());
    auto b = co_await tunnel(*s);
    if (!b) co_return Fail(b.error());
    closedId = (*a)->Id();
    openId = (*b)->Id();
    if (auto w = co_await (*a)->SendDatagram(text("before")); !w) co_return Fail(w.error());
    auto echo = co_await (*a)->ReceiveDatagram();
    if (!echo) co_return Fail(echo.error());
    // a ends both ways: once its end is read, the server has closed its side of the stream.
    (*a)->CloseWrite();
    auto rest = co_await ReadBody(**a);
    if (!rest) co_return Fail(rest.error());
    auto late = co_await (*a)->SendDatagram(text("late"));
    EXPECT_FALSE(late) << "sent on a closed stream";
    auto& conn = *(*s)->Connection();
    // The same datagrams as the session would send them, straight on the connection.
    const std::array<int64_t, 2> targets{closedId, 4000};
    for (int64_t id : targets) {
      auto frame = rawDatagram(id, "x");
      if (auto w = conn.SendDatagram(std::as_bytes(std::span(frame))); !w) co_return Fail(w.error());
    }
    // Datagrams are handled in order: b's echo comes after the two were dropped.
    if (auto w = co_await (*b)->SendDatagram(text("after")); !w) co_return Fail(w.error());
    auto eb = co_await (*b)->ReceiveDatagram();
    if (!eb) co_return Fail(eb.error());
    EXPECT_EQ(text(eb->payload), "after@" + std::to_string(openId));
    co_return (*s)->Alive();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(ds.got->Of(closedId), std::vector<std::string>{"before"});
  EXPECT_EQ(ds.got->Of(openId), std::vector<std::string>{"after"});
  EXPECT_TRUE(ds.got->Of(4000).empty());
  std::lock_guard lk(ds.got->mu);
  EXPECT_TRUE(ds.got->endedWithClose[closedId]) << "the closed stream's receive did not end";
}

TEST(H3DatagramTest, CancelledReceiveEndsPromptlyAndTakesNothing) {
  DatagramServer ds;
  ASSERT_TRUE(ds.srv.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    using namespace asio::experimental::awaitable_operators;
    auto s = co_await dialDatagrams(ds.srv);
    if (!s) co_return Fail(s.error());
    auto a = co_await tunnel(*s);
    if (!a) co_return Fail(a.error());
    for (int i = 0; i < 3; ++i) {
      auto raced = co_await ((*a)->ReceiveDatagram() || Sleep(20ms));
      EXPECT_EQ(raced.index(), 1u) << "a datagram nobody sent";
    }
    // The receives that were cancelled left no waiter behind to take the next datagram.
    if (auto w = co_await (*a)->SendDatagram(text("one")); !w) co_return Fail(w.error());
    auto d = co_await (*a)->ReceiveDatagram();
    if (!d) co_return Fail(d.error());
    co_return text(d->payload) == "one@" + std::to_string((*a)->Id());
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

// A receive that waits ends when the connection does.
TEST(H3DatagramTest, WaitingReceiveEndsWithTheConnection) {
  DatagramServer ds;
  ASSERT_TRUE(ds.srv.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    auto s = co_await dialDatagrams(ds.srv);
    if (!s) co_return Fail(s.error());
    auto a = co_await tunnel(*s);
    if (!a) co_return Fail(a.error());
    ds.srv.server->CloseSessions();
    auto d = co_await (*a)->ReceiveDatagram();
    EXPECT_FALSE(d);
    if (!d) {
      EXPECT_TRUE(d.error().Is(quic::ErrPeerClosed())) << d.error().message();
    }
    co_return true;
  });
  ASSERT_TRUE(r) << r.error().message();
}

// A stream whose datagrams nobody reads keeps the first kStreamDatagramQueue of them and drops
// the rest; a datagram that arrives once there is room again is kept.
struct Holder {
  explicit Holder(const asio::any_io_executor& ex) : release(std::make_shared<Signal>(ex, 1)) {}
  std::shared_ptr<Signal> release;
  std::mutex mu;
  std::vector<std::string> read;  // guarded by mu: what the held stream read once released
  std::shared_ptr<Signal> done = std::make_shared<Signal>(DefaultRuntime().ConnIo(), 1);
};

Task<void> holdingServer(std::shared_ptr<Holder> h, std::shared_ptr<Received> got, StreamPtr s) {
  co_await QuietCancellation();
  auto head = co_await s->Head();
  if (!head) co_return;
  if (HeaderValue(*head, ":path") != "/hold") co_return co_await datagramServer(got, std::move(s));
  Headers ok = {{":status", "200"}};
  if (!co_await s->Respond(std::move(ok))) co_return;
  (void)co_await h->release->async_receive(use_result);
  for (size_t i = 0; i <= kStreamDatagramQueue; ++i) {
    auto d = co_await s->ReceiveDatagram();
    if (!d) break;
    std::lock_guard lk(h->mu);
    h->read.push_back(text(d->payload));
  }
  h->done->try_send(error_code{});
  (void)co_await s->Read(std::span<std::byte>{});
}

TEST(H3DatagramTest, QueueOfAStreamIsBounded) {
  auto holder = std::make_shared<Holder>(DefaultRuntime().ConnIo());
  auto got = std::make_shared<Received>();
  TestServer srv([holder, got](StreamPtr s) { return holdingServer(holder, got, std::move(s)); }, quicDatagrams(true),
                 announcing(true));
  ASSERT_TRUE(srv.server);
  constexpr size_t kSent = kStreamDatagramQueue + 40;
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    auto s = co_await dialDatagrams(srv);
    if (!s) co_return Fail(s.error());
    auto held = co_await (*s)->Open(holdHead(), true);
    if (!held) co_return Fail(held.error());
    if (auto head = co_await (*held)->Head(); !head) co_return Fail(head.error());
    auto b = co_await tunnel(*s);
    if (!b) co_return Fail(b.error());
    for (size_t i = 0; i < kSent; ++i) {
      if (auto w = co_await (*held)->SendDatagram(text(std::to_string(i))); !w) co_return Fail(w.error());
    }
    // Datagrams are handled in order: once b's echo is back, every one of held's was.
    if (auto w = co_await (*b)->SendDatagram(text("sync")); !w) co_return Fail(w.error());
    if (auto e = co_await (*b)->ReceiveDatagram(); !e) co_return Fail(e.error());
    holder->release->try_send(error_code{});
    // The queue is drained but for its last read, which waits for this one.
    // A named function: GCC 12 destroys a temporary made inside a co_await twice.
    std::function<bool()> readAll = [holder] {
      std::lock_guard lk(holder->mu);
      return holder->read.size() >= kStreamDatagramQueue;
    };
    const bool drained = co_await common::base::testing::EventuallyAsync(readAll, 10s);
    if (!drained) co_return Fail("the held stream did not read its queue");
    if (auto w = co_await (*held)->SendDatagram(text("room")); !w) co_return Fail(w.error());
    (void)co_await holder->done->async_receive(use_result);
    co_return true;
  });
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> want;
  for (size_t i = 0; i < kStreamDatagramQueue; ++i) want.push_back(std::to_string(i));
  want.push_back("room");
  std::lock_guard lk(holder->mu);
  EXPECT_EQ(holder->read, want);
}

// Whether datagrams are on, told by each side; when they are off, the connection's QUIC
// datagrams stay the application's.
struct ServerView {
  bool on = false;
  std::string raw;  // the first QUIC datagram the application read, when datagrams are off
};

Task<void> ignoreRequests(StreamPtr) { co_return; }

Task<void> reportDatagrams(SessionOptions opts, std::shared_ptr<Channel<ServerView>> out, quic::ConnectionPtr conn) {
  auto s = co_await Session::Server(conn, ignoreRequests, std::move(opts));
  if (!s) co_return;
  auto peer = co_await (*s)->PeerSettings();
  if (!peer) co_return;
  ServerView v;
  v.on = (*s)->DatagramsOn();
  if (!v.on && conn->MaxDatagramPayload() > 0) {
    auto d = co_await conn->ReceiveDatagram();
    if (d) v.raw = text(*d);
  }
  out->try_send(error_code{}, v);
  (void)co_await (*s)->Done();
}

TEST(H3DatagramTest, OnOnlyWhenBothSidesAnnounceThemOverQuicDatagrams) {
  struct Case {
    const char* name;
    bool clientAnnounces, serverAnnounces, clientQuic, serverQuic;
    bool on;
  };
  const std::vector<Case> cases = {
      {"both", true, true, true, true, true},
      {"client alone", true, false, true, true, false},
      {"server alone", false, true, true, true, false},
      {"neither", false, false, true, true, false},
      {"no QUIC datagrams at the server", true, true, true, false, false},
      {"no QUIC datagrams at the client", true, true, false, true, false},
  };
  quic::quictest::Pki pki;
  const auto tls = pki.ClientTls({"h3"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto views = std::make_shared<Channel<ServerView>>(DefaultRuntime().ConnIo(), 1);
    auto srv = quic::quictest::StartServer(pki.ServerTls({"h3"}), quicDatagrams(c.serverQuic),
                                           [o = announcing(c.serverAnnounces), views](quic::ConnectionPtr conn) {
                                             return reportDatagrams(o, views, std::move(conn));
                                           });
    ASSERT_TRUE(srv);
    auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
      auto conn = co_await quic::Dial(quic::quictest::NewLoopbackSocket(), srv->addr, tls, quicDatagrams(c.clientQuic));
      if (!conn) co_return Fail(conn.error());
      auto s = co_await Session::Client(*conn, announcing(c.clientAnnounces));
      if (!s) co_return Fail(s.error());
      auto peer = co_await (*s)->PeerSettings();
      if (!peer) co_return Fail(peer.error());
      EXPECT_EQ((*s)->DatagramsOn(), c.on);
      auto st = co_await (*s)->Open(connectIp(), true);
      if (!st) co_return Fail(st.error());
      auto sent = co_await (*st)->SendDatagram(text("x"));
      EXPECT_EQ(bool(sent), c.on);
      if (!sent) {
        EXPECT_TRUE(sent.error().Is(ErrDatagramsOff())) << sent.error().message();
      }
      const bool quicBoth = c.clientQuic && c.serverQuic;
      if (!c.on && quicBoth) {
        // Left to the application: a datagram of its own arrives as it was sent.
        if (auto w = (*conn)->SendDatagram(text("raw")); !w) co_return Fail(w.error());
      }
      auto [ec, view] = co_await views->async_receive(use_result);
      if (ec) co_return Fail("the server reported nothing");
      EXPECT_EQ(view.on, c.on);
      EXPECT_EQ(view.raw, !c.on && quicBoth ? "raw" : "");
      co_return true;
    });
    ASSERT_TRUE(r) << r.error().message();
  }
}

// A quarter stream id no stream can have (over 2^60 - 1) is the peer's fault: the connection
// ends with H3_DATAGRAM_ERROR. One without its context id is dropped.
TEST(H3DatagramTest, ImpossibleQuarterStreamIdEndsTheConnection) {
  DatagramServer ds;
  ASSERT_TRUE(ds.srv.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    auto s = co_await dialDatagrams(ds.srv);
    if (!s) co_return Fail(s.error());
    auto a = co_await tunnel(*s);
    if (!a) co_return Fail(a.error());
    auto& conn = *(*s)->Connection();
    // a's quarter id and no context id: dropped, a goes on.
    if (auto w = conn.SendDatagram(quarterIdAlone((*a)->Id())); !w) co_return Fail(w.error());
    if (auto w = co_await (*a)->SendDatagram(text("still")); !w) co_return Fail(w.error());
    auto d = co_await (*a)->ReceiveDatagram();
    if (!d) co_return Fail(d.error());
    EXPECT_EQ(text(d->payload), "still@" + std::to_string((*a)->Id()));
    const std::vector<std::byte> tooLarge(8, std::byte{0xff});  // 2^62 - 1
    if (auto w = conn.SendDatagram(tooLarge); !w) co_return Fail(w.error());
    auto why = co_await (*s)->Done();
    EXPECT_TRUE(why.Is(quic::ErrPeerClosed())) << why.message();
    co_return !(*s)->Alive();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace lunvo::transport::quic::h3

// The tunnel over HTTP/2 against a scripted server on a loopback pair: the request it sends, the
// capsules it reads past, the packets it drops both ways, the status checks, and the capsule
// whose announced length is over the bound, which ends the tunnel.
#include "transport/masque/h2_tunnel.h"

#include <future>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "component/h3/capsule.h"
#include "component/h3/hex_testing.h"
#include "component/h3/varint.h"
#include "transport/masque/capsules.h"
#include "transport/masque/service.h"

namespace lunvo::transport::masque {
namespace {

namespace h2 = component::h2;
using common::base::testing::Eventually;
using common::base::testing::tcpPair;
using component::h3::testing::hex;
using namespace std::chrono_literals;

// An IPv4 header (UDP, TTL 64, checksum correct), then 4 payload bytes.
const char* kV4 = "45 00 00 18 00 00 40 00 40 11 b8 61 c0 a8 00 01 c0 a8 00 c7 de ad be ef";

uint16_t HeaderSum(std::span<const uint8_t> h) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) sum += uint32_t{h[i]} << 8 | h[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

std::vector<uint8_t> V4(uint8_t ttl, uint8_t last = 0xef) {
  auto p = hex(kV4);
  p[8] = ttl;
  p.back() = last;
  p[10] = p[11] = 0;
  const uint16_t c = uint16_t(~HeaderSum(std::span(p).first(20)));
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  return p;
}

std::vector<uint8_t> V6(uint8_t hopLimit) {
  std::vector<uint8_t> p(48, 0);
  p[0] = 0x60;
  p[5] = 8;
  p[6] = 17;
  p[7] = hopLimit;
  p[23] = 1;
  p[39] = 2;
  return p;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <typename T>
T Await(Task<T> t) {
  auto f = asio::co_spawn(DefaultRuntime().IoExecutors()[0], std::move(t), asio::use_future);
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the task still refers to the test's frame
  }
  return f.get();
}

// A server on one side of a loopback pair: answers each request with status and body, then
// collects the capsules of the request body.
struct ScriptedServer : std::enable_shared_from_this<ScriptedServer> {
  int status = 200;
  std::vector<uint8_t> body;
  bool endBody = false;  // end the response body after it

  std::mutex mu;
  std::vector<h2::Headers> heads;
  std::vector<std::vector<uint8_t>> packets;
  bool ended = false;  // the client ended its side of the request stream (its body, or a reset)

  std::shared_ptr<h2::Session> session;

  H2Transport Transport() {
    std::weak_ptr<ScriptedServer> weak = weak_from_this();
    return H2Transport{[weak](Context) -> Task<Result<NetConnPtr>> { return dial(weak); }};
  }

  static Task<void> nothing() { co_return; }

  static Task<Result<NetConnPtr>> dial(std::weak_ptr<ScriptedServer> weak) {
    auto self = weak.lock();
    if (!self) co_return Fail("gone");
    auto [c, s] = tcpPair(DefaultRuntime().io());
    // The handlers hold the server while they run: they may outlive the test's last look.
    self->session = h2::Session::Server(std::move(s), [weak](h2::StreamPtr st) -> Task<void> {
      auto srv = weak.lock();
      if (!srv) return nothing();
      return handle(std::move(srv), std::move(st));
    });
    co_return NetConnPtr(std::move(c));
  }

  static Task<void> handle(std::shared_ptr<ScriptedServer> self, h2::StreamPtr st) {
    auto head = co_await st->Head();
    if (!head) co_return;
    {
      std::lock_guard lk(self->mu);
      self->heads.push_back(*head);
    }
    (void)st->Respond({{":status", std::to_string(self->status)}});
    if (!self->body.empty()) (void)co_await st->Write(std::as_bytes(std::span(self->body)));
    if (self->endBody) st->CloseWrite();
    component::h3::CapsuleReader reader;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) {
        std::lock_guard lk(self->mu);
        self->ended = true;
        break;
      }
      reader.Feed(std::span(reinterpret_cast<const uint8_t*>(buf.data()), *n));
      while (auto p = NextServicePacket(reader)) {
        if (!*p) break;
        std::lock_guard lk(self->mu);
        self->packets.push_back(**p);
      }
    }
  }

  size_t Packets() {
    std::lock_guard lk(mu);
    return packets.size();
  }
  ~ScriptedServer() {
    if (session) session->Close();
  }
};

Task<Result<std::vector<uint8_t>>> ReadOne(IpConn* c) { co_return co_await c->ReadPacket(); }
Task<Result<std::vector<uint8_t>>> WriteOne(IpConn* c, std::vector<uint8_t> p) {
  co_return co_await c->WritePacket(std::move(p));
}
Task<Result<H2Tunnel>> Connect(const H2Transport& t, std::string uri) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  co_return co_await ConnectTunnelH2(ctx, t, std::move(uri));
}

TEST(H2TunnelTest, SendsTheServiceRequest) {
  auto srvp = std::make_shared<ScriptedServer>();
  auto& srv = *srvp;
  auto t = Await(Connect(srv.Transport(), "https://vpn.example:8443/masque"));
  ASSERT_TRUE(t) << t.error().message();
  std::lock_guard lk(srv.mu);
  ASSERT_EQ(srv.heads.size(), 1u);
  const auto& h = srv.heads[0];
  EXPECT_EQ(h2::HeaderValue(h, ":method"), "CONNECT");
  EXPECT_EQ(h2::HeaderValue(h, ":authority"), "vpn.example:8443");
  EXPECT_EQ(h2::HeaderValue(h, "cf-connect-proto"), "cf-connect-ip");
  EXPECT_EQ(h2::HeaderValue(h, "pq-enabled"), "false");
  // A plain CONNECT: no path or scheme, and no user agent at all.
  for (const auto& [k, v] : h) {
    EXPECT_NE(k, ":path");
    EXPECT_NE(k, ":scheme");
    EXPECT_NE(k, "user-agent");
  }
  (void)t->ip->Close();
  t->conn->Close();
}

struct BodyCase {
  const char* name;
  std::vector<uint8_t> body;
  bool endBody;
  std::vector<std::vector<uint8_t>> packets;  // what ReadPacket gives, in order
  const Error* error;                          // then this error (Is), or none: nothing more read
};

class H2BodyTest : public testing::TestWithParam<BodyCase> {};

const Error& TooLong() {
  static const Error e = component::h3::ErrCapsuleTooLong();
  return e;
}
const Error& Truncated() {
  static const Error e = component::h3::ErrCapsuleTruncated();
  return e;
}

std::vector<uint8_t> OverLongHeader(uint64_t length) {
  std::vector<uint8_t> h{0x00};
  component::h3::AppendVarint(h, length);
  return h;
}

TEST_P(H2BodyTest, ReadsTheBody) {
  const auto& c = GetParam();
  auto srvp = std::make_shared<ScriptedServer>();
  auto& srv = *srvp;
  srv.body = c.body;
  srv.endBody = c.endBody;
  auto t = Await(Connect(srv.Transport(), "https://vpn.example/"));
  ASSERT_TRUE(t) << t.error().message();
  for (const auto& want : c.packets) {
    auto p = Await(ReadOne(t->ip.get()));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, want);
  }
  if (c.error) {
    auto p = Await(ReadOne(t->ip.get()));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(*c.error)) << p.error().message();
    // A failed receive ends the tunnel: the stream is abandoned and later calls see the close.
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lk(srv.mu);
      return srv.ended;
    }));
    auto again = Await(ReadOne(t->ip.get()));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(errors::NetClosed())) << again.error().message();
    auto w = Await(WriteOne(t->ip.get(), V4(64)));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(errors::NetClosed()));
  }
  (void)t->ip->Close();
  t->conn->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, H2BodyTest,
    testing::Values(
        BodyCase{"OtherCapsulesAreSkipped",
                 Cat({EncodeAddressAssign(std::vector<AddressEntry>{{0, *Prefix::Parse("10.0.0.2/32")}}),
                      EncodeRouteAdvertisement(ServiceRoutes()), hex("21 03 01 02 03"), EncodeServiceDatagram(V4(9)),
                      EncodeServiceDatagram(V6(3))}),
                 false,
                 {V4(9), V6(3)},
                 nullptr},
        BodyCase{"PacketsThatFailTheCheckAreDropped",
                 Cat({EncodeServiceDatagram({}), EncodeServiceDatagram(hex("50 00 00 00")),
                      EncodeServiceDatagram(std::vector<uint8_t>(19, 0x45)),
                      EncodeServiceDatagram(std::vector<uint8_t>(39, 0x60)), EncodeServiceDatagram(V4(7))}),
                 false,
                 {V4(7)},
                 nullptr},
        // The announced length alone fails the tunnel: no value byte follows, and none is waited for.
        BodyCase{"OverLongCapsuleEndsTheTunnel",
                 Cat({EncodeServiceDatagram(V4(5)), OverLongHeader(component::h3::kMaxCapsuleValue + 1)}),
                 false,
                 {V4(5)},
                 &TooLong()},
        BodyCase{"HugeAnnouncedLength", Cat({OverLongHeader(uint64_t{1} << 40)}), false, {}, &TooLong()},
        BodyCase{"LongestCapsuleIsTaken",
                 Cat({EncodeServiceDatagram(std::vector<uint8_t>(component::h3::kMaxCapsuleValue, 0x45)),
                      EncodeServiceDatagram(V4(4))}),
                 false,
                 {std::vector<uint8_t>(component::h3::kMaxCapsuleValue, 0x45), V4(4)},
                 nullptr},
        BodyCase{"BodyEndingInsideACapsule", Cat({EncodeServiceDatagram(V4(3)), hex("00 30 45 00")}), true, {V4(3)},
                 &Truncated()},
        BodyCase{"BodyEndingBetweenCapsules", Cat({EncodeServiceDatagram(V4(3))}), true, {V4(3)}, &errors::EOF_()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(H2TunnelTest, LowersTheHopLimitAndDropsWhatCannotBeForwarded) {
  auto srvp = std::make_shared<ScriptedServer>();
  auto& srv = *srvp;
  auto t = Await(Connect(srv.Transport(), "https://vpn.example/"));
  ASSERT_TRUE(t) << t.error().message();
  struct Out {
    std::vector<uint8_t> packet;
    bool sent;
  };
  const std::vector<Out> outs = {{V4(1), false}, {V4(0), false}, {V6(1), false}, {hex("70 00"), false},
                                 {std::vector<uint8_t>(19, 0x45), false},
                                 {V4(64), true},  {V6(2), true}};
  for (const auto& o : outs) {
    auto w = Await(WriteOne(t->ip.get(), o.packet));
    ASSERT_TRUE(w) << w.error().message();  // dropping a packet is no failure of the tunnel
    EXPECT_TRUE(w->empty());
  }
  ASSERT_TRUE(Eventually([&] { return srv.Packets() >= 2; }));
  std::lock_guard lk(srv.mu);
  ASSERT_EQ(srv.packets.size(), 2u);
  const auto& v4 = srv.packets[0];
  EXPECT_EQ(v4[8], 63);
  EXPECT_EQ(HeaderSum(std::span(v4).first(20)), 0xffff);  // the checksum verifies
  EXPECT_EQ(v4, V4(63));
  EXPECT_EQ(srv.packets[1], V6(1));
  (void)t->ip->Close();
  t->conn->Close();
}

TEST(H2TunnelTest, CloseEndsAWaitingRead) {
  auto srvp = std::make_shared<ScriptedServer>();
  auto& srv = *srvp;
  auto t = Await(Connect(srv.Transport(), "https://vpn.example/"));
  ASSERT_TRUE(t) << t.error().message();
  auto pending = asio::co_spawn(DefaultRuntime().IoExecutors()[1], ReadOne(t->ip.get()), asio::use_future);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(srv.mu);
    return !srv.heads.empty();
  }));
  (void)t->ip->Close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto p = pending.get();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(errors::NetClosed())) << p.error().message();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(srv.mu);
    return srv.ended;
  }));
  t->conn->Close();
}

struct StatusCase {
  const char* name;
  const char* uri;
  int status;
  const char* error;  // the whole text; empty: the tunnel opens
  size_t requests;    // what the server saw
};

class H2StatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(H2StatusTest, OpensOnlyOn200) {
  const auto& c = GetParam();
  auto srvp = std::make_shared<ScriptedServer>();
  auto& srv = *srvp;
  srv.status = c.status;
  auto t = Await(Connect(srv.Transport(), c.uri));
  if (std::string_view(c.error).empty()) {
    ASSERT_TRUE(t) << t.error().message();
    (void)t->ip->Close();
    t->conn->Close();
  } else {
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
  }
  std::lock_guard lk(srv.mu);
  EXPECT_EQ(srv.heads.size(), c.requests);
  // Whatever happened, nothing of a failed tunnel stays open on the client.
  if (!t) EXPECT_TRUE(!srv.session || Eventually([&] { return !srv.session->Alive(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, H2StatusTest,
    testing::Values(StatusCase{"Ok", "https://vpn.example/", 200, "", 1},
                    StatusCase{"OtherSuccess", "https://vpn.example/", 204, "failed to dial connect-ip: 204 No Content", 1},
                    StatusCase{"Refused", "https://vpn.example/", 403,
                               "failed to dial connect-ip over HTTP/2: connect-ip: server responded with 403", 1},
                    StatusCase{"Variable", "https://vpn.example/{target}/", 200,
                               "failed to dial connect-ip over HTTP/2: connect-ip: IP flow forwarding not supported", 0},
                    StatusCase{"BadTemplate", "https://vpn.example/{target/", 200,
                               "failed to dial connect-ip over HTTP/2: connect-ip: invalid URI template: unclosed "
                               "expression at 20",
                               0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::transport::masque

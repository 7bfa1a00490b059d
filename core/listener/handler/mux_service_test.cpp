// The multiplex service against our own multiplexing client: every protocol, padded or not,
// streams and datagrams through the handler, the padding requirement and the Brutal exchange.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "listener/handler/handler.h"
#include "transport/mux/client.h"

namespace lunvo::listener::handler {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;
namespace mux = transport::mux;

// Client calls, echoes and answers all run here, which leaves the test thread free to block in
// RunSync or on a future.
asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// The same size and seed give the same bytes, so a test can rebuild the expected payload instead
// of keeping it, and different seeds show up data that crossed between streams.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = std::byte(rng());
  return v;
}

// Owns the connection and ends at a read error, an empty read or a failed write. A 200000-byte
// payload does not fit the 65536-byte buffer, so it takes at least four rounds.
Task<void> echo(NetConnPtr c) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    if (auto w = co_await c->Write(std::span(buf).first(*n)); !w) break;
  }
  (void)c->Close();
}
// The payload is copied out first, so the reply does not read the packet's own buffer while it is
// being written.
Task<void> answer(constant::UDPPacketPtr p, Addr from) {
  const Bytes data(p->Data().begin(), p->Data().end());
  (void)co_await p->WriteBack(data, from);
  // Dropped last, because the reply goes out through the packet itself.
  p->Drop();
}

// Echoes every stream it is handed, and answers every datagram with itself from its
// destination; keeps the destinations it saw.
class EchoTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr m) override {
    {
      // The lock covers just the record and is released before the echo is spawned.
      std::lock_guard lk(mu);
      seen.push_back(m->RemoteAddress());
    }
    asio::co_spawn(ex(), echo(std::move(conn)), logOnError);
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu);
      seen.push_back(m->RemoteAddress());
    }
    const Addr from = m->Host.empty() ? Addr::Udp(AddrPort(m->DstIP, m->DstPort)) : Addr::Socks(m->Host, m->DstPort, "udp");
    asio::co_spawn(ex(), answer(std::move(p), from), logOnError);
  }
  // The handler is expected to leave the NAT table alone; a call ends the test program at once.
  constant::NatTable& NatTable() override { std::abort(); }
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
};

// The handler's configuration points at the tunnel, so the tunnel is declared first and destroyed
// after the handler.
struct Service {
  EchoTunnel tunnel;
  ListenerHandlerPtr handler;
  // Atomic because dials run on the runtime while the test thread reads the count.
  std::atomic<int> carriers{0};
};

// Stands in for the network: one end of a TCP pair goes to the handler as a new inbound connection
// for the multiplex destination, the other becomes the client's carrier. The service is taken by
// value, so the coroutine keeps it alive.
Task<Result<NetConnPtr>> dialService(std::shared_ptr<Service> svc, Context) {
  auto [a, b] = common::base::testing::tcpPair(DefaultRuntime().io());
  ++svc->carriers;
  svc->handler->NewConnection(NetConnPtr(std::move(b)), Addr::Tcp(*AddrPort::Parse("10.0.0.9:4000")),
                              Addr::Socks(mux::kDestination, mux::kDestinationPort));
  co_return NetConnPtr(std::move(a));
}

std::shared_ptr<Service> startService(bool requirePadding, BrutalOptions brutal = {}) {
  auto svc = std::make_shared<Service>();
  ListenerConfig c;
  c.Tunnel = &svc->tunnel;
  c.Type = constant::Type::ShadowSocks;
  c.MuxOption.Padding = requirePadding;
  c.MuxOption.Brutal = brutal;
  svc->handler = *NewListenerHandler(std::move(c));
  return svc;
}

mux::ClientPtr client(const std::shared_ptr<Service>& svc, std::string protocol, bool padding) {
  mux::ClientOptions o;
  // The bound copy of the shared pointer keeps the service alive for as long as the dialer exists.
  o.Dialer = std::bind(&dialService, svc, std::placeholders::_1);
  o.Protocol = std::move(protocol);
  o.Padding = padding;
  o.StreamTimeout = 5s;
  return *mux::Client::New(o);
}

// Writes everything before it reads, so echoes that return early must be held along the way. It
// keeps a reference only: the caller has to keep the connection until the coroutine ends.
Task<Result<Bytes>> roundTrip(NetConn& c, Bytes data) {
  if (auto w = co_await c.Write(data); !w) co_return Fail(w.error());
  Bytes got(data.size());
  if (auto r = co_await common::net::ReadFull(c, got); !r) co_return Fail(r.error());
  co_return got;
}

struct Case {
  const char* name;
  const char* protocol;
  bool padding;
};
class MuxServiceTest : public testing::TestWithParam<Case> {};

TEST_P(MuxServiceTest, OurClientThroughTheService) {
  auto svc = startService(false);
  auto cl = client(svc, GetParam().protocol, GetParam().padding);
  std::vector<std::future<Result<Bytes>>> trips;
  std::vector<NetConnPtr> streams;
  // All three streams, ports 8000 to 8002, are open before any data moves, so they exist side by
  // side.
  for (int i = 0; i < 3; ++i) {
    auto c = RunSync(ex(), cl->DialContext(Context::Background(), Addr::Socks("example.org", uint16_t(8000 + i), "tcp")));
    ASSERT_TRUE(c) << c.error().message();
    streams.push_back(std::move(*c));
  }
  // Spawned together rather than run in turn, so that the streams' data can interleave.
  for (int i = 0; i < 3; ++i)
    trips.push_back(asio::co_spawn(ex(), roundTrip(*streams[size_t(i)], randomBytes(200000, uint32_t(i))), asio::use_future));
  for (int i = 0; i < 3; ++i) {
    // A bounded wait turns a stuck stream into a failure; get() alone would block forever.
    ASSERT_EQ(trips[size_t(i)].wait_for(10s), std::future_status::ready);
    auto got = trips[size_t(i)].get();
    ASSERT_TRUE(got) << got.error().message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 bytes.
    EXPECT_TRUE(*got == randomBytes(200000, uint32_t(i))) << i;
  }
  auto pc = RunSync(ex(), cl->ListenPacket(Context::Background(), Addr::Socks("1.2.3.4", 53, "udp")));
  ASSERT_TRUE(pc) << pc.error().message();
  // The second address differs from the one the packet connection was opened for, so destinations
  // must travel with the datagrams.
  for (const auto& to : {Addr::Socks("1.2.3.4", 53, "udp"), Addr::Socks("ntp.example", 123, "udp")}) {
    const Bytes payload = randomBytes(900, to.Port());
    ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, to)));
    std::array<std::byte, 2048> buf{};
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto got = RunSync(ex(), (*pc)->ReadFrom(buf));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->second.String(), to.String());
    EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + ptrdiff_t(got->first)) == payload);
  }
  // Three streams and the packet connection shared one dialed carrier.
  EXPECT_EQ(svc->carriers.load(), 1);
  std::lock_guard lk(svc->tunnel.mu);
  // The prefix fits ports 8000 to 8002, so it does not matter which stream was recorded first.
  EXPECT_TRUE(svc->tunnel.seen[0].starts_with("example.org:800")) << svc->tunnel.seen[0];
  EXPECT_NE(std::find(svc->tunnel.seen.begin(), svc->tunnel.seen.end(), "ntp.example:123"), svc->tunnel.seen.end());
}

INSTANTIATE_TEST_SUITE_P(Protocols, MuxServiceTest,
                         testing::Values(Case{"Smux", "smux", false}, Case{"SmuxPadded", "smux", true},
                                         Case{"Yamux", "yamux", false}, Case{"YamuxPadded", "yamux", true},
                                         Case{"H2mux", "h2mux", false}, Case{"H2muxPadded", "h2mux", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MuxService, PaddingRequiredRefusesUnpaddedClients) {
  auto svc = startService(true);
  for (bool padding : {false, true}) {
    auto cl = client(svc, "smux", padding);
    auto c = RunSync(ex(), cl->DialContext(Context::Background(), Addr::Socks("example.org", 80, "tcp")));
    // Opening succeeds even without padding; the refusal shows at the first exchange.
    ASSERT_TRUE(c);
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto got = RunSync(ex(), roundTrip(**c, randomBytes(100, 1)));
    // The message is chosen by hand because a wrongly accepted client would have no error to
    // print.
    EXPECT_EQ(got.has_value(), padding) << (got ? "" : got.error().message());
    if (!padding) {
      EXPECT_FALSE(got.error().Timeout()) << "the carrier is closed, not left hanging";
    }
  }
}

TEST(MuxService, BrutalExchange) {
  struct Row {
    const char* name;
    BrutalOptions server;
  };
  for (const Row& r : {Row{"server without brutal", {}}, Row{"server with brutal", {true, "100 Mbps", "50 Mbps"}}}) {
    auto svc = startService(false, r.server);
    mux::ClientOptions o;
    o.Dialer = std::bind(&dialService, svc, std::placeholders::_1);
    o.Protocol = "yamux";
    o.Brutal = mux::BrutalOptions{true, 10'000'000, 20'000'000};
    auto cl = *mux::Client::New(o);
    auto c = RunSync(ex(), cl->DialContext(Context::Background(), Addr::Socks("example.org", 80, "tcp")));
    // Here the dial itself fails, unlike the padding refusal, so the error is checked on the
    // opened stream's result.
    if (!r.server.Enabled) {
      ASSERT_FALSE(c) << r.name;
      EXPECT_EQ(c.error().message(), "brutal exchange: remote error: brutal is not enabled by the server");
      continue;
    }
    // The service sets the module on its side of the carrier, a plain TCP socket: a kernel
    // without it makes the exchange fail with the reason, one with it carries the stream.
    if (!c) {
      EXPECT_EQ(c.error().message(),
                "brutal exchange: remote error: enable TCP Brutal: set TCP_CONGESTION: no such file or directory");
      continue;
    }
    auto got = RunSync(ex(), roundTrip(**c, randomBytes(1000, 2)));
    ASSERT_TRUE(got) << got.error().message();
  }
}

}  // namespace
}  // namespace lunvo::listener::handler

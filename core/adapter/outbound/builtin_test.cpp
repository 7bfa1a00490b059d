/*
 * Exercises the built-in outbounds: direct and compatible dialing over real loopback sockets, the
 * two reject kinds, and the adapter that answers DNS queries through an installed relay. Tests
 * build an adapter with its New function, run its coroutines to the end with RunSync on the
 * default runtime, and check the metadata, connection or error that comes back. The DNS fixture
 * works through global state: it installs its relay before the test body and takes it away
 * afterwards.
 */
#include "adapter/outbound/builtin.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/base/testing/testing.h"
#include "component/loopback/detector.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using common::base::testing::bytes;
using common::base::testing::text;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// Turns "host:port" into fresh metadata. EXPECT_TRUE only records a bad address, so the caller
// still gets an object and the test goes on.
constant::MetadataPtr tcpTo(const std::string& address) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(address));
  return m;
}

TEST(DirectTest, DialsAndRefusesTrafficThatCameBack) {
  // Port 0 lets the system pick a free port, which is read back below. The listen backlog
  // completes the connection, so the dial can finish before accept() is called.
  asio::ip::tcp::acceptor acc(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acc.local_endpoint().port();
  auto direct = NewDirect();
  auto c = RunSync(ex(), direct->DialContext(Context::Background(), tcpTo("127.0.0.1:" + std::to_string(port))));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"DIRECT"}));
  asio::ip::tcp::socket peer = acc.accept();
  ASSERT_TRUE(RunSync(ex(), (*c)->Write(bytes("hi"))));
  // asio::read fills the whole buffer, so it blocks until both bytes have come through.
  char got[2];
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(std::string(got, 2), "hi");

  // A connection whose source is our own direct connection's local end came back to us.
  if (component::loopback::Detector::New().Enabled()) {
    // The same destination was dialed without trouble above. Only the source address and port
    // differ now, so the refusal has to come from them.
    auto back = tcpTo("127.0.0.1:" + std::to_string(port));
    Addr local = (*c)->LocalAddr();
    back->SrcIP = local.Ip();
    back->SrcPort = local.Port();
    auto refused = RunSync(ex(), direct->DialContext(Context::Background(), back));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(component::loopback::ErrReject())) << refused.error().message();
  }
}

TEST(DirectTest, DialerProxyIsIgnored) {
  asio::ip::tcp::acceptor acc(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
  DirectOption o;
  o.Name = "my-direct";
  // The test sets up no proxy of this name, so the successful dial below shows that the option was
  // not followed.
  o.DialerProxy = "no-such-proxy";
  auto d = NewDirectWithOption(o);
  EXPECT_EQ(d->Type(), constant::AdapterType::Direct);
  EXPECT_TRUE(d->SupportUDP());
  auto c = RunSync(ex(), d->DialContext(Context::Background(),
                                         tcpTo("127.0.0.1:" + std::to_string(acc.local_endpoint().port()))));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"my-direct"}));
}

TEST(DirectTest, CompatibleDiffersOnlyInNameAndKind) {
  auto d = NewDirect(), c = NewCompatible();
  EXPECT_EQ(d->Name(), "DIRECT");
  EXPECT_EQ(c->Name(), "COMPATIBLE");
  EXPECT_EQ(c->Type(), constant::AdapterType::Compatible);
  EXPECT_EQ(c->SupportUDP(), d->SupportUDP());
  EXPECT_EQ(c->ProxyInfo(), d->ProxyInfo());
  EXPECT_TRUE(c->IsL3Protocol(constant::Metadata{}));
}

TEST(RejectTest, StreamsEndAtOnceAndDropWaitsOnBufferReads) {
  auto md = tcpTo("example.com:80");
  auto r = RunSync(ex(), NewReject()->DialContext(Context::Background(), md));
  ASSERT_TRUE(r);
  std::array<std::byte, 8> b{};
  auto rd = RunSync(ex(), (*r)->Read(b));
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().Is(errors::EOF_()));
  EXPECT_FALSE(RunSync(ex(), (*r)->Write(bytes("x"))));

  auto drop = RunSync(ex(), NewRejectDrop()->DialContext(Context::Background(), md));
  ASSERT_TRUE(drop);
  EXPECT_FALSE(RunSync(ex(), (*drop)->Read(b))) << "a plain read ends at once";
  // A buffer read holds the caller; it still gives way to a racing timer.
  auto raced = RunSync(ex(), OnStrand([](constant::Conn* c) -> Task<int> {
                         // The connection comes in as a parameter because a coroutine copies its
                         // parameters into its frame, while captures stay in the lambda object.
                         // The pointer does not own it: drop keeps the connection alive until
                         // RunSync returns.
                         buf::Buffer bb = buf::Buffer::Owned(16);
                         auto r = co_await (c->ReadBuffer(bb) || Sleep(100ms));
                         // The || operator gives a variant whose index tells which side finished
                         // first, 0 for the read and 1 for the sleep, and it cancels the other
                         // side.
                         co_return int(r.index());
                       }((*drop).get())));
  EXPECT_EQ(raced, 1) << "the timer wins: the buffer read is still waiting";
}

TEST(RejectTest, PacketsAreSwallowed) {
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::UDP;
  // Only the name is set, so ResolveUDP has an address to fill in. The result is the unspecified
  // address rather than one belonging to the host.
  md->Host = "example.com";
  auto reject = NewRejectDrop();
  ASSERT_TRUE(RunSync(ex(), reject->ResolveUDP(Context::Background(), md)));
  EXPECT_EQ(md->DstIP.String(), "0.0.0.0");
  auto pc = RunSync(ex(), reject->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc);
  auto w = RunSync(ex(), (*pc)->WriteTo(bytes("abc"), Addr::Udp(AddrPort(*IpAddr::Parse("1.1.1.1"), 53))));
  ASSERT_TRUE(w);
  // The full payload length is reported, so the sender sees an ordinary successful send.
  EXPECT_EQ(*w, 3u);
  std::array<std::byte, 8> b{};
  EXPECT_FALSE(RunSync(ex(), (*pc)->ReadFrom(b)));
  EXPECT_EQ((*pc)->LocalAddr().Raw()->String(), "0.0.0.0:0");
}

TEST(RejectTest, WithOptionKeepsOnlyTheName) {
  RejectOption o;
  o.Name = "block";
  // These two settings differ from their defaults, so the comparison with an empty ProxyInfo below
  // would fail if they were carried over.
  o.Interface = "eth9";
  o.TFO = true;
  auto r = NewRejectWithOption(o);
  EXPECT_EQ(r->Name(), "block");
  EXPECT_TRUE(r->SupportUDP());
  EXPECT_EQ(r->ProxyInfo(), constant::ProxyInfo{});
}

// A DNS service stand-in that answers each query with "answer:" and the query.
class DnsAdapterTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto relay = std::make_shared<DnsRelay>();
    relay->RelayDnsPacket = [this](Context, std::span<const std::byte> q, std::span<std::byte> out) {
      // The query is copied into a string that the coroutine owns. The output span stays a view of
      // the caller's memory, which must outlive the call.
      return answer(std::string(text(q)), out, &queries);
    };
    SetDnsRelay(relay);
  }
  // The relay captures this fixture, so it has to be removed before the fixture is destroyed.
  void TearDown() override { SetDnsRelay(nullptr); }
  static Task<Result<size_t>> answer(std::string q, std::span<std::byte> out, std::atomic<int>* count) {
    ++*count;
    std::string a = "answer:" + q;
    size_t n = std::min(a.size(), out.size());
    std::memcpy(out.data(), a.data(), n);
    co_return n;
  }
  // Atomic because the relay coroutine may run on a runtime thread while the test body reads the
  // count.
  std::atomic<int> queries{0};
};

TEST_F(DnsAdapterTest, AnswersQueriesAndSwallowsOversized) {
  DnsOption o;
  o.Name = "dns-out";
  auto d = NewDnsWithOption(o);
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::UDP;
  md->DstPort = 53;
  auto pc = RunSync(ex(), d->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc);
  EXPECT_EQ(md->DstIP.String(), "127.0.0.2");
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.2"), 53));

  // One byte more than the 2048-byte query that is answered further down.
  std::string big(2049, 'x');
  auto w = RunSync(ex(), (*pc)->WriteTo(bytes(big), to));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 2049u) << "reported as written";

  std::string query(2048, 'q');
  ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(bytes(query), to)));
  // The full answer would be 7 + 2048 = 2055 bytes, far more than these 100.
  std::array<std::byte, 100> small{};
  auto r = RunSync(ex(), (*pc)->ReadFrom(small));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 100u) << "the reply is cut to the caller's buffer";
  EXPECT_EQ(text(std::span(small).first(7)), "answer:");
  EXPECT_EQ(r->second, to);
  EXPECT_EQ(queries.load(), 1) << "the oversized query never reached the service";

  ASSERT_TRUE((*pc)->Close());
  auto after = RunSync(ex(), (*pc)->WriteTo(bytes("q"), to));
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace lunvo::adapter::outbound

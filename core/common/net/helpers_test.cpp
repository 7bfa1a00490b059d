/*
 * Pins the helpers down by their observable effects: masking against a slow byte-wise model, the
 * context hook by whether reads on a TCP pair still work, and the wrappers by pointer identity and
 * reference expiry. The fixture's runtime drives the I/O through RunSync, while context callbacks
 * run on the process-wide runtime, which one test blocks on purpose. Two small forwarding layers
 * provide chains for the searches to walk.
 */
#include "common/net/helpers.h"

#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "common/net/buffered_conn.h"
#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe.h"
#include "common/base/testing/testing.h"

namespace lunvo::common::net {
namespace {

using namespace std::chrono_literals;
using namespace base::testing;

struct MaskCase {
  std::string name;
  size_t len;
};

class MaskWebSocketTest : public testing::TestWithParam<MaskCase> {};

// The RFC's definition, byte by byte: octet i is combined with key octet i mod 4, the key's
// octets taken least significant first.
std::vector<std::byte> reference(uint32_t key, std::vector<std::byte> p) {
  // For i = 5 the shift is 8, so key 0xa1b2c3d4 gives octet 0xc3.
  for (size_t i = 0; i < p.size(); ++i) p[i] ^= std::byte((key >> (8 * (i % 4))) & 0xff);
  return p;
}

TEST_P(MaskWebSocketTest, MatchesTheByteWiseDefinitionAndIsItsOwnInverse) {
  const uint32_t key = 0xa1b2c3d4;
  std::vector<std::byte> p(GetParam().len);
  // The cast keeps the low eight bits. As 7 is odd, the pattern repeats only after 256 bytes, so a
  // block written to the wrong place shows up.
  for (size_t i = 0; i < p.size(); ++i) p[i] = std::byte(i * 7 + 1);
  // Masking works in place, so the input is copied before the first call.
  auto original = p;
  MaskWebSocket(key, p);
  EXPECT_EQ(p, reference(key, original));
  MaskWebSocket(key, p);
  EXPECT_EQ(p, original);
}

// The lengths steer through the different step sizes: 3 uses only the byte loop, 7 adds the
// four-byte step, 11 is 8 + 3, and 127 is 64 + 32 + 16 + 8 + 4 + 3. 128 is exactly one large
// batch, 251 mixes a batch with smaller blocks, and 4099 is 32 batches plus 3.
INSTANTIATE_TEST_SUITE_P(Lengths, MaskWebSocketTest,
                         testing::Values(MaskCase{"empty", 0}, MaskCase{"three", 3}, MaskCase{"seven", 7},
                                         MaskCase{"eleven", 11}, MaskCase{"block127", 127},
                                         MaskCase{"block128", 128}, MaskCase{"mixed251", 251},
                                         MaskCase{"big4099", 4099}),
                         [](const auto& info) { return info.param.name; });

// XOR with zero yields the key itself. Eleven bytes take one eight-byte word and three tail bytes,
// so this also shows that the tail restarts at key octet 0.
TEST(WebSocketTest, ElevenZeroBytesShowTheKeyInWireOrder) {
  std::vector<std::byte> p(11);
  MaskWebSocket(0x44332211, p);
  std::vector<std::byte> want = {std::byte{0x11}, std::byte{0x22}, std::byte{0x33}, std::byte{0x44},
                                 std::byte{0x11}, std::byte{0x22}, std::byte{0x33}, std::byte{0x44},
                                 std::byte{0x11}, std::byte{0x22}, std::byte{0x33}};
  EXPECT_EQ(p, want);
}

TEST(WebSocketTest, SecAcceptOfTheRfcSample) {
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Only the first 24 characters count.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==abcdef"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

class HelpersTest : public testing::Test {
protected:
  Runtime rt{2};
};

// Gives a fixed answer to the handshake question, so a test can tell whether the search reached
// this layer.
class Handshaking final : public ForwardingConn, public HandshakeNeeder {
public:
  Handshaking(NetConnPtr&& inner, bool need) : ForwardingConn(std::move(inner)), need_(need) {}
  bool NeedHandshake() const override { return need_; }

private:
  bool need_;
};

// Declares only its read side replaceable, which is what the walk in NewDeadlineConn asks about.
class Layer final : public ForwardingConn {
public:
  using ForwardingConn::ForwardingConn;
  bool ReaderReplaceable() const override { return true; }
};

TEST_F(HelpersTest, NeedHandshakeSearchesTheChain) {
  auto [a, b] = deadline::Pipe(rt.executor());
  NetConnPtr plain = std::make_unique<Layer>(std::move(a));
  EXPECT_FALSE(NeedHandshake(*plain));
  // The layer that answers sits below one that does not, so looking at the outermost connection
  // alone would give false.
  NetConnPtr wrapped = std::make_unique<Layer>(std::make_unique<Handshaking>(std::move(b), true));
  EXPECT_TRUE(NeedHandshake(*wrapped));
}

TEST_F(HelpersTest, SetupContextForConnCancelledDuringHandshake) {
  auto [c, s] = tcpPair(rt.io());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto finish = SetupContextForConn(ctx, *c);
  cancel();  // ends the handshake by closing the connection under it
  std::array<std::byte, 4> buf{};
  // The close may land before or during this read; it must fail either way.
  auto r = RunSync(rt.executor(), c->Read(buf));
  EXPECT_FALSE(r);
  // Starts with a different error to show that finish replaces it with the context's.
  Error slot = Error::New("handshake's own error");
  finish(&slot);
  EXPECT_TRUE(slot.SameAs(errors::Canceled()));
}

TEST_F(HelpersTest, SetupContextForConnLeavesTheSlotWhenTheContextRuns) {
  auto [c, s] = tcpPair(rt.io());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto finish = SetupContextForConn(ctx, *c);
  Error slot;
  // The context is still running, so finish withdraws the registered close and returns before
  // touching the slot. That is why the later cancel has nothing left to close.
  finish(&slot);
  EXPECT_FALSE(slot);
  cancel();  // too late: the connection stays open
  // Data sent from the peer and read on c proves that the connection is still open.
  ASSERT_TRUE(RunSync(rt.executor(), s->Write(bytes("ok"))));
  std::array<std::byte, 2> buf{};
  EXPECT_TRUE(RunSync(rt.executor(), c->Read(buf)));
}

TEST_F(HelpersTest, SetupContextForConnOnAContextThatCannotEndReturnsAtOnce) {
  auto [c, s] = tcpPair(rt.io());
  auto finish = SetupContextForConn(Context::Background(), *c);
  // Runs on its own thread so that the bounded wait below can report a finish that blocks.
  auto done = std::async(std::launch::async, [&finish] {
    Error slot = Error::New("own");
    finish(&slot);
    return slot;
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "finish must not wait";
  EXPECT_EQ(done.get().message(), "own");
}

// The close that an ended context asks for runs as a task of the process-wide runtime; finish
// does not wait for that task while it is still queued (on a runtime with one io thread,
// finish itself may hold the thread the task needs), but closes the connection itself.
TEST_F(HelpersTest, SetupContextForConnFinishDoesNotWaitForAQueuedClose) {
  auto [c, s] = tcpPair(rt.io());
  // Its io threads, where context callbacks run, and its control thread.
  std::vector<asio::any_io_executor> threads = DefaultRuntime().IoExecutors();
  threads.push_back(DefaultRuntime().executor());
  // One count per executor. The setup relies on each having a thread of its own: two sharing one
  // would leave the second blocker queued behind the first, and busy.wait() would never return.
  std::latch busy(std::ptrdiff_t(threads.size()));
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  for (const auto& ex : threads) {
    // held is copied into each blocker, so its shared state outlives this function's locals; busy
    // is touched only before the test moves past busy.wait().
    asio::post(ex, [&busy, held] {
      busy.count_down();
      held.wait();
    });
  }
  busy.wait();  // every thread of the process-wide runtime is held: a queued close cannot run
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto finish = SetupContextForConn(ctx, *c);
  // The close is now due but cannot start, so the claim is still pending when finish runs and
  // finish must take it.
  cancel();
  auto done = std::async(std::launch::async, [&finish] {
    Error slot = Error::New("handshake's own error");
    finish(&slot);
    return slot;
  });
  const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before the assertion, since a failed ASSERT leaves the function at once and would
  // keep the runtime's threads held. The late close task then finds the claim taken and leaves c
  // alone.
  release.set_value();
  ASSERT_TRUE(returned) << "finish waits for a close queued behind busy io threads";
  EXPECT_TRUE(done.get().SameAs(errors::Canceled()));
  std::array<std::byte, 4> buf{};
  EXPECT_FALSE(RunSync(rt.executor(), c->Read(buf))) << "the connection was closed";
}

TEST_F(HelpersTest, NewDeadlineConnWrapsOnlyWhatLacksDeadlines) {
  auto [a, b] = deadline::Pipe(rt.executor());
  // The raw pointers serve only as identities. Each returned connection is a temporary destroyed
  // at the end of its check, so the pointers must not be dereferenced afterwards.
  NetConn* pipeEnd = a.get();
  EXPECT_EQ(NewDeadlineConn(std::move(a)).get(), pipeEnd);  // a pipe end has working deadlines
  NetConnPtr overPipe = std::make_unique<Layer>(std::move(b));
  NetConn* layer = overPipe.get();
  EXPECT_EQ(NewDeadlineConn(std::move(overPipe)).get(), layer);  // unwraps as a reader to one

  auto [c, s] = tcpPair(rt.io());
  NetConnPtr wrapped = NewDeadlineConn(std::move(c));
  auto* dc = dynamic_cast<deadline::Conn*>(wrapped.get());
  ASSERT_NE(dc, nullptr);  // a plain socket gets a new wrapper
  EXPECT_EQ(NewDeadlineConn(std::move(wrapped)).get(), dc);  // and no second one
}

TEST_F(HelpersTest, RefConnKeepsItsReference) {
  auto [c, s] = tcpPair(rt.io());
  auto ref = std::make_shared<int>(7);
  std::weak_ptr<int> weak = ref;
  // The reference is moved in, leaving the test only the weak pointer, so expiry depends on the
  // wrapper alone.
  NetConnPtr rc = NewRefConn(std::move(c), std::move(ref));
  EXPECT_FALSE(weak.expired());
  EXPECT_TRUE(rc->ReaderReplaceable());
  EXPECT_TRUE(rc->WriterReplaceable());
  ASSERT_TRUE(rc->Close());
  EXPECT_FALSE(weak.expired());  // Close does not release it
  rc.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(HelpersTest, BindPacketConnReadsAndWritesOneRemote) {
  using udp = asio::ip::udp;
  udp::socket s1(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket s2(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read before s2 is moved into peer on the next line.
  Addr remote = Addr::Udp(AddrPort::FromAsio(s2.local_endpoint()));
  auto peer = std::make_unique<UdpConn>(std::move(s2));
  NetConnPtr bound = NewBindPacketConn(std::make_unique<UdpConn>(std::move(s1)), remote);
  EXPECT_EQ(bound->RemoteAddr(), remote);
  ASSERT_TRUE(RunSync(rt.executor(), bound->Write(bytes("dgram"))));
  std::array<std::byte, 16> buf{};
  auto got = RunSync(rt.executor(), peer->ReadFrom(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(text(std::span(buf).first(got->first)), "dgram");
  // Replies to the sender address reported by ReadFrom, which leads back to the bound socket.
  ASSERT_TRUE(RunSync(rt.executor(), peer->WriteTo(bytes("back"), got->second)));
  auto n = RunSync(rt.executor(), bound->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span(buf).first(*n)), "back");
}

TEST_F(HelpersTest, BindPacketConnLocalAddrFallback) {
  // A socket without a local address.
  NetConnPtr bound = NewBindPacketConn(std::make_unique<InertPacketConn<>>(), Addr());
  EXPECT_EQ(bound->LocalAddr().String(), "0.0.0.0:0");
  EXPECT_EQ(bound->LocalAddr().Network(), "udp");
}

TEST(CustomAddrTest, KeepsItsThreeParts) {
  // The raw address differs from the display text, so the checks can tell the two apart.
  auto raw = std::make_shared<const Addr>(Addr::Udp(*AddrPort::Parse("1.2.3.4:53")));
  Addr a = NewCustomAddr("quic", "server-7", raw);
  EXPECT_EQ(a.Network(), "quic");
  EXPECT_EQ(a.String(), "server-7");
  ASSERT_TRUE(a.Raw());
  EXPECT_EQ(a.Raw()->String(), "1.2.3.4:53");
}

}  // namespace
}  // namespace lunvo::common::net

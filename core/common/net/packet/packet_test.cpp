#include "common/net/packet/packet.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <future>
#include <set>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "common/net/packet/fake_packet_conn.h"

namespace lunvo::common::net::packet {
namespace {

using namespace std::chrono_literals;
using namespace testing_fake;
using udp = asio::ip::udp;

using base::testing::bytes;
using base::testing::Eventually;
using base::testing::text;

class PacketTest : public testing::Test {
protected:
  Runtime rt{4};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  std::unique_ptr<UdpConn> udpConn(const char* ip = "127.0.0.1") {
    return std::make_unique<UdpConn>(udp::socket(rt.io(), udp::endpoint(asio::ip::make_address(ip), 0)));
  }
};

TEST_F(PacketTest, AlreadyEnhancedIsReturnedUnchanged) {
  NetPacketConnPtr fake = std::make_unique<EnhanceFake>(rt.executor());
  NetPacketConn* raw = fake.get();
  EXPECT_EQ(NewEnhancePacketConn(std::move(fake)).get(), raw);
}

struct FaceCase {
  std::string name;
  bool buf_input;
  bool thread_safe;
};

class DecoratorFacesTest : public PacketTest, public testing::WithParamInterface<FaceCase> {};

TEST_P(DecoratorFacesTest, BufferFaceFollowsTheInput) {
  const auto& c = GetParam();
  NetPacketConnPtr in = c.buf_input ? NetPacketConnPtr(std::make_unique<BufFake>(rt.executor()))
                                    : NetPacketConnPtr(std::make_unique<PlainFake>(rt.executor()));
  NetPacketConnPtr out = c.thread_safe ? NewThreadSafePacketConn(std::move(in))
                                       : NewRefPacketConn(std::move(in), std::make_shared<int>(1));
  EXPECT_EQ(IsBufPacketConn(*out), c.buf_input);
  EXPECT_TRUE(IsEnhance(*out));
  EXPECT_TRUE(out->ReaderReplaceable());
  EXPECT_EQ(out->WriterReplaceable(), !c.thread_safe);  // a lock is never bypassed for writing
  ASSERT_NE(out->Upstream(), nullptr);
  EXPECT_TRUE(IsEnhance(*out->Upstream()));  // the enhanced connection, not the given one
}

INSTANTIATE_TEST_SUITE_P(Faces, DecoratorFacesTest,
                         testing::Values(FaceCase{"ref_plain", false, false}, FaceCase{"ref_buf", true, false},
                                         FaceCase{"safe_plain", false, true}, FaceCase{"safe_buf", true, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PacketTest, PlainConnectionReadsThroughAPooledBuffer) {
  auto fake = std::make_unique<PlainFake>(rt.executor());
  auto* f = fake.get();
  auto pc = NewEnhancePacketConn(std::move(fake));
  f->Push("payload");
  f->Push("");
  auto r = run(pc->WaitReadFrom());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->data.IsManaged());
  EXPECT_EQ(text(r->data.Bytes()), "payload");
  EXPECT_EQ(r->from.String(), "10.0.0.1:53");
  r = run(pc->WaitReadFrom());  // a datagram of 0 bytes: no data, nothing to release
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->data.IsNull());
  EXPECT_EQ(r->from.String(), "10.0.0.1:53");
}

TEST_F(PacketTest, UdpZeroLengthDatagram) {
  auto pc = NewEnhancePacketConn(udpConn());
  auto sender = udpConn();
  Addr to = pc->LocalAddr();
  ASSERT_TRUE(run(sender->WriteTo({}, to)));
  auto r = run(pc->WaitReadFrom());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->data.IsNull());
  EXPECT_EQ(r->from, sender->LocalAddr());
}

// A datagram longer than the packet buffer, up to the largest over IPv4, is delivered whole (not
// cut, not dropped), and the next one after it as it is.
TEST_F(PacketTest, UdpDatagramPastThePacketBufferIsDeliveredWhole) {
  auto pc = NewEnhancePacketConn(udpConn());
  auto sender = udpConn();
  Addr to = pc->LocalAddr();
  for (const size_t size : {size_t(16385), size_t(20000), size_t(65507)}) {
    std::string big(size, 'B');
    for (size_t i = 0; i < size; i += 7) big[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(run(sender->WriteTo(bytes(big), to)));
    ASSERT_TRUE(run(sender->WriteTo(bytes("small"), to)));
    auto r = run(pc->WaitReadFrom());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.Len(), size) << "the long datagram was lost or cut";
    EXPECT_TRUE(text(r->data.Bytes()) == big) << size;
    auto next = run(pc->WaitReadFrom());
    ASSERT_TRUE(next);
    EXPECT_EQ(text(next->data.Bytes()), "small");
  }
}

TEST_F(PacketTest, UdpSpuriousWakeUpKeepsWaiting) {
  auto pc = NewEnhancePacketConn(udpConn());
  auto sender = udpConn();
  Addr to = pc->LocalAddr();
  // Two reads wait for readiness; one datagram wakes both, and only one can receive it.
  auto first = std::async(std::launch::async, [&] { return run(pc->WaitReadFrom()); });
  auto second = std::async(std::launch::async, [&] { return run(pc->WaitReadFrom()); });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(run(sender->WriteTo(bytes("one"), to)));
  // Wait for whichever read takes the datagram (a loaded sanitizer run can be slow), then give
  // the other one time to end wrongly on would-block: it must still be waiting.
  auto readyCount = [&] {
    return (first.wait_for(0ms) == std::future_status::ready) + (second.wait_for(0ms) == std::future_status::ready);
  };
  EXPECT_TRUE(Eventually([&] { return readyCount() > 0; }, 20s));
  ASSERT_GE(readyCount(), 1) << "no read took the datagram";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readyCount(), 1);  // the other one did not end on would-block
  ASSERT_TRUE(run(sender->WriteTo(bytes("two"), to)));
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  std::set<std::string> got{text(a->data.Bytes()), text(b->data.Bytes())};
  EXPECT_EQ(got, (std::set<std::string>{"one", "two"}));
}

TEST(SenderAddrTest, Ipv6ScopeIdBecomesTheZone) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(5353);
  sa.sin6_addr.s6_addr[0] = 0xfe;
  sa.sin6_addr.s6_addr[1] = 0x80;
  sa.sin6_addr.s6_addr[15] = 1;
  EXPECT_EQ(SenderAddr(&sa, sizeof sa).String(), "[fe80::1]:5353");
  sa.sin6_scope_id = 3;
  Addr a = SenderAddr(&sa, sizeof sa);
  EXPECT_EQ(a.Ip().Zone(), "3");
  EXPECT_EQ(a.String(), "[fe80::1%3]:5353");
  EXPECT_EQ(a.Network(), "udp");
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(53);
  in.sin_addr.s_addr = htonl(0x01020304);
  EXPECT_EQ(SenderAddr(&in, sizeof in).String(), "1.2.3.4:53");
}

TEST_F(PacketTest, ThreadSafeWritesNeverOverlapAndReadsAreNotLocked) {
  auto fake = std::make_unique<PlainFake>(rt.executor());
  auto* f = fake.get();
  f->write_delay = 500ms;  // long enough that a slow run still reads while a write holds the lock
  auto pc = NewThreadSafePacketConn(std::move(fake));
  Addr to = Addr::Udp(*AddrPort::Parse("10.0.0.2:9"));
  auto w1 = std::async(std::launch::async, [&] { return run(pc->WriteTo(bytes("a"), to)); });
  auto w2 = std::async(std::launch::async, [&] { return run(pc->WriteTo(bytes("b"), to)); });
  std::this_thread::sleep_for(5ms);
  f->Push("during");  // a read completes while a write holds the lock
  std::array<std::byte, 16> buf{};
  auto r = run(pc->ReadFrom(buf));
  // Two writes hold the lock one after the other, half a second each; a read waiting on that
  // lock would end only after the first write had ended.
  EXPECT_NE(w1.wait_for(0ms), std::future_status::ready);
  EXPECT_NE(w2.wait_for(0ms), std::future_status::ready);
  ASSERT_TRUE(r);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_EQ(f->writes.load(), 2);
  EXPECT_EQ(f->max_writers.load(), 1);
}

TEST_F(PacketTest, RefIsKeptWhileInUseAndAfterClose) {
  auto fake = std::make_unique<PlainFake>(rt.executor());
  auto* f = fake.get();
  auto ref = std::make_shared<int>(42);
  std::weak_ptr<int> weak = ref;
  auto pc = NewRefPacketConn(std::move(fake), std::move(ref));
  auto pending = std::async(std::launch::async, [&] {
    std::array<std::byte, 8> buf{};
    return run(pc->ReadFrom(buf));
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(weak.expired());
  f->Push("x");
  ASSERT_TRUE(pending.get());
  ASSERT_TRUE(pc->Close());
  EXPECT_TRUE(f->closed);
  EXPECT_FALSE(weak.expired());  // Close does not drop the reference
  pc.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace lunvo::common::net::packet

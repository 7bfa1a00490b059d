/*
 * Runs the deadline wrappers for packet connections over fake inner connections and checks what
 * their reads give. A test keeps a raw pointer to the fake, moves the fake into the wrapper,
 * pushes datagrams through the pointer and blocks on the wrapper's read. Two tests let a read time
 * out first, so a datagram pushed afterwards reaches the read still running in the background and
 * has to wait for a later call.
 */
#include "common/net/deadline/packet_conn.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/packet/fake_packet_conn.h"

namespace lunvo::common::net::deadline {
namespace {

using namespace std::chrono_literals;
using namespace packet::testing_fake;

using base::testing::text;

class DeadlinePacketConnTest : public testing::Test {
protected:
  Runtime rt{4};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  // Counted from the moment of the call, so a test calls it right before the read it should limit.
  Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
};

struct ShapeCase {
  std::string name;
  bool enhance;
  bool isBuf;
};

class ShapeTest : public DeadlinePacketConnTest, public testing::WithParamInterface<ShapeCase> {};

TEST_P(ShapeTest, FacesFollowTheInner) {
  const auto& c = GetParam();
  NetPacketConnPtr inner;
  // The combined case comes first: either of the next two branches would also match it and pick a
  // fake with just one of the faces.
  if (c.enhance && c.isBuf) {
    inner = std::make_unique<EnhanceBufFake>(rt.executor());
  } else if (c.enhance) {
    inner = std::make_unique<EnhanceFake>(rt.executor());
  } else if (c.isBuf) {
    inner = std::make_unique<BufFake>(rt.executor());
  } else {
    inner = std::make_unique<PlainFake>(rt.executor());
  }
  NetPacketConn* raw = inner.get();
  auto pc = NewNetPacketConn(std::move(inner));
  EXPECT_EQ(packet::IsEnhance(*pc), c.enhance);
  EXPECT_EQ(packet::IsBufPacketConn(*pc), c.isBuf);
  // The read-wait face comes with BufPacketConn, so enhance alone must not bring it.
  EXPECT_EQ(dynamic_cast<packet::PacketReadWaitCreator*>(pc.get()) != nullptr, c.isBuf);
  EXPECT_EQ(pc->Upstream(), raw);
  EXPECT_FALSE(pc->NeedAdditionalReadDeadline());
  EXPECT_TRUE(pc->WriterReplaceable());
}

INSTANTIATE_TEST_SUITE_P(Shapes, ShapeTest,
                         testing::Values(ShapeCase{"plain", false, false}, ShapeCase{"enhance", true, false},
                                         ShapeCase{"buf", false, true}, ShapeCase{"enhance_buf", true, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DeadlinePacketConnTest, LateWaitReadFromResultGoesToTheNextOfItsKind) {
  auto fake = std::make_unique<EnhanceFake>(rt.executor());
  auto* f = fake.get();
  auto pc = deadline::NewEnhancePacketConn(std::move(fake));
  ASSERT_TRUE(pc->SetReadDeadline(in(30ms)));
  auto r = run(pc->WaitReadFrom());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(errors::DeadlineExceeded()));
  f->Push("late");  // the background WaitReadFrom gets it
  // Gives the background read time to store its result before the next call looks for one.
  std::this_thread::sleep_for(10ms);
  // A ReadFrom in between leaves that result alone and ends at its own deadline.
  ASSERT_TRUE(pc->SetReadDeadline(in(30ms)));
  std::array<std::byte, 16> buf{};
  auto rf = run(pc->ReadFrom(buf));
  ASSERT_FALSE(rf);
  EXPECT_TRUE(rf.error().Timeout());
  // Only one datagram is ever pushed, so with the deadline cleared a fresh inner read would wait
  // without end: the stored result has to be the answer.
  ASSERT_TRUE(pc->SetReadDeadline(kNoDeadline));
  auto w = run(pc->WaitReadFrom());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(text(w->data.Bytes()), "late");
  EXPECT_TRUE(w->data.IsManaged());  // handed over with its storage, to be released by us
  EXPECT_EQ(w->from.String(), "10.0.0.1:53");
}

TEST_F(DeadlinePacketConnTest, PendingDatagramIsCutToTheCallersBuffer) {
  auto fake = std::make_unique<PlainFake>(rt.executor());
  auto* f = fake.get();
  auto pc = NewNetPacketConn(std::move(fake));
  ASSERT_TRUE(pc->SetReadDeadline(in(20ms)));
  std::array<std::byte, 200> big{};
  // Starts the background read and gives up after 20ms, leaving that read to collect the 100 bytes
  // pushed next.
  ASSERT_FALSE(run(pc->ReadFrom(big)));
  f->Push(std::string(100, 'd'));
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pc->SetReadDeadline(kNoDeadline));
  std::array<std::byte, 60> small{};
  auto r = run(pc->ReadFrom(small));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 60u);
  f->Push("next");  // the other 40 bytes are gone: the next read gets the next datagram
  r = run(pc->ReadFrom(small));
  ASSERT_TRUE(r);
  EXPECT_EQ(text(std::span(small).first(r->first)), "next");
}

TEST_F(DeadlinePacketConnTest, ReadWithoutDeadlineGoesStraightThrough) {
  auto fake = std::make_unique<BufFake>(rt.executor());
  auto* f = fake.get();
  auto pc = NewNetPacketConn(std::move(fake));
  EXPECT_TRUE(pc->ReaderReplaceable());
  f->Push("direct");
  buf::Buffer b = buf::NewSize(64);
  auto from = run(pc->ReadPacket(b));
  ASSERT_TRUE(from);
  EXPECT_EQ(text(b.Bytes()), "direct");
  ASSERT_TRUE(pc->SetReadDeadline(in(1s)));
  // A stored deadline alone rules out going around the wrapper, even with no read running, since
  // the inner connection was not told of it.
  EXPECT_FALSE(pc->ReaderReplaceable());
}

}  // namespace
}  // namespace lunvo::common::net::deadline

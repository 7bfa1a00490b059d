// The session's handshake steps against a scripted server on an in-memory link (the whole
// session against Debian's openvpn is tested with the outbound).

#include "transport/openvpn/session.h"

#include <future>
#include <random>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

// g++ 12 sees Asio's coroutine frame allocation and its matching delete as a mismatched pair;
// the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::transport::openvpn {
namespace {

using namespace std::chrono_literals;
using common::base::testing::CountingClock;
using common::base::testing::Eventually;


// What the client writes is kept; what the test feeds is read.
class FakeLink final : public PacketLink {
public:
  // The channel holds 64 unread packets, far more than a test here feeds before the session reads
  // them.
  explicit FakeLink(asio::any_io_executor ex) : ex_(ex), in_(ex, 64) {}
  Task<Result<Bytes>> ReadPacket() override {
    co_await QuietCancellation();
    auto [ec, p] = co_await in_.async_receive(use_result);
    // Once Close() has closed the channel, a pending or later receive ends with an error, which
    // the session sees as a closed network link.
    if (ec) co_return Fail(errors::NetClosed());
    co_return std::move(p);
  }
  Task<Result<void>> WritePacket(std::span<const uint8_t> packet) override {
    // The session writes on an executor thread while the test thread polls Written(), so both
    // sides take the lock. Nothing is awaited while it is held.
    std::lock_guard lock(mu_);
    written_.emplace_back(packet.begin(), packet.end());
    co_return Result<void>{};
  }
  void Close() override { in_.close(); }
  asio::any_io_executor Executor() const override { return ex_; }

  // try_send never blocks the test thread; its result is ignored, so a packet fed to a full or
  // closed channel is lost.
  void Feed(Bytes p) { in_.try_send({}, std::move(p)); }
  // Returns a copy, so a test can index the packets while the session goes on writing.
  std::vector<Bytes> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

private:
  asio::any_io_executor ex_;
  Channel<Bytes> in_;
  std::mutex mu_;
  std::vector<Bytes> written_;
};

// Runs the task on the first I/O executor and blocks the caller until it ends, so it must be
// called from outside that executor's threads.
template <typename T>
T Await(Task<T> t) {
  auto f = asio::co_spawn(DefaultRuntime().IoExecutors()[0], std::move(t), asio::use_future);
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the task still refers to the test's frame
  }
  return f.get();
}

// The session pointer and the context live in this coroutine's frame, so both last until the
// handshake ends, whatever the test does meanwhile.
Task<Result<PushReply>> HandshakeFor(std::shared_ptr<Session> s, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  co_return co_await s->Handshake(ctx);
}

Task<Result<void>> WriteBefore(std::shared_ptr<Session> s) {
  // Awaiting the write here, instead of returning its task, keeps the buffer alive until the write
  // is done. Twenty bytes starting with 0x45 have the shape of an IPv4 header without options:
  // version 4, five 32-bit words.
  const Bytes ip(20, 0x45);
  co_return co_await s->WriteIPPacket(ip);
}

class SessionSteps : public ::testing::Test {
protected:
  void SetUp() override {
    key_.resize(kStaticKeySize);
    std::mt19937 rng(7);
    for (auto& b : key_) b = uint8_t(rng());
    cfg_.Proto = "udp";
    cfg_.Cipher = std::string(kCipherAES256GCM);
    cfg_.Auth = "SHA256";
    cfg_.CA = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
    cfg_.Username = "u";
    cfg_.TLSCryptKey = key_;
    auto link = std::make_unique<FakeLink>(DefaultRuntime().IoExecutors()[0]);
    link_ = link.get();
    auto s = Session::New(&cfg_, std::move(link), timers_);
    ASSERT_TRUE(s) << s.error().message();
    session_ = *s;
    auto tc = TLSCrypt::New(key_, false);
    ASSERT_TRUE(tc);
    server_.emplace(*tc);
  }
  void TearDown() override {
    if (session_) session_->Close();
  }

  // The server's packet of opcode op (message id 0), acknowledging the client's message 0.
  Bytes ServerPacket(Opcode op, uint32_t packetID) {
    ControlPacket p;
    p.op = op;
    p.localSession = SessionID{1, 2, 3, 4, 5, 6, 7, 8};
    p.ackIDs = {0};
    p.ackRemoteSession = clientSession_;
    p.messageID = 0;
    auto w = p.Encode(&*server_, packetID, 1);
    EXPECT_TRUE(w);
    return *w;
  }
  DecodedControl Decode(const Bytes& b) {
    auto d = DecodeControlPacket(&*server_, b);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : DecodedControl{};
  }
  // Waits (bounded) until the client has written n packets.
  std::vector<Bytes> WaitWritten(size_t n) {
    Eventually([&] { return link_->Written().size() >= n; });
    return link_->Written();
  }

  Timers timers_;
  Bytes key_;
  ClientConfig cfg_;
  FakeLink* link_ = nullptr;
  std::shared_ptr<Session> session_;
  std::optional<TLSCrypt> server_;
  SessionID clientSession_{};
};

TEST_F(SessionSteps, DataBeforeTheHandshakeIsNotReady) {
  auto w = Await(WriteBefore(session_));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "openvpn data channel is not ready");
  auto r = Await(session_->ReadIPPacket());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "openvpn data channel is not ready");
}

TEST_F(SessionSteps, SilentServerEndsHandshakeAtTheDeadline) {
  auto r = Await(HandshakeFor(session_, 1500ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read hard reset response: context deadline exceeded");
  const auto w = link_->Written();
  ASSERT_GE(w.size(), 2u);  // the reset, and its resend after the resend timeout
  const auto first = Decode(w[0]);
  EXPECT_EQ(first.packet.op, Opcode::ControlHardResetClientV2);
  EXPECT_EQ(first.packet.messageID, 0u);
  EXPECT_EQ(first.packetID, 1u);
  const auto again = Decode(w[1]);
  EXPECT_EQ(again.packet.op, Opcode::ControlHardResetClientV2);
  EXPECT_EQ(again.packet.messageID, 0u);
  // A resend keeps message ID 0, so the server can recognise the same message, but is wrapped anew
  // under the next packet ID, so replay protection does not reject it.
  EXPECT_EQ(again.packetID, 2u);
  // The session ended with its handshake.
  EXPECT_TRUE(session_->Err());
}

TEST_F(SessionSteps, KeyMethodOneResetEndsHandshake) {
  // Spawned without Await, because the test thread has to play the server while the handshake
  // runs.
  auto f = asio::co_spawn(DefaultRuntime().IoExecutors()[0], HandshakeFor(session_, 5000ms), asio::use_future);
  auto w = WaitWritten(1);
  ASSERT_FALSE(w.empty());
  clientSession_ = Decode(w[0]).packet.localSession;
  link_->Feed(ServerPacket(Opcode::ControlHardResetServerV1, 1));
  // The 3 s wait is shorter than the 5 s limit, so a prompt result comes from the fed packet, not
  // from the deadline.
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read hard reset response: openvpn server replied with unsupported key method 1 reset");
}

TEST_F(SessionSteps, ServerResetIsAcknowledgedBeforeTheFirstTLSRecord) {
  // No one answers the client hello, so the handshake runs into this 800 ms limit, well within the
  // 3 s wait below.
  auto f = asio::co_spawn(DefaultRuntime().IoExecutors()[0], HandshakeFor(session_, 800ms), asio::use_future);
  auto w = WaitWritten(1);
  ASSERT_FALSE(w.empty());
  clientSession_ = Decode(w[0]).packet.localSession;
  // A forged packet is dropped without ending anything.
  Bytes forged = ServerPacket(Opcode::ControlHardResetServerV2, 1);
  // One flipped bit breaks the packet's authentication. The genuine packet uses ID 2, so it passes
  // whether or not the forged one used up ID 1.
  forged.back() ^= 1;
  link_->Feed(forged);
  link_->Feed(ServerPacket(Opcode::ControlHardResetServerV2, 2));
  // Three packets are expected in order: the reset, the acknowledgement and the client hello.
  w = WaitWritten(3);
  ASSERT_GE(w.size(), 3u);
  const auto ack = Decode(w[1]);
  EXPECT_EQ(ack.packet.op, Opcode::AckV1);
  EXPECT_EQ(ack.packet.ackIDs, std::vector<uint32_t>{0});
  EXPECT_EQ(ack.packet.ackRemoteSession, (SessionID{1, 2, 3, 4, 5, 6, 7, 8}));
  const auto hello = Decode(w[2]);
  EXPECT_EQ(hello.packet.op, Opcode::ControlV1);
  // The reset was message 0 and a bare acknowledgement takes no message ID, so the hello is
  // message 1.
  EXPECT_EQ(hello.packet.messageID, 1u);
  ASSERT_FALSE(hello.packet.payload.empty());
  EXPECT_EQ(hello.packet.payload[0], 22);  // a TLS handshake record: the client hello
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("openvpn tls handshake: ")) << r.error().message();
}

// The server's renegotiation ends the session, whatever it was doing.
TEST_F(SessionSteps, SoftResetEndsTheSession) {
  auto f = asio::co_spawn(DefaultRuntime().IoExecutors()[0], HandshakeFor(session_, 5000ms), asio::use_future);
  auto w = WaitWritten(1);
  ASSERT_FALSE(w.empty());
  clientSession_ = Decode(w[0]).packet.localSession;
  // Sent in place of the hard reset response, so it arrives while the handshake is still waiting
  // for its first answer.
  link_->Feed(ServerPacket(Opcode::ControlSoftResetV1, 1));
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(session_->Err().Is(ErrSoftReset()));
}

// The same session on a clock the test moves: its timer task looks every millisecond.
class SessionOnFakeClock : public SessionSteps {
protected:
  SessionOnFakeClock() { timers_ = Timers{clock_, 1ms}; }
  // Waits until the timer task has looked a few more times at the clock's present time.
  bool LooksPassed() {
    return clock_->LooksPassed();
  }
  std::shared_ptr<CountingClock> clock_ = std::make_shared<CountingClock>();
};

TEST_F(SessionOnFakeClock, HardResetIsSentAgainOnlyOnceTheResendTimeoutPassed) {
  auto f = asio::co_spawn(DefaultRuntime().IoExecutors()[0], HandshakeFor(session_, 20s), asio::use_future);
  ASSERT_EQ(WaitWritten(1).size(), 1u);
  ASSERT_TRUE(LooksPassed());
  EXPECT_EQ(link_->Written().size(), 1u);
  clock_->Advance(kResendTimeout - 1ms);
  ASSERT_TRUE(LooksPassed());
  EXPECT_EQ(link_->Written().size(), 1u) << "resent before the resend timeout";
  clock_->Advance(1ms);
  const auto w = WaitWritten(2);
  ASSERT_EQ(w.size(), 2u);
  const auto again = Decode(w[1]);
  EXPECT_EQ(again.packet.op, Opcode::ControlHardResetClientV2);
  EXPECT_EQ(again.packet.messageID, 0u);
  EXPECT_EQ(again.packetID, 2u);
  // Each further timeout on the clock sends it once more.
  clock_->Advance(kResendTimeout);
  EXPECT_EQ(WaitWritten(3).size(), 3u);
  session_->Close();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

}  // namespace
}  // namespace lunvo::transport::openvpn

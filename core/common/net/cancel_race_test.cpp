// Every connection kind honours the cancellation of the coroutine that awaits it: an operation
// raced with `||` against a timer ends promptly with errors::Canceled() when the timer wins,
// throws nothing, and leaves the connection usable for the next operation.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "common/base/async.h"
#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "common/net/buffered_conn.h"
#include "common/net/deadline/conn.h"
#include "common/net/deadline/packet_conn.h"
#include "common/net/deadline/pipe.h"

namespace lunvo::common::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using base::testing::bytes;
using base::testing::text;

// What an operation raced against the timer ended with.
struct Outcome {
  bool finished = false;
  bool threw = false;
  Error err;
  size_t n = 0;
};

// Runs op and records how it ended, so an exception in the losing branch (which `||` would
// swallow) is seen.
Task<void> record(Task<Result<size_t>> op, std::shared_ptr<Outcome> out) {
  try {
    auto r = co_await std::move(op);
    if (r) out->n = *r; else out->err = r.error();
  } catch (...) {
    out->threw = true;
  }
  out->finished = true;
}

Task<bool> raceAgainstTimer(Task<Result<size_t>> op, std::shared_ptr<Outcome> out) {
  auto r = co_await OnStrand(record(std::move(op), out) || Sleep(30ms));
  co_return r.index() == 1;
}

// A stream connection under test and a way to make one byte "x" readable on it. A row whose
// writes can be made to wait sets blockingWrite to a write that cannot complete until the peer
// reads, which it never does.
struct StreamRig {
  NetConnPtr conn;
  std::function<void()> poke;
  std::function<Task<Result<size_t>>(NetConn&)> blockingWrite;
  std::shared_ptr<void> keep;  // the peer end and whatever else must outlive the test
};

struct StreamCase {
  std::string_view name;
  std::function<StreamRig(Runtime&)> make;
};

// Far more than loopback socket buffers hold, so a write of it waits for a reader. Made once,
// before any test starts its clock: filling 64 MiB takes a while under the sanitizers.
const std::string& bigChunk() {
  static const std::string big(64 << 20, 'y');
  return big;
}

Task<Result<size_t>> writeMany(NetConn& c) { co_return co_await c.Write(bytes(bigChunk())); }

// An operation that ignored its cancellation would never end (its peer never reads or writes):
// this bound only tells a prompt end from a hang, with room for a loaded machine.
constexpr auto kPrompt = 10s;

StreamRig tcpRig(Runtime& rt, std::function<NetConnPtr(NetConnPtr&&)> wrap) {
  auto [a, b] = base::testing::tcpPair(rt.io());
  std::shared_ptr<TcpConn> peer(std::move(b));
  StreamRig rig;
  rig.conn = wrap(std::move(a));
  rig.poke = [peer, &rt] { ASSERT_TRUE(RunSync(rt.executor(), peer->Write(bytes("x")))); };
  rig.blockingWrite = [](NetConn& c) { return writeMany(c); };
  (void)bigChunk();
  rig.keep = peer;
  return rig;
}

Task<void> pipeWrite(std::shared_ptr<deadline::PipeEnd> end) { (void)co_await end->Write(bytes("x")); }

StreamRig pipeRig(Runtime& rt, std::function<NetConnPtr(NetConnPtr&&)> wrap) {
  auto [a, b] = deadline::Pipe(rt.executor());
  std::shared_ptr<deadline::PipeEnd> peer(std::move(b));
  StreamRig rig;
  rig.conn = wrap(std::move(a));
  // The pipe holds no data: the peer's write completes when the reader takes it.
  rig.poke = [peer, &rt] { asio::co_spawn(rt.executor(), pipeWrite(peer), logOnError); };
  rig.blockingWrite = [](NetConn& c) { return c.Write(bytes("never read")); };
  rig.keep = peer;
  return rig;
}

NetConnPtr asIs(NetConnPtr&& c) { return std::move(c); }

Task<Result<void>> noResponse(NetConn&) { co_return Result<void>{}; }

const StreamCase kStreamCases[] = {
    {"tcp", [](Runtime& rt) { return tcpRig(rt, asIs); }},
    {"pipe", [](Runtime& rt) { return pipeRig(rt, asIs); }},
    {"buffered_over_tcp", [](Runtime& rt) { return tcpRig(rt, [](NetConnPtr&& c) -> NetConnPtr { return NewBufferedConn(std::move(c)); }); }},
    {"buffered_over_pipe", [](Runtime& rt) { return pipeRig(rt, [](NetConnPtr&& c) -> NetConnPtr { return NewBufferedConn(std::move(c)); }); }},
    {"cached_over_tcp", [](Runtime& rt) { return tcpRig(rt, [](NetConnPtr&& c) { return NewCachedConn(std::move(c), buf::Buffer()); }); }},
    {"early_answered_over_tcp", [](Runtime& rt) { return tcpRig(rt, [](NetConnPtr&& c) { return NewEarlyConn(std::move(c), noResponse); }); }},
    {"deadline_wrapper_over_tcp", [](Runtime& rt) { return tcpRig(rt, [](NetConnPtr&& c) { return deadline::NewConn(std::move(c)); }); }},
    {"deadline_wrapper_over_pipe", [](Runtime& rt) { return pipeRig(rt, [](NetConnPtr&& c) { return deadline::NewConn(std::move(c)); }); }},
};

class StreamCancelTest : public testing::TestWithParam<StreamCase> {
protected:
  Runtime rt{4};
};

TEST_P(StreamCancelTest, ReadLosingARaceEndsCanceledAndTheNextReadWorks) {
  auto rig = GetParam().make(rt);
  std::array<std::byte, 16> b{};
  auto out = std::make_shared<Outcome>();
  auto start = std::chrono::steady_clock::now();
  bool timerWon = RunSync(rt.executor(), raceAgainstTimer(rig.conn->Read(b), out));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt) << "the read ignored its cancellation";
  EXPECT_TRUE(timerWon);
  EXPECT_TRUE(out->finished);
  EXPECT_FALSE(out->threw);
  EXPECT_TRUE(out->err.Is(errors::Canceled())) << out->err.message();

  rig.poke();
  auto again = RunSync(rt.executor(), rig.conn->Read(b));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(*again, 1u);
  EXPECT_EQ(text(std::span(b).first(1)), "x");
}

TEST_P(StreamCancelTest, WriteLosingARaceEndsCanceled) {
  auto rig = GetParam().make(rt);
  auto out = std::make_shared<Outcome>();
  auto start = std::chrono::steady_clock::now();
  bool timerWon = RunSync(rt.executor(), raceAgainstTimer(rig.blockingWrite(*rig.conn), out));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt) << "the write ignored its cancellation";
  EXPECT_TRUE(timerWon);
  EXPECT_TRUE(out->finished);
  EXPECT_FALSE(out->threw);
  EXPECT_TRUE(out->err.Is(errors::Canceled())) << out->err.message();
  EXPECT_TRUE(rig.conn->Close());
}

// A read that loses many quick races in a row never loses a byte: whatever it had read is
// reported, and the bytes still arrive in order.
TEST_P(StreamCancelTest, RacesAgainstTrafficLoseNoByte) {
  auto rig = GetParam().make(rt);
  std::string got;
  for (int i = 0; i < 20; ++i) {
    rig.poke();
    std::array<std::byte, 16> b{};
    for (;;) {
      auto out = std::make_shared<Outcome>();
      auto body = [](NetConn& c, std::span<std::byte> b, std::shared_ptr<Outcome> out) -> Task<void> {
        (void)co_await OnStrand(record(c.Read(b), out) || Sleep(1ms));
      };
      RunSync(rt.executor(), body(*rig.conn, b, out));
      ASSERT_FALSE(out->threw);
      if (!out->err) {
        got += text(std::span(b).first(out->n));
        break;
      }
      ASSERT_TRUE(out->err.Is(errors::Canceled())) << out->err.message();
    }
  }
  EXPECT_EQ(got, std::string(20, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamCancelTest, testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Datagram connections: a ReadFrom that loses a race ends canceled and the next one gets the
// datagram sent after it.
struct PacketCase {
  std::string_view name;
  std::function<NetPacketConnPtr(NetPacketConnPtr&&)> wrap;
};

const PacketCase kPacketCases[] = {
    {"udp", [](NetPacketConnPtr&& c) { return std::move(c); }},
    {"deadline_wrapper_over_udp", [](NetPacketConnPtr&& c) { return deadline::NewNetPacketConn(std::move(c)); }},
};

class PacketCancelTest : public testing::TestWithParam<PacketCase> {
protected:
  Runtime rt{4};
};

Task<Result<size_t>> readFrom(NetPacketConn& c, std::span<std::byte> b) {
  auto r = co_await c.ReadFrom(b);
  if (!r) co_return std::unexpected(r.error());
  co_return r->first;
}

TEST_P(PacketCancelTest, ReadFromLosingARaceEndsCanceledAndTheNextReadWorks) {
  using udp = asio::ip::udp;
  udp::socket s(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto local = s.local_endpoint();
  NetPacketConnPtr conn = GetParam().wrap(std::make_unique<UdpConn>(std::move(s)));
  std::array<std::byte, 64> b{};
  auto out = std::make_shared<Outcome>();
  auto start = std::chrono::steady_clock::now();
  bool timerWon = RunSync(rt.executor(), raceAgainstTimer(readFrom(*conn, b), out));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  EXPECT_TRUE(timerWon);
  EXPECT_FALSE(out->threw);
  EXPECT_TRUE(out->err.Is(errors::Canceled())) << out->err.message();

  udp::socket sender(rt.io(), udp::v4());
  sender.send_to(asio::buffer("x", 1), local);
  auto again = RunSync(rt.executor(), readFrom(*conn, b));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PacketCancelTest, testing::ValuesIn(kPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::common::net

#include "listener/tun/tun_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "common/base/clock.h"
#include "common/base/testing/testing.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::tun {
namespace {

using namespace std::chrono_literals;
using common::base::testing::Eventually;

AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }

class RecordingTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&&, constant::MetadataPtr) override {}
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { packets.push_back(std::move(p)); }
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
  std::vector<constant::UDPPacketPtr> packets;
};

// The datagram path over one end of a socket pair standing in for the adapter.
struct Fixture {
  explicit Fixture(DatagramOptions o) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
      adapter = fds[1];
      handler::ListenerConfig c;
      c.Tunnel = &rec;
      c.Type = constant::Type::Tun;
      auto h = std::make_shared<TunHandler>(*handler::NewListenerHandler(c), std::vector<AddrPort>{},
                                            std::vector<Prefix>{}, std::vector<Prefix>{}, false);
      path = std::make_shared<DatagramPath>(std::make_shared<TunIO>(fds[0], false), h, o);
    }
  }
  ~Fixture() {
    if (adapter >= 0) ::close(adapter);
  }
  void send(const AddrPort& src, const AddrPort& dst) {
    auto packet = BuildUDP(src, dst, std::vector<uint8_t>{'q'});
    auto p = ParsePacket(packet);
    ASSERT_TRUE(p);
    path->Handle(packet, *p);
  }
  // Replies through the n-th packet's association; the source of what reached the adapter, or
  // the error.
  std::string reply(size_t n, const AddrPort& from) {
    std::vector<std::byte> b = {std::byte{'r'}};
    auto w = RunSync(DefaultRuntime().executor(), rec.packets.at(n)->WriteBack(b, Addr::Udp(from)));
    if (!w) return "error: " + w.error().message();
    std::vector<uint8_t> got(2048);
    const ssize_t len = ::recv(adapter, got.data(), got.size(), MSG_DONTWAIT);
    if (len <= 0) return "nothing written";
    got.resize(static_cast<size_t>(len));
    auto p = ParsePacket(got);
    if (!p) return "unparsable";
    return AddrPort(p->Src, p->SrcPort).String() + " -> " + AddrPort(p->Dst, p->DstPort).String();
  }

  RecordingTunnel rec;
  int adapter = -1;
  std::shared_ptr<DatagramPath> path;
};

// Associations are per client and destination unless the NAT is endpoint independent, and so
// is the source replies carry.
TEST(DatagramPath, AssociationsAndReplySources) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped{clock};
  const AddrPort client = AP("198.18.0.1:40000"), a = AP("203.0.113.9:53"), b = AP("203.0.113.10:53"),
                 other = AP("192.0.2.77:9999");
  struct Case {
    bool ein;
    size_t associations;
    std::string replyFromOther;
  };
  const Case cases[] = {
      {false, 2, "203.0.113.9:53 -> 198.18.0.1:40000"},
      {true, 1, "192.0.2.77:9999 -> 198.18.0.1:40000"},
  };
  for (const auto& c : cases) {
    Fixture f({300s, c.ein});
    ASSERT_TRUE(f.path);
    f.send(client, a);
    f.send(client, a);
    f.send(client, b);
    ASSERT_EQ(f.rec.packets.size(), 3u);
    EXPECT_EQ(f.path->Associations(), c.associations) << c.ein;
    EXPECT_EQ(f.reply(0, a), "203.0.113.9:53 -> 198.18.0.1:40000") << c.ein;
    EXPECT_EQ(f.reply(0, other), c.replyFromOther) << c.ein;
  }
}

// One client socket talking to two destinations has one entry in the dispatcher, whose replies
// all go through the writer of the client's latest datagram: a reply from the other destination
// still carries that destination's address, and counts as that association's traffic.
TEST(DatagramPath, ReplyFromAnotherDestinationOfTheSameClient) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped{clock};
  const AddrPort client = AP("198.18.0.1:40000"), a = AP("203.0.113.9:53"), b = AP("203.0.113.10:53"),
                 other = AP("192.0.2.77:9999");
  Fixture f({300s, false});
  ASSERT_TRUE(f.path);
  f.send(client, a);
  f.send(client, b);
  ASSERT_EQ(f.rec.packets.size(), 2u);
  EXPECT_EQ(f.reply(1, b), "203.0.113.10:53 -> 198.18.0.1:40000");
  EXPECT_EQ(f.reply(1, a), "203.0.113.9:53 -> 198.18.0.1:40000");
  // A source that is none of the client's destinations still appears as the writer's own.
  EXPECT_EQ(f.reply(1, other), "203.0.113.10:53 -> 198.18.0.1:40000");
  EXPECT_EQ(f.reply(0, other), "203.0.113.9:53 -> 198.18.0.1:40000");
  // Replies from a that came through b's writer kept a's association alive.
  clock->Advance(200s);
  EXPECT_EQ(f.reply(1, a), "203.0.113.9:53 -> 198.18.0.1:40000");
  clock->Advance(200s);
  EXPECT_EQ(f.reply(0, a), "203.0.113.9:53 -> 198.18.0.1:40000");
}

// An association idle for the time-out takes no more replies; traffic either way keeps it, and
// the client's next datagram after the time-out opens a new one.
TEST(DatagramPath, IdleTimeout) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped{clock};
  const AddrPort client = AP("198.18.0.1:40000"), dst = AP("203.0.113.9:443");
  Fixture f({30s, false});
  ASSERT_TRUE(f.path);
  f.send(client, dst);
  clock->Advance(29s);
  EXPECT_EQ(f.reply(0, dst), "203.0.113.9:443 -> 198.18.0.1:40000");  // a reply refreshes it
  clock->Advance(29s);
  f.send(client, dst);  // so does the client
  clock->Advance(29s);
  EXPECT_EQ(f.reply(1, dst), "203.0.113.9:443 -> 198.18.0.1:40000");
  clock->Advance(31s);
  EXPECT_EQ(f.reply(1, dst), "error: udp association timed out");
  EXPECT_EQ(f.reply(0, dst), "error: udp association timed out");
  f.send(client, dst);
  EXPECT_EQ(f.path->Associations(), 1u);
  EXPECT_EQ(f.reply(2, dst), "203.0.113.9:443 -> 198.18.0.1:40000");
  // The old association was let go when the new one came.
  EXPECT_EQ(f.reply(1, dst), "error: use of closed network connection");
}

// The threads of this process now.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Queue readers over socket pairs standing in for the adapter's queues: what each peer sends
// reaches onFrame on an io thread, frame by frame, and no reader has a thread of its own.
TEST(QueueReader, ReadsEveryQueueOnIoThreadsWithNoThreadOfItsOwn) {
  constexpr int kQueues = 6;
  constexpr int kFrames = 600;  // more than one batch per queue
  (void)DefaultRuntime().IoExecutors();
  struct Seen {
    std::mutex mu;
    std::vector<std::vector<std::string>> frames = std::vector<std::vector<std::string>>(kQueues);
    std::atomic<int> offIo{0};
    std::atomic<int> errors{0};
  };
  auto seen = std::make_shared<Seen>();
  std::vector<int> peers;
  std::vector<std::unique_ptr<QueueReader>> readers;
  const size_t before = threadCount();
  for (int q = 0; q < kQueues; ++q) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    int buf = 4 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    peers.push_back(fds[1]);
    readers.push_back(std::make_unique<QueueReader>(
        fds[0],
        [seen, q](std::span<uint8_t> f) {
          if (!DefaultRuntime().CurrentIo()) seen->offIo++;
          std::lock_guard lk(seen->mu);
          seen->frames[size_t(q)].emplace_back(f.begin(), f.end());
        },
        [seen](const Error&) { seen->errors++; }));
    ASSERT_TRUE(readers.back()->Start());
  }
  EXPECT_EQ(threadCount(), before) << "a queue reader started a thread";
  for (int i = 0; i < kFrames; ++i) {
    for (int q = 0; q < kQueues; ++q) {
      const std::string f = std::to_string(q) + ":" + std::to_string(i);
      ASSERT_EQ(::send(peers[size_t(q)], f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
    }
  }
  const bool all = Eventually([&] {
    std::lock_guard lk(seen->mu);
    for (const auto& v : seen->frames) {
      if (v.size() < size_t(kFrames)) return false;
    }
    return true;
  });
  for (auto& r : readers) r->Stop();
  ASSERT_TRUE(all);
  EXPECT_EQ(seen->offIo.load(), 0) << "a frame was handed on off the io threads";
  EXPECT_EQ(seen->errors.load(), 0);
  std::lock_guard lk(seen->mu);
  for (int q = 0; q < kQueues; ++q) {
    ASSERT_EQ(seen->frames[size_t(q)].size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(seen->frames[size_t(q)][size_t(i)], std::to_string(q) + ":" + std::to_string(i));
    }
  }
  for (int fd : peers) ::close(fd);
}

// Stop off the io threads returns once the descriptor is closed, so nothing is read after it;
// an adapter that goes away is reported in its own words.
TEST(QueueReader, StopClosesTheQueueAndAGoneAdapterIsReported) {
  auto frames = std::make_shared<std::atomic<int>>(0);
  auto errors = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto make = [&](int fd) {
    return std::make_unique<QueueReader>(
        fd, [frames](std::span<uint8_t>) { (*frames)++; },
        [errors, mu](const Error& e) {
          std::lock_guard lk(*mu);
          errors->push_back(e.message());
        });
  };

  int a[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, a), 0);
  auto r = make(a[0]);
  ASSERT_TRUE(r->Start());
  ASSERT_EQ(::send(a[1], "x", 1, 0), 1);
  ASSERT_TRUE(Eventually([&] { return frames->load() == 1; }));
  r->Stop();
  // The reader's end is closed: the peer's send fails, and nothing more was handed on.
  EXPECT_LT(::send(a[1], "y", 1, MSG_NOSIGNAL), 0);
  EXPECT_EQ(frames->load(), 1);
  r.reset();
  ::close(a[1]);
  {
    std::lock_guard lk(*mu);
    EXPECT_TRUE(errors->empty());
  }

  int b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, b), 0);
  auto gone = make(b[0]);
  ASSERT_TRUE(gone->Start());
  ::close(b[1]);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(*mu);
    return !errors->empty();
  }));
  gone->Stop();
  std::lock_guard lk(*mu);
  EXPECT_EQ(*errors, std::vector<std::string>{"tun adapter closed"});
  EXPECT_EQ(frames->load(), 1);
}

}  // namespace
}  // namespace lunvo::listener::tun

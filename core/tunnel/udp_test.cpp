#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "adapter/outbound/builtin.h"
#include "component/nat/nat.h"
#include "component/resolver/hosts.h"
#include "common/base/testing/testing.h"
#include "testing/log_capture.h"
#include "testing/peers.h"
#include "tunnel/fakes_test.h"
#include "tunnel/tunnel.h"

namespace lunvo::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace testfakes;

Addr client(uint16_t port) { return Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), port)); }

constant::MetadataPtr udpTo(const char* ip, uint16_t port, const char* host = "") {
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::UDP;
  md->Type = constant::Type::Socks5;
  md->SrcIP = *IpAddr::Parse("127.0.0.1");
  md->SrcPort = 1;
  if (*ip) md->DstIP = *IpAddr::Parse(ip);
  md->Host = host;
  md->DstPort = port;
  return md;
}

template <typename F>
bool eventually(F&& f, std::chrono::milliseconds limit = 5000ms) {
  return lunvo::common::base::testing::Eventually(std::forward<F>(f), limit);
}

// One queue per CPU the process may use (its affinity, as taskset or a cpuset leaves it), and
// never fewer than four.
TEST(UdpRoadTest, QueueCount) {
  EXPECT_EQ(UDPQueueCount(), std::max<size_t>(4, UsableCpus()));
  // Pinned to one CPU (a thread's own mask, as taskset sets the process's), the count is the
  // floor, whatever the machine has.
  size_t pinned = 0;
  std::thread t([&pinned] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    pinned = UDPQueueCount();
  });
  t.join();
  EXPECT_EQ(pinned, 4u);
}

// A client addressing a name behind a fake IP gets the echo's replies from that fake IP.
TEST(UdpRoadTest, RepliesComeFromTheAddressTheClientUsed) {
  auto echo = lunvo::testing::UdpEcho::Start();
  if (!echo.port) GTEST_SKIP() << "socat is not available";
  component::trie::DomainTrie<component::resolver::HostValue> trie;
  ASSERT_TRUE(trie.Insert("echo.test", component::resolver::NewHostValueByIPs({*IpAddr::Parse("127.0.0.1")})));
  component::resolver::SetDefaultHosts(std::make_shared<component::resolver::Hosts>(std::move(trie)));
  ScopedTunnel scoped({{"DIRECT", proxyOf(adapter::outbound::NewDirect())}});
  std::vector<std::shared_ptr<FakePacket>> sent;
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_shared<FakePacket>("ping" + std::to_string(i), client(41001));
    sent.push_back(p);
    DefaultTunnel()->HandleUDPPacket(p, udpTo("198.18.0.5", echo.port, "echo.test"));
  }
  auto replies = [&] {
    size_t n = 0;
    for (auto& p : sent) n += p->Replies().size();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return replies() >= 3; }));
  std::set<std::string> texts;
  for (auto& p : sent) {
    for (auto& [data, from] : p->Replies()) {
      texts.insert(data);
      EXPECT_EQ(from, Addr::Udp(AddrPort(*IpAddr::Parse("198.18.0.5"), echo.port)));
    }
  }
  EXPECT_EQ(texts, (std::set<std::string>{"ping0", "ping1", "ping2"}));
  for (auto& p : sent) EXPECT_EQ(p->drops.load(), 1) << "each buffer given back exactly once";
  closeEntry(client(41001));
  component::resolver::SetDefaultHosts(nullptr);
}

// A worker queue holds 64 datagrams: with its worker not yet running (its io_context is not
// polled), the 65th datagram of a key is dropped at once and gives its buffer back; the 64
// queued ones then take the real road, in order, to a socat echo, and every reply comes back.
TEST(UdpRoadTest, The65thQueuedDatagramIsDropped) {
  auto echo = lunvo::testing::UdpEcho::Start();
  if (!echo.port) GTEST_SKIP() << "socat is not available";
  ScopedTunnel scoped({{"DIRECT", proxyOf(adapter::outbound::NewDirect())}});
  asio::io_context io;
  std::vector<std::string> order;  // touched only by the worker, which runs on this thread
  UDPWorkerQueues queues(io.get_executor(), UDPQueueCount(), kUDPQueueSize, [&order](constant::PacketAdapterPtr p) {
    order.push_back(common::base::testing::text(p->Data()));
    handleUDPConn(std::move(p));
  });
  EXPECT_EQ(queues.Count(), UDPQueueCount());
  const Addr c = client(41004);
  std::vector<std::shared_ptr<FakePacket>> sent;
  for (size_t i = 0; i <= kUDPQueueSize; ++i) {
    auto p = std::make_shared<FakePacket>(std::to_string(i), c);
    sent.push_back(p);
    const bool queued = queues.Push(constant::NewPacketAdapter(p, udpTo("127.0.0.1", echo.port)));
    EXPECT_EQ(queued, i < kUDPQueueSize) << "datagram " << i;
  }
  EXPECT_EQ(sent.back()->drops.load(), 1) << "the dropped datagram's buffer went back at once";
  for (size_t i = 0; i < kUDPQueueSize; ++i) EXPECT_EQ(sent[i]->drops.load(), 0);

  while (io.poll() > 0) {
  }
  ASSERT_EQ(order.size(), kUDPQueueSize);
  for (size_t i = 0; i < kUDPQueueSize; ++i) EXPECT_EQ(order[i], std::to_string(i)) << "a key keeps its order";

  auto replies = [&] {
    size_t n = 0;
    for (auto& p : sent) n += p->Replies().size();
    return n;
  };
  EXPECT_TRUE(eventually([&] { return replies() >= kUDPQueueSize; }));
  for (size_t i = 0; i < kUDPQueueSize; ++i) {
    EXPECT_TRUE(eventually([&] { return sent[i]->drops.load() == 1; })) << "datagram " << i;
  }
  EXPECT_EQ(sent.back()->drops.load(), 1) << "given back exactly once";
  EXPECT_EQ(sent.back()->Replies().size(), 0u);
  closeEntry(c);

  // Once drained the queue takes datagrams again.
  auto again = std::make_shared<FakePacket>("again", client(41005));
  auto md = udpTo("127.0.0.1", echo.port);
  EXPECT_TRUE(queues.Push(constant::NewPacketAdapter(again, md)));
}

// Queues that go away give the buffers of the datagrams still in them back.
TEST(UdpRoadTest, QueuedDatagramsAreGivenBackWhenTheQueuesEnd) {
  asio::io_context io;
  auto p = std::make_shared<FakePacket>("left", client(41006));
  {
    UDPWorkerQueues queues(io.get_executor(), 4, kUDPQueueSize, [](constant::PacketAdapterPtr p) { p->Drop(); });
    ASSERT_TRUE(queues.Push(constant::NewPacketAdapter(p, udpTo("127.0.0.1", 9))));
    EXPECT_EQ(p->drops.load(), 0);
  }
  EXPECT_EQ(p->drops.load(), 1);
  while (io.poll() > 0) {
  }
  EXPECT_EQ(p->drops.load(), 1) << "the ended worker handles nothing";
}

// One key always lands in one queue, and keys spread over the queues.
TEST(UdpRoadTest, KeysSpreadOverTheQueues) {
  asio::io_context io;
  UDPWorkerQueues queues(io.get_executor(), 4, kUDPQueueSize, [](constant::PacketAdapterPtr p) { p->Drop(); });
  std::set<size_t> used;
  for (uint16_t port = 40000; port < 40064; ++port) {
    const std::string key = client(port).String();
    EXPECT_EQ(queues.QueueOf(key), queues.QueueOf(key));
    used.insert(queues.QueueOf(key));
  }
  EXPECT_EQ(used.size(), 4u);
}

// On a runtime, worker i runs on its io thread i (modulo their count), and a worker's datagrams
// are handled on that thread: the entry a datagram makes there (and the connection that entry
// dials) stays on it.
TEST(UdpRoadTest, WorkersRunOnTheRuntimesIoThreads) {
  Runtime rt(2);
  std::mutex mu;
  std::map<std::string, std::set<const asio::execution_context*>> threadOf;  // by key; guarded by mu
  std::atomic<int> handled{0};
  std::atomic<int> offIo{0};
  UDPWorkerQueues queues(rt.executor(), 4, kUDPQueueSize, [&](constant::PacketAdapterPtr p) {
    auto here = rt.CurrentIo();
    if (!here) {
      ++offIo;
    } else {
      // A new entry is made on the worker's own thread.
      EXPECT_TRUE(rt.ConnIo() == *here);
      std::lock_guard lk(mu);
      threadOf[std::string(p->Key())].insert(&asio::query(*here, asio::execution::context));
    }
    p->Drop();
    ++handled;
  });
  std::set<size_t> queuesUsed;
  int pushed = 0;
  for (uint16_t port = 40100; port < 40132; ++port) {
    const Addr c = client(port);
    queuesUsed.insert(queues.QueueOf(c.String()));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(queues.Push(constant::NewPacketAdapter(std::make_shared<FakePacket>("d", c), udpTo("127.0.0.1", 9))));
      ++pushed;
    }
  }
  ASSERT_EQ(queuesUsed.size(), 4u);
  ASSERT_TRUE(eventually([&] { return handled.load() == pushed; }));
  EXPECT_EQ(offIo.load(), 0) << "every datagram is handled on an io thread";
  std::lock_guard lk(mu);
  std::set<const asio::execution_context*> all;
  for (const auto& [key, ctxs] : threadOf) {
    EXPECT_EQ(ctxs.size(), 1u) << key << ": one worker, one thread";
    all.insert(ctxs.begin(), ctxs.end());
  }
  EXPECT_EQ(all.size(), 2u) << "four workers over two io threads";
}

// While the entry dials, at most 128 datagrams wait for it; the rest are dropped at once. The
// dial is held open until every datagram has been handed to the road (straight to the entry,
// past the worker queues, whose own limit is tested above).
TEST(UdpRoadTest, AtMost128WaitForTheDial) {
  auto written = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<Signal>(DefaultRuntime().executor(), 1);
  auto slow = std::make_shared<ScriptedAdapter>(
      "DIRECT", constant::AdapterType::Direct,
      [](Context, constant::MetadataPtr, ScriptedAdapter&) -> Task<Result<constant::ConnPtr>> { co_return Fail("tcp"); },
      [written, gate](Context, constant::MetadataPtr, ScriptedAdapter& self) -> Task<Result<constant::PacketConnPtr>> {
        (void)co_await gate->async_receive(use_result);
        co_return adapter::outbound::NewPacketConn(std::make_unique<HeldPacketConn>(written), self);
      });
  ScopedTunnel scoped({{"DIRECT", proxyOf(slow)}});
  std::vector<std::shared_ptr<FakePacket>> sent;
  for (int i = 0; i < 200; ++i) {
    auto p = std::make_shared<FakePacket>("d", client(41002));
    sent.push_back(p);
    handleUDPConn(constant::NewPacketAdapter(p, udpTo("192.0.2.9", 9)));
  }
  auto dropped = [&] {
    int n = 0;
    for (auto& p : sent) n += p->drops.load();
    return n;
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]->drops.load(), i < kSenderQueueSize ? 0 : 1) << "datagram " << i << " before the dial ended";
  }
  EXPECT_EQ(written->load(), 0);
  ASSERT_TRUE(gate->try_send(error_code{}));
  ASSERT_TRUE(eventually([&] { return dropped() == 200; }));
  EXPECT_EQ(written->load(), int(kSenderQueueSize)) << "every queued datagram went out once the dial ended";
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]->drops.load(), 1) << "datagram " << i << " given back once";
  EXPECT_EQ(slow->Dials(), 1u);
  closeEntry(client(41002));
}

// A failed dial removes the entry; the next datagram makes a new one. An idle entry is removed
// with its local reply sockets.
TEST(UdpRoadTest, FailedDialThenNewEntryAndIdleRemoval) {
  std::atomic<int> attempts{0};
  auto flaky = std::make_shared<ScriptedAdapter>(
      "DIRECT", constant::AdapterType::Direct,
      [](Context, constant::MetadataPtr, ScriptedAdapter&) -> Task<Result<constant::ConnPtr>> { co_return Fail("tcp"); },
      [&attempts](Context, constant::MetadataPtr, ScriptedAdapter& self) -> Task<Result<constant::PacketConnPtr>> {
        if (attempts.fetch_add(1) == 0) co_return Fail(component::resolver::ErrIPNotFound());
        co_return adapter::outbound::NewPacketConn(std::make_unique<HeldPacketConn>(), self);
      });
  ScopedTunnel scoped({{"DIRECT", proxyOf(flaky)}});
  SetUDPTimeoutForTest(300ms);
  lunvo::testing::LogCapture logs;
  const Addr c = client(41003);
  auto first = std::make_shared<FakePacket>("a", c);
  DefaultTunnel()->HandleUDPPacket(first, udpTo("192.0.2.10", 10));
  ASSERT_TRUE(eventually([&] { return first->drops.load() == 1; }));
  auto second = std::make_shared<FakePacket>("b", c);
  DefaultTunnel()->HandleUDPPacket(second, udpTo("192.0.2.10", 10));
  ASSERT_TRUE(eventually([&] { return second->drops.load() == 1; }));
  EXPECT_EQ(flaky->Dials(), 2u) << "the failed entry was removed and a new one dialled";

  // A local reply socket kept for the entry is closed when the entry goes idle.
  struct Local final : common::base::testing::InertPacketConn<NetPacketConn> {
    Result<void> Close() override {
      ++closed;
      return {};
    }
    std::atomic<int> closed{0};
  };
  auto local = std::make_shared<Local>();
  ASSERT_TRUE(DefaultTunnel()->NatTable().AddForLocalConn(c.String(), "10.0.0.1:53", local));
  ASSERT_TRUE(eventually([&] { return local->closed.load() == 1; }, 3000ms));
  EXPECT_EQ(logs.Count("Closing TProxy local conn... lAddr=" + c.String() + " rAddr=10.0.0.1:53"), 1);
  EXPECT_TRUE(eventually([&] {
    auto [s, existed] = DefaultTunnel()->NatTable().GetOrCreate(c.String(), [] { return constant::PacketSenderPtr(); });
    if (existed) return false;
    DefaultTunnel()->NatTable().Delete(c.String());
    return true;
  }));
}

// Datagrams sent keep an entry alive past the idle limit; once they stop the entry goes.
TEST(UdpRoadTest, TrafficKeepsTheEntryAlive) {
  auto written = std::make_shared<std::atomic<int>>(0);
  auto direct = std::make_shared<ScriptedAdapter>(
      "DIRECT", constant::AdapterType::Direct,
      [](Context, constant::MetadataPtr, ScriptedAdapter&) -> Task<Result<constant::ConnPtr>> { co_return Fail("tcp"); },
      [written](Context, constant::MetadataPtr, ScriptedAdapter& self) -> Task<Result<constant::PacketConnPtr>> {
        co_return adapter::outbound::NewPacketConn(std::make_unique<HeldPacketConn>(written), self);
      });
  ScopedTunnel scoped({{"DIRECT", proxyOf(direct)}});
  SetUDPTimeoutForTest(500ms);
  const Addr c = client(41007);
  std::vector<std::shared_ptr<FakePacket>> sent;
  // Three times the idle limit, a datagram every 50 ms.
  for (int i = 0; i < 30; ++i) {
    auto p = std::make_shared<FakePacket>("k", c);
    sent.push_back(p);
    DefaultTunnel()->HandleUDPPacket(p, udpTo("192.0.2.11", 11));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(eventually([&] { return written->load() == 30; }));
  EXPECT_EQ(direct->Dials(), 1u) << "one entry carried all of them";
  EXPECT_TRUE(eventually([&] {
    auto [s, existed] = DefaultTunnel()->NatTable().GetOrCreate(c.String(), [] { return constant::PacketSenderPtr(); });
    if (existed) return false;
    DefaultTunnel()->NatTable().Delete(c.String());
    return true;
  })) << "the idle entry went away";
  for (auto& p : sent) EXPECT_EQ(p->drops.load(), 1);
}

// An echo on a loopback socket of this process: sends every datagram back whole to its sender
// and keeps the sizes it received. Every wait is bounded.
class LoopbackEcho {
public:
  explicit LoopbackEcho(int family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      len = sizeof a;
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

  std::vector<size_t> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  uint16_t port = 0;

private:
  void serve() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;
      {
        std::lock_guard lk(mu_);
        received_.push_back(size_t(n));
      }
      (void)::sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<size_t> received_;
};

// The sockets this process holds (every entry through DIRECT holds one).
size_t openSockets() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// A client opening an entry per source port keeps at most its bound of entries, and of outbound
// sockets: the oldest go with their sockets, the newest still carry datagrams, and another
// client's entry made before the flood is untouched. Past the total, the least recently used
// entry of any client goes.
TEST(UdpRoadTest, EntriesAreBoundedPerClientAndInAll) {
  LoopbackEcho echo(AF_INET);
  ASSERT_NE(echo.port, 0);
  ScopedTunnel scoped({{"DIRECT", proxyOf(adapter::outbound::NewDirect())}});
  auto& table = dynamic_cast<component::nat::Table&>(DefaultTunnel()->NatTable());
  const auto saved = table.Limits();
  table.SetLimits({.perClient = 4, .total = 6});
  auto from = [](const char* ip, uint16_t port) { return Addr::Udp(AddrPort(*IpAddr::Parse(ip), port)); };
  // One datagram from a client's source port, and the echo's answer back.
  auto exchange = [&](const char* ip, uint16_t port) {
    auto md = udpTo("127.0.0.1", echo.port);
    md->Type = constant::Type::ShadowSocks;
    md->SrcIP = *IpAddr::Parse(ip);
    md->SrcPort = port;
    auto p = std::make_shared<FakePacket>("ping", from(ip, port));
    DefaultTunnel()->HandleUDPPacket(p, md);
    return eventually([&] { return !p->Replies().empty(); });
  };
  const char* a = "10.0.0.1";
  const char* b = "10.0.0.2";
  const size_t base = openSockets();
  ASSERT_TRUE(exchange(b, 7000));
  for (uint16_t port = 1; port <= 10; ++port) ASSERT_TRUE(exchange(a, port)) << "port " << port;
  EXPECT_TRUE(eventually([&] { return openSockets() == base + 5; })) << openSockets() - base << " sockets";
  EXPECT_EQ(table.SessionsOf(a), 4u);
  for (uint16_t port = 1; port <= 6; ++port) {
    EXPECT_TRUE(eventually([&] { return !table.Has(from(a, port).String()); })) << "port " << port;
  }
  for (uint16_t port = 7; port <= 10; ++port) EXPECT_TRUE(table.Has(from(a, port).String())) << "port " << port;
  EXPECT_TRUE(exchange(b, 7000)) << "the other client's entry still carries its datagrams";
  EXPECT_TRUE(exchange(a, 10)) << "the newest entry still carries its datagrams";
  EXPECT_EQ(table.SessionsOf(b), 1u);
  EXPECT_EQ(openSockets(), base + 5);

  // A third client fills the table; its second entry evicts the least recently used of all,
  // the flood's oldest survivor, and no other.
  const char* c = "10.0.0.3";
  ASSERT_TRUE(exchange(c, 1));
  ASSERT_TRUE(exchange(c, 2));
  EXPECT_TRUE(eventually([&] { return !table.Has(from(a, 7).String()); }));
  for (uint16_t port : {8, 9, 10}) EXPECT_TRUE(table.Has(from(a, port).String())) << "port " << port;
  EXPECT_TRUE(table.Has(from(b, 7000).String()));
  EXPECT_EQ(table.Sessions(), 6u);
  EXPECT_TRUE(eventually([&] { return openSockets() == base + 6; })) << openSockets() - base << " sockets";

  for (uint16_t port : {8, 9, 10}) closeEntry(from(a, port));
  closeEntry(from(b, 7000));
  for (uint16_t port : {1, 2}) closeEntry(from(c, port));
  table.SetLimits(saved);
}

struct DatagramSizeCase {
  const char* name;
  int family;
  size_t size;
  uint16_t clientPort;  // one NAT entry per row
};
void PrintTo(const DatagramSizeCase& c, std::ostream* os) { *os << c.name; }

class UdpRoadSizeTest : public ::testing::TestWithParam<DatagramSizeCase> {};

// A datagram goes out through DIRECT whole and its echo comes back to the client whole, byte for
// byte, up to the largest a UDP socket carries: 16384 bytes is the packet buffer's size, and a
// receive into it alone would cut anything longer.
TEST_P(UdpRoadSizeTest, DatagramsPassWholeBothWays) {
  const DatagramSizeCase& c = GetParam();
  LoopbackEcho echo(c.family);
  ASSERT_NE(echo.port, 0) << "no loopback socket for this family";
  ScopedTunnel scoped({{"DIRECT", proxyOf(adapter::outbound::NewDirect())}});
  std::string payload(c.size, 'x');
  for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>('a' + i % 23);
  auto p = std::make_shared<FakePacket>(payload, client(c.clientPort));
  DefaultTunnel()->HandleUDPPacket(p, udpTo(c.family == AF_INET ? "127.0.0.1" : "::1", echo.port));
  EXPECT_TRUE(eventually([&] { return !echo.Received().empty(); })) << "nothing reached the echo";
  EXPECT_EQ(echo.Received(), std::vector<size_t>{c.size}) << "the datagram went out whole";
  ASSERT_TRUE(eventually([&] { return !p->Replies().empty(); })) << "no reply came back";
  const auto replies = p->Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].first.size(), c.size);
  EXPECT_TRUE(replies[0].first == payload) << "the reply differs from what was sent";
  // The packet is dropped once it went out, which may come after the reply.
  EXPECT_TRUE(eventually([&] { return p->drops.load() == 1; })) << "drops: " << p->drops.load();
  closeEntry(client(c.clientPort));
}

INSTANTIATE_TEST_SUITE_P(Sizes, UdpRoadSizeTest,
                         ::testing::Values(DatagramSizeCase{"v4_one_byte", AF_INET, 1, 41010},
                                           DatagramSizeCase{"v4_packet_buffer", AF_INET, 16384, 41011},
                                           DatagramSizeCase{"v4_one_past_packet_buffer", AF_INET, 16385, 41012},
                                           DatagramSizeCase{"v4_largest", AF_INET, 65507, 41013},
                                           DatagramSizeCase{"v6_one_past_packet_buffer", AF_INET6, 16385, 41014},
                                           DatagramSizeCase{"v6_largest", AF_INET6, 65527, 41015}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::tunnel

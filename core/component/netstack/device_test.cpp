#include "component/netstack/device.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base/testing/testing.h"
#include "common/net/read_ahead.h"
#include "component/lwip/lwip.h"

// g++ 12 sees Asio's coroutine frame allocation and its matching delete as a mismatched pair;
// the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::component::netstack {
namespace {

using namespace std::chrono_literals;
using Digest = std::array<uint8_t, 32>;

Digest sha256(std::span<const std::byte> b) {
  Digest d{};
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::vector<std::byte> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = std::byte(rng());
  return v;
}

Prefix prefix(std::string_view s) { return *Prefix::Parse(s); }
AddrPort ap(std::string_view s) { return *AddrPort::Parse(s); }

template <typename T>
T await(asio::any_io_executor ex, Task<T> t, std::chrono::seconds limit = 30s) {
  auto f = asio::co_spawn(ex, std::move(t), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the task still refers to the test's frame
  }
  return f.get();
}

Task<Result<void>> readFull(NetConn& c, std::span<std::byte> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await c.Read(b.subspan(got));
    if (!r) co_return Fail(r.error());
    got += *r;
  }
  co_return Result<void>{};
}

Task<Result<void>> writeAll(NetConn& c, std::span<const std::byte> b) {
  auto r = co_await c.Write(b);
  if (!r) co_return Fail(r.error());
  if (*r != b.size()) co_return Fail("short write");
  co_return Result<void>{};
}

using Tap = std::function<void(const std::vector<uint8_t>&)>;

// Moves every packet one device sends into the other, as a tunnel would (showing each to the
// tap first, if any).
Task<void> pump(DevicePtr from, DevicePtr to, Tap tap = {}) {
  for (;;) {
    auto p = co_await from->ReadPacket();
    if (!p) co_return;
    if (tap) tap(*p);
    to->WritePacket(*p);
  }
}

const std::vector<Prefix> kA = {prefix("10.7.0.1/32"), prefix("fd07::1/128")};
const std::vector<Prefix> kB = {prefix("10.7.0.2/32"), prefix("fd07::2/128")};

// Two devices joined back to back.
struct Pair {
  explicit Pair(Runtime& rt, std::vector<Prefix> a4 = kA, std::vector<Prefix> b4 = kB, uint32_t mtuA = 1420,
                uint32_t mtuB = 1420, Tap aToB = {}, Tap bToA = {}) {
    auto da = Device::New(rt.IoExecutors()[0], std::move(a4), mtuA);
    auto db = Device::New(rt.IoExecutors()[1], std::move(b4), mtuB);
    if (!da || !db) throw std::runtime_error("device");
    a = *da;
    b = *db;
    EXPECT_TRUE(a->Start());
    EXPECT_TRUE(b->Start());
    asio::co_spawn(rt.IoExecutors()[2], pump(a, b, std::move(aToB)), asio::detached);
    asio::co_spawn(rt.IoExecutors()[3], pump(b, a, std::move(bToA)), asio::detached);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    a->Close();
    b->Close();
  }
  DevicePtr a, b;
};


// The server side: for each connection, reads what the client sends up to its end, answers
// with the digest of it followed by 1 MiB of its own.
Task<void> serve(std::unique_ptr<Device::Listener> l, int conns) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < conns; ++i) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(
        ex,
        [](NetConnPtr c) -> Task<void> {
          std::vector<std::byte> got;
          std::vector<std::byte> buf(32 << 10);
          for (;;) {
            auto r = co_await c->Read(buf);
            if (!r) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
          }
          uint32_t seed = 0;
          if (got.size() >= 4) std::memcpy(&seed, got.data(), 4);
          auto d = sha256(got);
          (void)co_await writeAll(*c, std::as_bytes(std::span(d)));
          auto reply = randomBytes(1 << 20, seed + 1);
          (void)co_await writeAll(*c, reply);
          (void)c->Close();
        }(std::move(*c)),
        asio::detached);
  }
  co_await l->Accept();  // holds the listener until the device closes
}

// The client side: sends 1 MiB (its seed first), checks the digest and the reply's bytes.
Task<Result<void>> fetch(DevicePtr d, AddrPort to, uint32_t seed) {
  auto c = co_await d->DialContext("tcp", to);
  if (!c) co_return Fail(c.error());
  auto out = randomBytes(1 << 20, seed);
  std::memcpy(out.data(), &seed, 4);
  if (auto r = co_await writeAll(**c, out); !r) co_return r;
  if (auto* wc = dynamic_cast<WriteCloser*>(c->get())) (void)wc->CloseWrite();
  Digest seen{};
  if (auto r = co_await readFull(**c, std::as_writable_bytes(std::span(seen))); !r) co_return r;
  if (seen != sha256(out)) co_return Fail("the server saw other bytes than were sent");
  std::vector<std::byte> back(1 << 20);
  if (auto r = co_await readFull(**c, back); !r) co_return r;
  if (sha256(back) != sha256(randomBytes(1 << 20, seed + 1))) co_return Fail("the reply arrived changed");
  std::byte extra[1];
  auto end = co_await (*c)->Read(extra);
  if (end || !end.error().Is(errors::EOF_())) co_return Fail("no clean end after the reply");
  co_return Result<void>{};
}

// Eight connections at once each carry 1 MiB both ways, over IPv4 and IPv6.
TEST(NetstackDevice, CarriesConcurrentTcpBothWays) {
  Runtime rt{4};
  std::optional<Pair> p;
  for (std::string_view server : {"10.7.0.2:80", "[fd07::2]:80"}) {
    p.emplace(rt);
    SCOPED_TRACE(server);
    auto l = await(rt.IoExecutors()[1], p->b->ListenTCP(80));
    ASSERT_TRUE(l) << l.error().message();
    asio::co_spawn(rt.IoExecutors()[1], serve(std::move(*l), 8), asio::detached);
    std::vector<std::future<Result<void>>> runs;
    for (uint32_t i = 0; i < 8; ++i) {
      runs.push_back(asio::co_spawn(rt.IoExecutors()[i % 4], fetch(p->a, ap(server), 100 + i), asio::use_future));
    }
    for (auto& f : runs) {
      ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
      auto r = f.get();
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

// What one direction's TCP segments showed: the SYN's MSS and window scale options, the largest
// payload, the largest window offered after the handshake (scaled).
struct TcpSeen {
  std::mutex mu;
  int synMss = -1, synScale = -1;
  size_t largest = 0;
  uint64_t window = 0;

  void operator()(const std::vector<uint8_t>& p) {
    size_t l4 = 0, total = p.size();
    if (p.size() >= 20 && p[0] >> 4 == 4 && p[9] == 6) {
      l4 = (p[0] & 0x0f) * 4u;
    } else if (p.size() >= 40 && p[0] >> 4 == 6 && p[6] == 6) {
      l4 = 40;
    } else {
      return;
    }
    if (total < l4 + 20) return;
    const uint8_t* t = p.data() + l4;
    const size_t hl = (t[12] >> 4) * 4u;
    if (total < l4 + hl) return;
    std::lock_guard lock(mu);
    const uint16_t wnd = static_cast<uint16_t>(t[14] << 8 | t[15]);
    if (t[13] & 0x02) {
      for (size_t i = 20; i < hl;) {
        const uint8_t kind = t[i];
        if (kind == 0) break;
        if (kind == 1 || i + 1 >= hl) {
          ++i;
          continue;
        }
        if (kind == 2 && t[i + 1] == 4) synMss = t[i + 2] << 8 | t[i + 3];
        if (kind == 3 && t[i + 1] == 3) synScale = t[i + 2];
        i += std::max<size_t>(t[i + 1], 2);
      }
      return;
    }
    largest = std::max(largest, total - l4 - hl);
    window = std::max(window, uint64_t{wnd} << std::max(synScale, 0));
  }
};

// Segments follow the smaller of the two ends' MTUs, each end announcing its own MSS; both ends
// scale their windows and offer most of a megabyte or more.
TEST(NetstackDevice, SegmentsFollowTheMtuAndWindowsScale) {
  struct Case {
    uint32_t mtuA, mtuB;
    std::string_view server;
  };
  const Case cases[] = {{9000, 9000, "10.7.0.2:80"}, {9000, 9000, "[fd07::2]:80"}, {9000, 1500, "10.7.0.2:80"},
                        {1420, 1420, "10.7.0.2:80"}};
  Runtime rt{4};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.mtuA) + "/" + std::to_string(tc.mtuB) + " " + std::string(tc.server));
    const size_t headers = tc.server.starts_with("[") ? 60 : 40;
    auto up = std::make_shared<TcpSeen>(), down = std::make_shared<TcpSeen>();
    std::optional<Pair> p;
    p.emplace(rt, kA, kB, tc.mtuA, tc.mtuB, [up](const auto& pk) { (*up)(pk); },
              [down](const auto& pk) { (*down)(pk); });
    auto l = await(rt.IoExecutors()[1], p->b->ListenTCP(80));
    ASSERT_TRUE(l) << l.error().message();
    asio::co_spawn(rt.IoExecutors()[1], serve(std::move(*l), 1), asio::detached);
    auto r = await(rt.IoExecutors()[0], fetch(p->a, ap(tc.server), 7));
    EXPECT_TRUE(r) << r.error().message();
    p.reset();
    EXPECT_EQ(up->synMss, int(tc.mtuA - headers));
    EXPECT_EQ(down->synMss, int(tc.mtuB - headers));
    EXPECT_EQ(up->synScale, 7);
    EXPECT_EQ(down->synScale, 7);
    const size_t mss = std::min(tc.mtuA, tc.mtuB) - headers;
    EXPECT_EQ(up->largest, mss);
    EXPECT_EQ(down->largest, mss);
    EXPECT_GT(up->window, uint64_t{1} << 19);  // well past an unscaled window
    EXPECT_GT(down->window, uint64_t{1} << 19);
  }
}

Task<Result<std::string>> udpRoundTrip(DevicePtr a, DevicePtr b, std::string_view target, std::string msg) {
  auto to = ap(target);
  auto server = co_await b->ListenPacket(to);
  if (!server) co_return Fail(server.error());
  auto client = co_await a->ListenPacket(to);
  if (!client) co_return Fail(client.error());
  // The server's socket has a free port: the client writes to it, the server answers the sender.
  const AddrPort at(to.Addr(), (*server)->LocalAddr().Port());
  if (auto w = co_await (*client)->WriteTo(std::as_bytes(std::span(msg)), Addr::Udp(at)); !w) co_return Fail(w.error());
  std::array<std::byte, 2048> buf;
  (void)(*server)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto got = co_await (*server)->ReadFrom(buf);
  if (!got) co_return Fail(got.error());
  std::string heard(reinterpret_cast<const char*>(buf.data()), got->first);
  std::string reply = "re:" + heard;
  if (auto w = co_await (*server)->WriteTo(std::as_bytes(std::span(reply)), got->second); !w) co_return Fail(w.error());
  (void)(*client)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto back = co_await (*client)->ReadFrom(buf);
  if (!back) co_return Fail(back.error());
  if (back->second.Ip() != at.Addr() || back->second.Port() != at.Port()) co_return Fail("reply from elsewhere");
  co_return std::string(reinterpret_cast<const char*>(buf.data()), back->first);
}

// UDP both ways, and two pairs with the very same addresses side by side: what one pair carries
// never shows up in the other.
TEST(NetstackDevice, UdpBothWaysWithoutCrossTalk) {
  Runtime rt{4};
  Pair one(rt);
  Pair two(rt);
  struct Case {
    std::string_view target;
  } cases[] = {{"10.7.0.2:5000"}, {"[fd07::2]:5000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r1 = await(rt.IoExecutors()[0], udpRoundTrip(one.a, one.b, c.target, "one"));
    auto r2 = await(rt.IoExecutors()[0], udpRoundTrip(two.a, two.b, c.target, "two"));
    ASSERT_TRUE(r1) << r1.error().message();
    ASSERT_TRUE(r2) << r2.error().message();
    EXPECT_EQ(*r1, "re:one");
    EXPECT_EQ(*r2, "re:two");
    // And the other way, b to a.
    auto r3 = await(rt.IoExecutors()[0], udpRoundTrip(one.b, one.a, "10.7.0.1:1", "back"));
    ASSERT_TRUE(r3) << r3.error().message();
    EXPECT_EQ(*r3, "re:back");
  }
  // A listener in pair two never sees pair one's connection: the dial in pair one is refused.
  auto l = await(rt.IoExecutors()[1], two.b->ListenTCP(443));
  ASSERT_TRUE(l);
  auto c = await(rt.IoExecutors()[0], one.a->DialContext("tcp", ap("10.7.0.2:443")));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("refused"), std::string::npos) << c.error().message();
}

// A closed device leaves its copy of lwIP clean and gives it to the next device, which works.
TEST(NetstackDevice, ReleasedStackIsReused) {
  Runtime rt{4};
  const int loaded = lwip::LoadedCopies();
  {
    Pair p(rt);
    auto l = await(rt.IoExecutors()[1], p.b->ListenTCP(80));
    ASSERT_TRUE(l);
    asio::co_spawn(rt.IoExecutors()[1], serve(std::move(*l), 1), asio::detached);
    auto r = await(rt.IoExecutors()[0], fetch(p.a, ap("10.7.0.2:80"), 7));
    ASSERT_TRUE(r) << r.error().message();
    // An open connection and socket at close time.
    auto open = await(rt.IoExecutors()[0], p.a->ListenPacket(ap("10.7.0.2:53")));
    ASSERT_TRUE(open);
  }
  const int afterFirst = lwip::LoadedCopies();
  EXPECT_LE(afterFirst - loaded, 2);
  // The copies come back once the devices' last references go (their closes run first).
  EXPECT_TRUE(lunvo::common::base::testing::Eventually([] { return lwip::PooledCopies() >= 2; }));
  EXPECT_GE(lwip::PooledCopies(), 2u);
  {
    Pair p(rt);
    auto l = await(rt.IoExecutors()[1], p.b->ListenTCP(80));
    ASSERT_TRUE(l);
    asio::co_spawn(rt.IoExecutors()[1], serve(std::move(*l), 1), asio::detached);
    auto r = await(rt.IoExecutors()[0], fetch(p.a, ap("10.7.0.2:80"), 8));
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(lwip::LoadedCopies(), afterFirst) << "a new copy was loaded though released ones were free";
}

// Bad input to the device, and calls after its close.
TEST(NetstackDevice, RefusesWhatItCannotDo) {
  Runtime rt{2};
  auto none = Device::New(rt.IoExecutors()[0], {}, 1420);
  ASSERT_FALSE(none);
  auto only4 = Device::New(rt.IoExecutors()[0], {prefix("10.9.0.1/24")}, 1420);
  ASSERT_TRUE(only4);
  ASSERT_TRUE((*only4)->Start());
  struct Case {
    std::string_view network, to, want;
  } cases[] = {
      {"tcp", "[fd00::1]:80", "no local address of its family"},
      {"udp", "10.9.0.2:80", "network not supported"},
      {"tcp6", "10.9.0.2:80", "wrong family"},
  };
  for (const auto& c : cases) {
    auto r = await(rt.IoExecutors()[0], (*only4)->DialContext(c.network, ap(c.to)));
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  (*only4)->Close();
  auto r = await(rt.IoExecutors()[0], (*only4)->DialContext("tcp", ap("10.9.0.2:80")));
  EXPECT_FALSE(r);
  auto p = await(rt.IoExecutors()[0], (*only4)->ReadPacket());
  EXPECT_FALSE(p);
}

// What is asked for right after the start, from the device's own io thread, comes after it.
TEST(NetstackDevice, CallsRightAfterTheStartFollowIt) {
  Runtime rt{2};
  auto d = Device::New(rt.IoExecutors()[0], {prefix("10.8.0.1/32")}, 1420);
  ASSERT_TRUE(d);
  auto r = await(rt.IoExecutors()[0], [](DevicePtr d) -> Task<Result<void>> {
    if (auto st = d->Start(); !st) co_return Fail(st.error());
    auto u = co_await d->ListenPacket(ap("10.8.0.2:53"));
    if (!u) co_return Fail(u.error());
    (void)(*u)->Close();
    co_return Result<void>{};
  }(*d));
  ASSERT_TRUE(r) << r.error().message();
  (*d)->Close();
}

// A dial nobody answers ends when its awaiter gives up, and leaves no half-open connection
// behind: the closed device's copy is clean and goes back to the pool.
TEST(NetstackDevice, AbandonedDialLeavesNothingBehind) {
  Runtime rt{2};
  auto d = Device::New(rt.IoExecutors()[0], {prefix("10.8.0.1/32")}, 1420);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Start());
  // No tunnel: the SYN goes nowhere, and only the giving up can end the dial early (lwIP's own
  // SYN retries take about 18 s).
  const auto began = std::chrono::steady_clock::now();
  auto r = await(rt.IoExecutors()[0], [](DevicePtr d) -> Task<Result<void>> {
    using namespace asio::experimental::awaitable_operators;
    auto v = co_await (d->DialContext("tcp", ap("10.8.0.2:80")) || Sleep(100ms));
    if (v.index() == 0) co_return Fail("the dial ended on its own");
    co_return Result<void>{};
  }(*d));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the dial did not end when its awaiter gave up";
  const size_t pooled = lwip::PooledCopies();
  (*d)->Close();
  d->reset();
  EXPECT_TRUE(lunvo::common::base::testing::Eventually([&] { return lwip::PooledCopies() != pooled; }));
  EXPECT_EQ(lwip::PooledCopies(), pooled + 1) << "the copy was left with state in it";
}

// A read past its deadline fails as a time-out, and the connection still works afterwards.
TEST(NetstackDevice, ReadDeadline) {
  Runtime rt{4};
  Pair p(rt);
  auto l = await(rt.IoExecutors()[1], p.b->ListenTCP(7));
  ASSERT_TRUE(l);
  auto r = await(rt.IoExecutors()[0], [](DevicePtr a, std::unique_ptr<Device::Listener> l) -> Task<Result<void>> {
    auto c = co_await a->DialContext("tcp", ap("10.7.0.2:7"));
    if (!c) co_return Fail(c.error());
    auto s = co_await l->Accept();
    if (!s) co_return Fail(s.error());
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    std::array<std::byte, 8> buf;
    auto timedOut = co_await (*c)->Read(buf);
    if (timedOut || !timedOut.error().Is(errors::DeadlineExceeded())) co_return Fail("no time-out");
    (void)(*c)->SetReadDeadline(kNoDeadline);
    std::string hi = "hi";
    if (auto w = co_await (*s)->Write(std::as_bytes(std::span(hi))); !w) co_return Fail(w.error());
    auto got = co_await (*c)->Read(buf);
    if (!got || *got != 2) co_return Fail("nothing read after the time-out");
    co_return Result<void>{};
  }(p.a, std::move(*l)));
  EXPECT_TRUE(r) << r.error().message();
}


// A stream's wait for bytes (what lets a copy loop hold no buffer while the stream is idle)
// does not end while nothing has come, even after the other direction carried bytes and their
// acknowledgement; it ends on bytes (which a read then gives), on a passed read deadline, on
// the end of the stream and on a close.
TEST(NetstackDevice, WaitReadableEndsOnlyWhenAReadWouldNotWait) {
  Runtime rt{4};
  Pair p(rt);
  auto l = await(rt.IoExecutors()[1], p.b->ListenTCP(7));
  ASSERT_TRUE(l);
  using Conns = std::pair<NetConnPtr, NetConnPtr>;
  auto conns = await(rt.IoExecutors()[0], [](DevicePtr a, std::unique_ptr<Device::Listener> l) -> Task<Result<Conns>> {
    auto c = co_await a->DialContext("tcp", ap("10.7.0.2:7"));
    if (!c) co_return Fail(c.error());
    auto s = co_await l->Accept();
    if (!s) co_return Fail(s.error());
    co_return Conns{std::move(*c), std::move(*s)};
  }(p.a, std::move(*l)));
  ASSERT_TRUE(conns) << conns.error().message();
  NetConn& c = *conns->first;
  NetConn& s = *conns->second;
  auto* waiter = dynamic_cast<ReadableWaiter*>(&c);
  ASSERT_NE(waiter, nullptr);
  auto ex = rt.IoExecutors()[0];
  auto waitOnce = [&] { return asio::co_spawn(ex, waiter->WaitReadable(), asio::use_future); };
  std::array<std::byte, 8> buf;
  auto write = [&](NetConn& to, std::string_view t) {
    return await(ex, [](NetConn& to, std::string_view t) -> Task<Result<void>> {
      co_return co_await writeAll(to, std::as_bytes(std::span(t)));
    }(to, t));
  };
  auto read = [&](NetConn& from) { return await(ex, from.Read(buf)); };

  auto first = waitOnce();
  ASSERT_TRUE(write(c, "ping"));
  auto atServer = read(s);
  ASSERT_TRUE(atServer);
  EXPECT_EQ(*atServer, 4u);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "ended with nothing to read";
  ASSERT_TRUE(write(s, "hi"));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto got = read(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2u);

  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(waitOnce().wait_for(10s), std::future_status::ready);
  auto timedOut = read(c);
  EXPECT_TRUE(!timedOut && timedOut.error().Is(errors::DeadlineExceeded()));
  (void)c.SetReadDeadline(kNoDeadline);

  auto* wc = dynamic_cast<WriteCloser*>(&s);
  ASSERT_NE(wc, nullptr);
  auto atEnd = waitOnce();
  ASSERT_TRUE(wc->CloseWrite());
  EXPECT_EQ(atEnd.wait_for(10s), std::future_status::ready);
  auto end = read(c);
  EXPECT_TRUE(!end && end.error().Is(errors::EOF_()));

  auto* sw = dynamic_cast<ReadableWaiter*>(&s);
  ASSERT_NE(sw, nullptr);
  auto onClose = asio::co_spawn(rt.IoExecutors()[1], sw->WaitReadable(), asio::use_future);
  EXPECT_EQ(onClose.wait_for(0s), std::future_status::timeout);
  (void)s.Close();
  EXPECT_EQ(onClose.wait_for(10s), std::future_status::ready);
}

// A connection a promiscuous device accepted.
struct Accepted {
  NetConnPtr conn;
  AddrPort src, dst;
};

// A client device (kA's addresses) joined to a promiscuous one. The promiscuous device's output
// is held until its flush, so nothing reaches the client unless flushes follow the output.
struct PromiscuousPair {
  explicit PromiscuousPair(Runtime& rt, Tap clientToStack = {}) {
    auto da = Device::New(rt.IoExecutors()[0], kA, 1420);
    Device::PromiscuousOptions o;
    o.mtu = 1420;
    o.streamName = "test stream";
    o.accept = [this](NetConnPtr conn, const AddrPort& src, const AddrPort& dst) {
      std::lock_guard lock(mu);
      accepted.push_back({std::move(conn), src, dst});
      cv.notify_all();
    };
    stackEx = rt.IoExecutors()[1];
    auto dp = Device::NewPromiscuous(stackEx, std::move(o));
    if (!da || !dp) throw std::runtime_error("device");
    client = *da;
    stack = *dp;
    stack->SetOutput([this](std::span<const uint8_t> p) { held.emplace_back(p.begin(), p.end()); },
                     [this] {
                       ++flushes;
                       for (auto& p : held) client->WritePacket(p);
                       held.clear();
                     });
    EXPECT_TRUE(client->Start());
    EXPECT_TRUE(stack->Start());
    asio::co_spawn(rt.IoExecutors()[2], pump(client, stack, std::move(clientToStack)), asio::detached);
  }
  PromiscuousPair(const PromiscuousPair&) = delete;
  PromiscuousPair& operator=(const PromiscuousPair&) = delete;
  // The stack's callbacks refer to this: its close, and anything posted before it, runs before
  // the pair goes.
  ~PromiscuousPair() {
    client->Close();
    stack->Close();
    asio::post(stackEx, asio::use_future).wait();
  }
  // The next accepted connection (10 s at most).
  std::optional<Accepted> next() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return !accepted.empty(); })) return std::nullopt;
    auto a = std::move(accepted.front());
    accepted.pop_front();
    return a;
  }

  asio::any_io_executor stackEx;
  DevicePtr client, stack;
  std::vector<std::vector<uint8_t>> held;  // the stack's executor only
  std::atomic<int> flushes{0};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Accepted> accepted;
};

Task<Result<std::string>> readString(NetConn& c, size_t n) {
  std::string s(n, '\0');
  if (auto r = co_await readFull(c, std::as_writable_bytes(std::span(s))); !r) co_return Fail(r.error());
  co_return s;
}

// Connections to any address and port, IPv4 and IPv6, are accepted, each handed out with the
// client's address and the destination it asked for and bound to that destination; each
// carries its own bytes both ways and ends cleanly. One listener serves each port.
TEST(NetstackPromiscuous, AcceptsAnyDestinationAndCarriesBothWays) {
  Runtime rt{4};
  PromiscuousPair p(rt);
  const std::string_view targets[] = {"203.0.113.7:443", "198.51.100.9:443", "198.51.100.9:8080",
                                      "[2001:db8::7]:8443", "[2001:db8::8]:443"};
  for (size_t i = 0; i < std::size(targets); ++i) {
    const AddrPort dst = ap(targets[i]);
    SCOPED_TRACE(targets[i]);
    auto c = await(rt.IoExecutors()[0], p.client->DialContext("tcp", dst));
    ASSERT_TRUE(c) << c.error().message();
    auto a = p.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dst, dst);
    EXPECT_EQ(Addr::Tcp(a->src).String(), (*c)->LocalAddr().String());
    EXPECT_EQ(a->conn->LocalAddr().String(), Addr::Tcp(dst).String());
    EXPECT_EQ(a->conn->RemoteAddr().String(), (*c)->LocalAddr().String());
    const std::string up = "up to " + std::string(targets[i]), down(200 << 10, static_cast<char>('a' + i));
    auto r = await(rt.IoExecutors()[0], [](NetConn& c, NetConn& s, std::string up, std::string down) -> Task<Result<void>> {
      if (auto w = co_await writeAll(c, std::as_bytes(std::span(up))); !w) co_return w;
      auto got = co_await readString(s, up.size());
      if (!got) co_return Fail(got.error());
      if (*got != up) co_return Fail("the stack read " + *got);
      if (auto w = co_await writeAll(s, std::as_bytes(std::span(down))); !w) co_return w;
      (void)s.Close();
      auto back = co_await readString(c, down.size());
      if (!back) co_return Fail(back.error());
      if (*back != down) co_return Fail("the client read other bytes");
      std::byte extra[1];
      auto end = co_await c.Read(extra);
      if (end || !end.error().Is(errors::EOF_())) co_return Fail("no clean end");
      co_return Result<void>{};
    }(**c, *a->conn, up, down));
    EXPECT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(p.stack->ListenerCount(), 3u);
  EXPECT_GT(p.flushes.load(), 0);
  // Its own address space is every address: nothing to dial from or listen on.
  auto d = await(rt.IoExecutors()[1], p.stack->DialContext("tcp", ap("10.7.0.1:80")));
  EXPECT_FALSE(d);
  auto l = await(rt.IoExecutors()[1], p.stack->ListenTCP(80));
  EXPECT_FALSE(l);
}

// The checksum of an IPv4 TCP segment, over the pseudo-header.
uint16_t tcpChecksum4(const std::vector<uint8_t>& p, size_t l4) {
  uint32_t sum = 0;
  auto add = [&](const uint8_t* b, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
    if (n % 2) sum += uint32_t{b[n - 1]} << 8;
  };
  add(&p[12], 8);
  sum += 6 + static_cast<uint32_t>(p.size() - l4);
  add(&p[l4], p.size() - l4);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A reset from the client ends that flow alone: its reader fails with an error, not an end,
// while another flow still carries bytes; the stack's own answer is nothing.
TEST(NetstackPromiscuous, ResetOfAFlow) {
  Runtime rt{4};
  std::mutex mu;
  std::vector<uint8_t> last;  // the client's latest segment to port 7001
  PromiscuousPair p(rt, [&](const std::vector<uint8_t>& pk) {
    if (pk.size() >= 40 && pk[0] == 0x45 && pk[9] == 6 && (pk[22] << 8 | pk[23]) == 7001) {
      std::lock_guard lock(mu);
      last = pk;
    }
  });
  auto c1 = await(rt.IoExecutors()[0], p.client->DialContext("tcp", ap("192.0.2.1:7001")));
  ASSERT_TRUE(c1) << c1.error().message();
  auto a1 = p.next();
  ASSERT_TRUE(a1);
  auto c2 = await(rt.IoExecutors()[0], p.client->DialContext("tcp", ap("192.0.2.2:7002")));
  ASSERT_TRUE(c2) << c2.error().message();
  auto a2 = p.next();
  ASSERT_TRUE(a2);
  // Some bytes, so the reset's sequence number follows data.
  const std::string hi = "hello";
  ASSERT_TRUE(await(rt.IoExecutors()[0], writeAll(**c1, std::as_bytes(std::span(hi)))));
  auto got = await(rt.IoExecutors()[1], readString(*a1->conn, hi.size()));
  ASSERT_TRUE(got && *got == hi);
  // The client's next sequence number: its latest segment's plus its data.
  std::vector<uint8_t> rst;
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(last.empty());
    rst = last;
  }
  const size_t l4 = (rst[0] & 0x0f) * 4u, hl = (rst[l4 + 12] >> 4) * 4u;
  uint32_t seq = uint32_t{rst[l4 + 4]} << 24 | uint32_t{rst[l4 + 5]} << 16 | uint32_t{rst[l4 + 6]} << 8 | rst[l4 + 7];
  seq += static_cast<uint32_t>(rst.size() - l4 - hl);
  rst.resize(l4 + 20);
  rst[2] = 0;
  rst[3] = static_cast<uint8_t>(rst.size());
  rst[10] = rst[11] = 0;
  uint32_t ipSum = 0;
  for (size_t i = 0; i < l4; i += 2) ipSum += uint32_t{rst[i]} << 8 | rst[i + 1];
  while (ipSum >> 16) ipSum = (ipSum & 0xffff) + (ipSum >> 16);
  rst[10] = static_cast<uint8_t>(~ipSum >> 8);
  rst[11] = static_cast<uint8_t>(~ipSum);
  for (int i = 0; i < 4; ++i) rst[l4 + 4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  rst[l4 + 12] = 5 << 4;
  rst[l4 + 13] = 0x14;  // RST, ACK
  rst[l4 + 16] = rst[l4 + 17] = 0;
  const uint16_t sum = tcpChecksum4(rst, l4);
  rst[l4 + 16] = static_cast<uint8_t>(sum >> 8);
  rst[l4 + 17] = static_cast<uint8_t>(sum);
  p.stack->WritePacket(rst);
  std::array<std::byte, 16> buf;
  auto r = await(rt.IoExecutors()[1], a1->conn->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(errors::EOF_())) << r.error().message();
  EXPECT_EQ(r.error().message(), "read test stream: connection reset by peer");
  const std::string still = "still here";
  ASSERT_TRUE(await(rt.IoExecutors()[0], writeAll(**c2, std::as_bytes(std::span(still)))));
  auto other = await(rt.IoExecutors()[1], readString(*a2->conn, still.size()));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(*other, still);
}

// Closing the stack with flows open fails its streams (reads and writes) and resets the
// clients' ends; its listeners and connections all go, so its copy of lwIP is clean and goes
// back to the pool.
TEST(NetstackPromiscuous, CloseWithFlowsOpen) {
  Runtime rt{4};
  auto p = std::make_unique<PromiscuousPair>(rt);
  std::vector<NetConnPtr> clients;
  std::vector<Accepted> flows;
  for (std::string_view to : {"192.0.2.10:80", "192.0.2.11:81", "[2001:db8::10]:80"}) {
    auto c = await(rt.IoExecutors()[0], p->client->DialContext("tcp", ap(to)));
    ASSERT_TRUE(c) << c.error().message();
    auto a = p->next();
    ASSERT_TRUE(a) << to;
    clients.push_back(std::move(*c));
    flows.push_back(std::move(*a));
  }
  const size_t pooled = lwip::PooledCopies();
  p->stack->Close();
  for (auto& f : flows) {
    std::array<std::byte, 8> buf;
    auto r = await(rt.IoExecutors()[1], f.conn->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(errors::EOF_())) << r.error().message();
    auto w = await(rt.IoExecutors()[1], f.conn->Write(std::as_bytes(std::span("x", 1))));
    EXPECT_FALSE(w);
  }
  for (auto& c : clients) {
    std::array<std::byte, 8> buf;
    auto r = await(rt.IoExecutors()[0], c->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(errors::EOF_())) << r.error().message();
  }
  EXPECT_EQ(p->stack->ListenerCount(), 0u);
  // Both copies (the client's and the stack's) come back clean once nothing holds them.
  flows.clear();
  clients.clear();
  p.reset();
  EXPECT_TRUE(lunvo::common::base::testing::Eventually([&] { return lwip::PooledCopies() >= pooled + 2; }));
  EXPECT_EQ(lwip::PooledCopies(), pooled + 2) << "a copy was left with state in it";
}

}  // namespace
}  // namespace lunvo::component::netstack

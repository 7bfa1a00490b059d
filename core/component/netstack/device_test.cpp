#include "component/netstack/device.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base/testing/testing.h"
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

}  // namespace
}  // namespace lunvo::component::netstack

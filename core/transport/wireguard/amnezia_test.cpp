// AmneziaWG message forms, byte for byte, and two engine devices talking through a recording
// relay on loopback (plain with reserved bytes, and AmneziaWG).
#include "transport/wireguard/amnezia.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "transport/wireguard/device.h"

namespace lunvo::transport::wireguard {
namespace {
using common::base::testing::CountingClock;

// A valid set that the tests share. Each kind has its own padding length, and h2 is the one real
// range, so a mixed-up index or a fixed header value shows.
AmneziaParams sample() {
  AmneziaParams a;
  a.jc = 4, a.jmin = 40, a.jmax = 70;
  a.s1 = 15, a.s2 = 18, a.s3 = 20, a.s4 = 8;
  a.h[0] = "1111", a.h[1] = "2222-2300", a.h[2] = "3333", a.h[3] = "4444";
  a.i[0] = "<b 0xf6ab3267fa><c><r 10>";
  return a;
}

// Takes each kind through SetHeader, Pad and Unwrap, and checks that only the first 4 bytes change
// and that the padding comes off again.
TEST(Amnezia, WrapAndUnwrapEachMessageKind) {
  auto o = Obfuscator::Make(sample());
  ASSERT_TRUE(o) << o.error().message();
  struct Case {
    uint8_t type;
    std::size_t size, pad;
    uint32_t low, high;
  } cases[] = {
      {kInitiation, kInitiationSize, 15, 1111, 1111},
      {kResponse, kResponseSize, 18, 2222, 2300},
      {kCookieReply, kCookieReplySize, 20, 3333, 3333},
      {kTransport, 32 + 64, 8, 4444, 4444},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> msg(c.size);
    // A byte pattern that varies with position, so a message shifted by a wrong padding length
    // cannot compare equal.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
    msg[0] = c.type, msg[1] = msg[2] = msg[3] = 0;
    const auto kind = MessageType(c.type);
    // Header and padding are random, so one pass proves little; twenty passes draw several values
    // from 2222-2300.
    for (int round = 0; round < 20; ++round) {
      auto headed = msg;
      o->SetHeader(headed, kind);
      const uint32_t h = ReadLe32(headed.data());
      EXPECT_GE(h, c.low);
      EXPECT_LE(h, c.high);
      EXPECT_EQ(0, std::memcmp(headed.data() + 4, msg.data() + 4, msg.size() - 4));
      auto w = o->Pad(headed, kind);
      ASSERT_EQ(w.size(), c.pad + c.size) << int(c.type);
      EXPECT_EQ(0, std::memcmp(w.data() + c.pad, headed.data(), headed.size()));
      auto u = o->Unwrap(w);
      ASSERT_TRUE(u) << int(c.type);
      EXPECT_EQ(u->kind, kind);
      EXPECT_EQ(u->msg, headed) << "the message as sent, header value in place";
    }
  }
  // A plain WireGuard message and a junk datagram are not taken for ours.
  std::vector<uint8_t> plain(kInitiationSize, 0);
  // At 148 bytes it misses the 163 of a padded initiation. It is long enough for a transport
  // message, but the value at offset 8 is 0, not 4444.
  plain[0] = kInitiation;
  EXPECT_FALSE(o->Unwrap(plain));
  // 55 bytes also pass the transport minimum of 8 + 32, so it is the header value 0xabababab that
  // rules this one out.
  EXPECT_FALSE(o->Unwrap(std::vector<uint8_t>(55, 0xab)));
}

// Needs at least 32 hex digits: each output byte takes the two at offset 2 * i.
Bytes16 bytes16(const char* hex) {
  Bytes16 out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = uint8_t(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return out;
}

// A real peer checks mac1 over the initiation as sent, header value included and padding not:
// worked values for the receiver key 00 01 .. 1f and an otherwise all-zero initiation.
TEST(Amnezia, Mac1CoversTheHeaderValueAsSent) {
  Key receiver;
  for (std::size_t i = 0; i < receiver.size(); ++i) receiver[i] = uint8_t(i);
  const std::string_view label = "mac1----";
  // The mac1 key is the hash of the label followed by the receiver's public key. Checking it by
  // itself first tells a wrong key from a wrong MAC in the cases below.
  const Bytes32 mac1_key = Hash(std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()), receiver);
  const Bytes16 key_head = bytes16("4fb2527ac956001553dc1ad9b55171b7");
  const Bytes16 key_tail = bytes16("d9daa3de1cdbcd71451830170c7e6cac");
  EXPECT_EQ(0, std::memcmp(mac1_key.data(), key_head.data(), 16));
  EXPECT_EQ(0, std::memcmp(mac1_key.data() + 16, key_tail.data(), 16));
  // An empty h1 and "1" write the same header, so they share one MAC. 305419896 is 0x12345678,
  // sent as 78 56 34 12, and gives another. Within each pair only s1 differs, which must not move
  // the MAC.
  struct Case {
    const char* h1;
    int s1;
    const char* mac1;
  } cases[] = {
      {"", 0, "5fa37f301cc4cf2af36774ba3a17efa4"},
      {"1", 9, "5fa37f301cc4cf2af36774ba3a17efa4"},
      {"305419896", 0, "fde803b6c577e19770da6a2e5663ec0d"},
      {"305419896", 17, "fde803b6c577e19770da6a2e5663ec0d"},
  };
  for (const auto& c : cases) {
    AmneziaParams a;
    a.h[0] = c.h1;
    a.s1 = c.s1;
    auto o = Obfuscator::Make(a);
    ASSERT_TRUE(o) << c.h1;
    std::vector<uint8_t> msg(kInitiationSize, 0);
    msg[0] = kInitiation;
    // The order matters: header, then MACs, then padding. A header written after AddMacs would
    // leave mac1 computed over the old type field.
    o->SetHeader(msg, kInitiation);
    CookieGenerator gen;
    gen.Init(receiver);
    gen.AddMacs(msg, Clock::now());
    const auto wire = o->Pad(msg, kInitiation);
    ASSERT_EQ(wire.size(), std::size_t(c.s1) + kInitiationSize);
    const Bytes16 want = bytes16(c.mac1);
    // mac1 starts at 116 because the 148-byte initiation ends in two 16-byte MACs: 148 - 32 = 116.
    // The padding shifts it by s1.
    EXPECT_EQ(0, std::memcmp(wire.data() + c.s1 + 116, want.data(), 16)) << c.h1 << " s1=" << c.s1;
    // The receiving side checks the same bytes as they arrive.
    auto got = o->Unwrap(wire);
    ASSERT_TRUE(got);
    CookieChecker chk;
    chk.Init(receiver);
    EXPECT_TRUE(chk.CheckMac1(got->msg)) << c.h1;
  }
}

// Checks the order and sizes of a prelude, then the tags that the sample set does not use.
TEST(Amnezia, PreludeSpecialAndJunkPackets) {
  auto o = Obfuscator::Make(sample());
  ASSERT_TRUE(o);
  for (uint32_t round = 0; round < 3; ++round) {
    auto pre = o->Prelude();
    // One special packet from i1 and jc=4 junk datagrams; the empty i texts add nothing.
    ASSERT_EQ(pre.size(), 5u);
    // 5 bytes from the b tag, 4 from the counter and 10 random ones, 19 in all.
    ASSERT_EQ(pre[0].size(), 5u + 4u + 10u);
    EXPECT_EQ(0, std::memcmp(pre[0].data(), "\xf6\xab\x32\x67\xfa", 5));
    // The counter fills bytes 5 to 8 with the high byte first, so byte 8 is its lowest: 0, 1, 2
    // over the three rounds.
    EXPECT_EQ(pre[0][8], uint8_t(round)) << "<c> counts the preludes";
    for (std::size_t i = 1; i < pre.size(); ++i) {
      EXPECT_GE(pre[i].size(), 40u);
      EXPECT_LE(pre[i].size(), 70u);
    }
  }
  struct Tag {
    const char* tags;
    std::size_t size;
  } tags[] = {{"<t>", 4}, {"<rc 7>", 7}, {"<rd 3><b 0x0102>", 5}, {"", 0}};
  // Only sizes are compared, since the time and the random tags differ on each run. Empty text is
  // valid and gives an empty packet.
  for (const auto& t : tags) {
    auto p = BuildSpecialPacket(t.tags, 0);
    ASSERT_TRUE(p) << t.tags;
    EXPECT_EQ(p->size(), t.size) << t.tags;
  }
  auto digits = BuildSpecialPacket("<rd 50>", 0);
  EXPECT_TRUE(std::all_of(digits->begin(), digits->end(), [](uint8_t c) { return c >= '0' && c <= '9'; }));
}

// Each edit spoils one field of the valid sample, so a refusal can only come from that field. For
// example jmin=80 passes the sample's jmax of 70, and 2250 falls inside h2's range.
TEST(Amnezia, RefusedParameters) {
  struct Case {
    const char* name;
    void (*edit)(AmneziaParams&);
  } cases[] = {
      {"jmin above jmax", [](AmneziaParams& a) { a.jmin = 80; }},
      {"overlapping headers", [](AmneziaParams& a) { a.h[2] = "2250"; }},
      {"header not a number", [](AmneziaParams& a) { a.h[0] = "x1"; }},
      {"reversed range", [](AmneziaParams& a) { a.h[1] = "2300-2222"; }},
      {"unknown tag", [](AmneziaParams& a) { a.i[1] = "<zz 1>"; }},
      {"odd hex", [](AmneziaParams& a) { a.i[1] = "<b 0x123>"; }},
  };
  for (const auto& c : cases) {
    auto a = sample();
    c.edit(a);
    EXPECT_FALSE(Obfuscator::Make(a)) << c.name;
  }
}

// ---- two devices through a relay ----

std::string hexKey(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) s += d[c >> 4], s += d[c & 15];
  return s;
}

// Sockets here are bound to port 0, so the system picks the port and it has to be asked for
// afterwards.
uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// Forwards between the first sender and b, recording what the first sender sent.
class Relay {
public:
  // Binds to a free loopback port. b's address is the same one with another port, hence the copy.
  explicit Relay(uint16_t b_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    b_ = a;
    b_.sin_port = htons(b_port);
    // Started last, in the constructor body: by then the socket, b's address and the members
    // declared after the thread are all ready for run.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: raise the flag, wait for the thread, then close. Closing first would pull
  // the socket from under a running poll. The wait is short because poll returns at least every 50
  // ms.
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return portOf(fd_); }
  // Returns a copy taken under the lock, so a test can look through it while the relay keeps
  // recording.
  std::vector<std::vector<uint8_t>> FromA() {
    std::lock_guard lk(mu_);
    return from_a_;
  }
  std::vector<std::vector<uint8_t>> FromB() {
    std::lock_guard lk(mu_);
    return from_b_;
  }

private:
  // One socket serves both directions. The sender's port tells them apart, which is enough because
  // everything runs on loopback.
  void run() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in a_addr{};
    bool have_a = false;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t l = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n <= 0) continue;
      // Recording comes before forwarding, here and below, so once a test has received a packet,
      // the datagram that carried it is already in the record.
      if (from.sin_port == b_.sin_port) {
        {
          std::lock_guard lk(mu_);
          from_b_.emplace_back(buf.begin(), buf.begin() + n);
        }
        // Until a has sent something its address is unknown, and what b sends is recorded but goes
        // nowhere.
        if (have_a) sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&a_addr), sizeof a_addr);
        continue;
      }
      // Taken anew from each datagram, so replies go to wherever a last sent from.
      a_addr = from;
      have_a = true;
      {
        std::lock_guard lk(mu_);
        from_a_.emplace_back(buf.begin(), buf.begin() + n);
      }
      sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&b_), sizeof b_);
    }
  }
  int fd_;
  sockaddr_in b_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> from_a_, from_b_;
};

// A 40-byte IPv4 packet: 0x45 is version 4 with a 20-byte header, and byte 3 holds the total
// length. Source and destination sit at 12 and 16. The remaining bytes, checksum included, are the
// fill value, which lets a test recognise its packet.
std::vector<uint8_t> packet(const char* src, const char* dst, uint8_t fill) {
  std::vector<uint8_t> p(40, fill);
  p[0] = 0x45, p[1] = 0, p[2] = 0, p[3] = 40;
  auto s = IpAddr::Parse(src)->As4(), d = IpAddr::Parse(dst)->As4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  return p;
}

// Two devices with fresh keys, joined by a relay. Both use the relay's address for the other side,
// so traffic in both directions passes through the record.
struct Pairing {
  std::shared_ptr<MemoryPacketDevice> tun_a, tun_b;
  std::shared_ptr<Device> a, b;
  std::unique_ptr<Relay> relay;
  Key pub_a{}, pub_b{};

  Pairing(const std::string& extra, std::optional<std::array<uint8_t, 3>> a_reserved,
          std::optional<std::array<uint8_t, 3>> b_reserved, bool b_clears = true, bool a_default = false,
          Timers timers = {}) {
    const Key ka = GeneratePrivate(), kb = GeneratePrivate();
    pub_a = PublicFromPrivate(ka);
    pub_b = PublicFromPrivate(kb);
    asio::ip::udp::socket sa(DefaultRuntime().io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket sb(DefaultRuntime().io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The ports are settled in a chain: b's socket is bound first, the relay needs its port, and a
    // then needs the relay's.
    const uint16_t b_port = sb.local_endpoint().port();
    relay = std::make_unique<Relay>(b_port);
    const AddrPort relay_addr = *AddrPort::Parse("127.0.0.1:" + std::to_string(relay->Port()));
    auto ca = std::make_unique<UdpConn>(std::move(sa));
    auto cb = std::make_unique<UdpConn>(std::move(sb));
    tun_a = std::make_shared<MemoryPacketDevice>(ca->GetExecutor());
    tun_b = std::make_shared<MemoryPacketDevice>(cb->GetExecutor());
    BindOptions ba, bb;
    ba.conn = std::move(ca);
    ba.connect = relay_addr;
    // The same bytes can be set for one endpoint or as the default for endpoints without their own
    // entry; a_default picks which path a case tests.
    if (a_reserved && a_default) ba.default_reserved = *a_reserved;
    else if (a_reserved) ba.reserved[relay_addr] = *a_reserved;
    bb.conn = std::move(cb);
    if (b_reserved) bb.reserved[relay_addr] = *b_reserved;
    bb.reserved_handling = b_clears;
    a = Device::Create(tun_a, std::move(ba), timers);
    // b runs on default timers; only a gets the ones passed in.
    b = Device::Create(tun_b, std::move(bb));
    // The extra lines come before public_key, ahead of the peer's own settings. b is given no
    // endpoint for a, so the tests let a send first. b is also configured before a.
    EXPECT_TRUE(b->IpcSet("private_key=" + hexKey(kb) + "\n" + extra + "public_key=" + hexKey(PublicFromPrivate(ka)) +
                          "\nallowed_ip=10.0.0.1/32\n"));
    EXPECT_TRUE(a->IpcSet("private_key=" + hexKey(ka) + "\n" + extra + "public_key=" + hexKey(PublicFromPrivate(kb)) +
                          "\nendpoint=" + relay_addr.String() + "\nallowed_ip=10.0.0.2/32\n"));
  }
  // Both devices are closed before the members go, while the relay still runs.
  ~Pairing() {
    a->Close();
    b->Close();
  }
};

// Returns the next packet, or nothing when the time runs out first.
std::optional<std::vector<uint8_t>> receiveWithin(MemoryPacketDevice& t, std::chrono::milliseconds d) {
  // The device and the time are passed as arguments because a coroutine keeps its parameters,
  // whereas lambda captures would live in the closure object.
  return RunSync(DefaultRuntime().executor(),
                 [](MemoryPacketDevice* t, std::chrono::milliseconds d) -> Task<std::optional<std::vector<uint8_t>>> {
                   using namespace asio::experimental::awaitable_operators;
                   // The two waits race. Index 0 means Receive finished first, and its result can
                   // still be empty, hence the second test.
                   auto r = co_await OnStrand(t->Receive() || Sleep(d));
                   if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
                   co_return std::nullopt;
                 }(&t, d));
}

// Runs each setup end to end and also looks at the wire, so a case in which nothing arrives still
// proves what a sent.
TEST(DevicePair, ReservedBytesWrittenOnSendAndClearedOnReceive) {
  const std::array<uint8_t, 3> r = {1, 2, 3};
  struct Case {
    const char* name;
    std::optional<std::array<uint8_t, 3>> a, b;
    bool b_clears, a_default, works;
  } cases[] = {
      {"plain", std::nullopt, std::nullopt, true, false, true},
      {"both sides know the bytes", r, r, true, false, true},
      {"default bytes for every endpoint", r, std::nullopt, true, true, true},
      {"receiver does not clear them", r, std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    Pairing p("", c.a, c.b, c.b_clears, c.a_default);
    p.tun_a->Send(packet("10.0.0.1", "10.0.0.2", 0x5a));
    // A case that should fail has to sit out its whole wait, so it gets less time than the 3
    // seconds allowed for a success.
    auto got = receiveWithin(*p.tun_b, std::chrono::milliseconds(c.works ? 3000 : 1200));
    EXPECT_EQ(got.has_value(), c.works) << c.name;
    if (got) {
      EXPECT_EQ(*got, packet("10.0.0.1", "10.0.0.2", 0x5a)) << c.name;
    }
    auto wire = p.relay->FromA();
    ASSERT_FALSE(wire.empty()) << c.name;
    for (const auto& m : wire) {
      // Bytes 1 to 3 follow the one-byte type. Without configured bytes they must be zero, as in
      // plain WireGuard.
      const std::array<uint8_t, 3> want = c.a ? *c.a : std::array<uint8_t, 3>{0, 0, 0};
      EXPECT_EQ(0, std::memcmp(m.data() + 1, want.data(), 3)) << c.name;
    }
  }
}

TEST(DevicePair, HandshakeRetriedThenGivenUp) {
  using std::chrono::milliseconds;
  using common::base::testing::Eventually;
  auto clock = std::make_shared<CountingClock>();
  Timers t;
  t.rekey_timeout = milliseconds(100);
  t.rekey_attempt = milliseconds(500);
  t.tick = milliseconds(1);
  t.clock = clock;
  Pairing p("", std::nullopt, std::nullopt, true, false, t);
  p.b->Close();  // nobody answers
  auto initiations = [&] {
    auto wire = p.relay->FromA();
    return std::count_if(wire.begin(), wire.end(), [](const auto& m) { return m[0] == kInitiation; });
  };
  p.tun_a->Send(packet("10.0.0.1", "10.0.0.2", 1));
  ASSERT_TRUE(Eventually([&] { return initiations() == 1; }));
  // Retried once every rekey timeout on the device's clock, and never sooner.
  for (int sent = 1; sent < 5; ++sent) {
    clock->Advance(milliseconds(99));
    ASSERT_TRUE(clock->LooksPassed());
    clock->Advance(milliseconds(1));
    ASSERT_TRUE(Eventually([&] { return initiations() == sent + 1; })) << "retry " << sent << ": " << initiations();
  }
  // The attempt time has passed at the next timeout: given up, and nothing more however long.
  clock->Advance(milliseconds(100));
  ASSERT_TRUE(clock->LooksPassed());
  clock->Advance(milliseconds(5000));
  ASSERT_TRUE(clock->LooksPassed());
  // A new packet starts a new attempt; its initiation leaves after anything sent before it on
  // the same socket, so the count also shows that none was sent after giving up.
  p.tun_a->Send(packet("10.0.0.1", "10.0.0.2", 2));
  ASSERT_TRUE(Eventually([&] { return initiations() >= 6; })) << "a new packet starts a new attempt";
  EXPECT_EQ(initiations(), 6) << "no attempt after giving up";
}

// Sends one packet each way, then takes the recorded datagrams apart with the configured numbers.
TEST(DevicePair, AmneziaOnTheWire) {
  const std::string extra = "jc=4\njmin=40\njmax=70\ns1=15\ns2=18\ns3=20\ns4=8\nh1=1111\nh2=2222-2300\nh3=3333\n"
                            "h4=4444\ni1=<b 0xf6ab3267fa><c><r 10>\n";
  Pairing p(extra, std::nullopt, std::nullopt);
  p.tun_a->Send(packet("10.0.0.1", "10.0.0.2", 0x33));
  auto got = receiveWithin(*p.tun_b, std::chrono::milliseconds(3000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, packet("10.0.0.1", "10.0.0.2", 0x33));
  p.tun_b->Send(packet("10.0.0.2", "10.0.0.1", 0x44));
  auto back = receiveWithin(*p.tun_a, std::chrono::milliseconds(3000));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, packet("10.0.0.2", "10.0.0.1", 0x44));

  // On the wire from a: the special packet, four junk datagrams, the padded initiation with
  // its header value, then transport messages with theirs.
  auto wire = p.relay->FromA();
  // The special packet, four junk datagrams, the initiation and at least one transport message
  // make 7.
  ASSERT_GE(wire.size(), 7u);
  EXPECT_EQ(wire[0].size(), 19u);
  EXPECT_EQ(0, std::memcmp(wire[0].data(), "\xf6\xab\x32\x67\xfa", 5));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_GE(wire[i].size(), 40u);
    EXPECT_LE(wire[i].size(), 70u);
  }
  ASSERT_EQ(wire[5].size(), 15u + kInitiationSize);
  EXPECT_EQ(ReadLe32(wire[5].data() + 15), 1111u);
  // From the seventh datagram on, each must be a transport message: 8 bytes of padding, then 4444,
  // with at least the 32 bytes of header and tag.
  for (std::size_t i = 6; i < wire.size(); ++i) {
    ASSERT_GE(wire[i].size(), 8u + 32u);
    EXPECT_EQ(ReadLe32(wire[i].data() + 8), 4444u) << i;
  }

  // Each handshake message carries the mac1 a real peer computes: over the message as sent,
  // header value included, padding not.
  auto mac1Of = [](const Key& receiver, std::span<const uint8_t> msg) {
    const std::string_view label = "mac1----";
    const Bytes32 key = Hash(std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()), receiver);
    return Mac(key, msg.first(msg.size() - 32));
  };
  const std::span<const uint8_t> init = std::span(wire[5]).subspan(15);
  EXPECT_EQ(0, std::memcmp(init.data() + 116, mac1Of(p.pub_b, init).data(), 16));
  auto from_b = p.relay->FromB();
  // The response is found by its size, 18 + 92 = 110, because its header value is random within
  // h2's range.
  auto resp = std::find_if(from_b.begin(), from_b.end(), [](const auto& m) { return m.size() == 18 + kResponseSize; });
  ASSERT_NE(resp, from_b.end());
  const std::span<const uint8_t> r = std::span(*resp).subspan(18);
  const uint32_t h2 = ReadLe32(r.data());
  EXPECT_TRUE(h2 >= 2222 && h2 <= 2300) << h2;
  // In the 92-byte response mac1 starts at 92 - 32 = 60, and it is keyed for a, the receiver this
  // time.
  EXPECT_EQ(0, std::memcmp(r.data() + 60, mac1Of(p.pub_a, r).data(), 16));
}

}  // namespace
}  // namespace lunvo::transport::wireguard

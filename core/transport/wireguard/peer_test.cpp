// Our handshake and transport against Debian's wireguard-go in a network namespace this test
// makes: ICMP echo and UDP (a socat echo behind the peer) through the tunnel, replays and wrong
// keys refused, a peer restart, and a cookie reply provoked by a flood of initiations.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/noise.h"

namespace lunvo::transport::wireguard {
namespace {

// wg key files use standard padded base64; a 32-byte key takes 44 characters and the NUL, well
// within the buffer.
std::string b64(const Key& k) {
  char out[64];
  sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// Returns the raw status of std::system, so callers compare it with 0 and read nothing else from
// it.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Internet checksum over big-endian 16-bit words, with sum as a seed for bytes that lie outside
// the buffer, such as the UDP pseudo-header. Carries are folded back in before the complement: the
// words 0x4500 and 0x001c add up to 0x451c and give 0xbae3.
uint16_t checksum(const uint8_t* p, std::size_t n, uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

std::vector<uint8_t> ipv4(uint8_t proto, const uint8_t src[4], const uint8_t dst[4], std::span<const uint8_t> body) {
  std::vector<uint8_t> p(20 + body.size(), 0);
  // Version 4 and a header of five 4-byte words, which is the 20 bytes reserved above, without
  // options.
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = proto;
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  // Summed while bytes 10 and 11 are still zero, as the header checksum requires; filling any
  // header field after this would invalidate it.
  const uint16_t c = checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  std::memcpy(&p[20], body.data(), body.size());
  return p;
}

// Type 8, code 0, then a zero checksum that is patched once the 24 letters are in place, because
// the ICMP checksum covers the data too. The IP packet comes to 52 bytes: 20 of IP header, 8 of
// ICMP header and 24 of data.
std::vector<uint8_t> icmpEcho(const uint8_t src[4], const uint8_t dst[4], uint16_t id, uint16_t seq) {
  std::vector<uint8_t> b = {8, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
  for (int i = 0; i < 24; ++i) b.push_back(uint8_t('a' + i));
  const uint16_t c = checksum(b.data(), b.size());
  b[2] = uint8_t(c >> 8);
  b[3] = uint8_t(c);
  return ipv4(1, src, dst, b);
}

std::vector<uint8_t> udpPacket(const uint8_t src[4], const uint8_t dst[4], uint16_t sport, uint16_t dport,
                               std::string_view payload) {
  std::vector<uint8_t> u(8 + payload.size(), 0);
  u[0] = uint8_t(sport >> 8), u[1] = uint8_t(sport), u[2] = uint8_t(dport >> 8), u[3] = uint8_t(dport);
  u[4] = uint8_t(u.size() >> 8), u[5] = uint8_t(u.size());
  std::memcpy(&u[8], payload.data(), payload.size());
  uint32_t pseudo = 0;
  for (int i = 0; i < 4; i += 2) pseudo += uint32_t(src[i]) << 8 | src[i + 1], pseudo += uint32_t(dst[i]) << 8 | dst[i + 1];
  pseudo += 17 + uint32_t(u.size());
  uint16_t c = checksum(u.data(), u.size(), pseudo);
  // In UDP over IPv4 a zero field means that no checksum was made, so a computed zero is sent as
  // its equivalent, 0xffff.
  if (c == 0) c = 0xffff;
  u[6] = uint8_t(c >> 8), u[7] = uint8_t(c);
  return ipv4(17, src, dst, u);
}

// Addresses inside the tunnel. startPeer allows us exactly kOurs as a source and puts kPeers on
// the peer's interface, so these must agree with the literals in its commands.
const uint8_t kOurs[4] = {10, 232, 0, 2};
const uint8_t kPeers[4] = {10, 232, 0, 1};

class WireGuardGoPeer : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (sh("command -v wireguard-go >/dev/null && command -v wg >/dev/null && command -v socat >/dev/null") != 0)
      GTEST_SKIP() << "wireguard-go, wireguard-tools and socat are installed by scripts/setup.sh";
    ASSERT_EQ(sodium_init() >= 0, true);
    ns_ = "lwg" + std::to_string(getpid());
    veth_ = "vwg" + std::to_string(getpid() % 100000);
    dir_ = "/tmp/" + ns_;
    // wireguard-go's control socket is named after the interface in one folder for every
    // namespace: a name of its own per test process.
    tun_if_ = "twg" + std::to_string(getpid());
    // A /30 of its own per test process, so cases run in parallel do not share a link.
    const unsigned slot = unsigned(getpid()) % 16000;
    const std::string net = "10.231." + std::to_string(slot / 64) + ".";
    host_ip_ = net + std::to_string((slot % 64) * 4 + 1);
    peer_ip_ = net + std::to_string((slot % 64) * 4 + 2);
    sh("mkdir -p " + dir_);
    self_.private_key = GeneratePrivate();
    self_.public_key = PublicFromPrivate(self_.private_key);
    peer_priv_ = GeneratePrivate();
    peer_pub_ = PublicFromPrivate(peer_priv_);
    psk_ = GeneratePrivate();
    std::ofstream(dir_ + "/key") << b64(peer_priv_) << "\n";
    std::ofstream(dir_ + "/psk") << b64(psk_) << "\n";
    const std::string in = "ip netns exec " + ns_ + " ";
    ASSERT_EQ(sh("ip netns add " + ns_ + " && ip link add " + veth_ + " type veth peer name " + veth_ + "p" +
                 " && ip link set " + veth_ + "p netns " + ns_ + " && ip addr add " + host_ip_ + "/30 dev " + veth_ +
                 " && ip link set " + veth_ + " up && " + in + "ip addr add " + peer_ip_ + "/30 dev " + veth_ + "p && " +
                 in + "ip link set " + veth_ + "p up && " + in + "ip link set lo up"),
              0);
    startPeer();
    ASSERT_EQ(sh(in + "sh -c 'socat -T5 UDP4-LISTEN:7000,bind=10.232.0.1,fork PIPE >/dev/null 2>&1 & echo $! > " +
                 dir_ + "/socat.pid'"),
              0);
    ASSERT_TRUE(common::base::testing::Eventually([&] { return sh(in + "ss -uln | grep -q 10.232.0.1:7000") == 0; }))
        << "socat did not listen";
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(51820);
    inet_pton(AF_INET, peer_ip_.c_str(), &a.sin_addr);
    ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    cookies_.Init(peer_pub_);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (ns_.empty()) return;
    stopPeer();
    sh("kill $(cat " + dir_ + "/socat.pid) 2>/dev/null; ip netns del " + ns_ + " 2>/dev/null; ip link del " +
       veth_ + " 2>/dev/null; rm -rf " + dir_);
  }

  void startPeer() {
    const std::string in = "ip netns exec " + ns_ + " ";
    ASSERT_EQ(sh(in + "sh -c 'WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 WG_PROCESS_FOREGROUND=1 wireguard-go "
                      + tun_if_ + " >" + dir_ + "/wg.log 2>&1 & echo $! > " + dir_ + "/wg.pid'"),
              0);
    ASSERT_TRUE(common::base::testing::Eventually([&] { return sh(in + "ip link show " + tun_if_ + " >/dev/null 2>&1") == 0; }))
        << "wireguard-go made no interface";
    ASSERT_EQ(sh(in + "wg set " + tun_if_ + " private-key " + dir_ + "/key listen-port 51820 peer " + b64(self_.public_key) +
                 " preshared-key " + dir_ + "/psk allowed-ips 10.232.0.2/32 && " + in +
                 "ip addr add 10.232.0.1/24 dev " + tun_if_ + " && " + in + "ip link set " + tun_if_ + " up"),
              0);
  }
  void stopPeer() {
    sh("pid=$(cat " + dir_ + "/wg.pid 2>/dev/null) && kill $pid 2>/dev/null; for i in $(seq 50); do kill -0 $pid "
       "2>/dev/null || break; sleep 0.1; done");
  }

  void send(std::span<const uint8_t> m) { ASSERT_EQ(::send(fd_, m.data(), m.size(), 0), ssize_t(m.size())); }
  // The next datagram within ms, or empty.
  std::vector<uint8_t> recv(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both come back as empty; with ms at 0 this takes only what is
    // already queued.
    if (poll(&p, 1, ms) <= 0) return {};
    std::vector<uint8_t> b(2048);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? std::size_t(n) : 0);
    return b;
  }
  // The next datagram of a type within ms.
  std::vector<uint8_t> recvType(uint8_t type, int ms) {
    // A fixed end time, so that messages of other types, which are discarded here, cannot prolong
    // the wait.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      // The cast rounds down; adding 1 makes the last fraction of a millisecond a real wait rather
      // than a spin of zero-length polls.
      auto b = recv(int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()) + 1);
      if (!b.empty() && b[0] == type) return b;
    }
    return {};
  }

  // Runs one full initiation and response over fd_ and returns the session keys. A peer that
  // refuses the initiation stays silent, so refusal shows up as the "no handshake response" error
  // after 1.5 s, while a bad response yields the error of ConsumeResponse.
  Result<Keypair> handshake(const StaticIdentity& self, const Key& peer, const Key& psk) {
    Handshake hs(self, peer, psk);
    // A new sender index per attempt, from 1001 on, keeps the sessions of one test apart.
    auto m = hs.CreateInitiation(++index_);
    if (!m) return Fail(m.error());
    CookieGenerator gen;
    gen.Init(peer);
    gen.AddMacs(*m, Clock::now());
    send(*m);
    auto r = recvType(kResponse, 1500);
    if (r.empty()) return Fail("no handshake response");
    std::span<uint8_t> rs(r);
    return hs.ConsumeResponse(rs, Clock::now());
  }

  // Sends an IP packet and returns the first decrypted non-empty packet that comes back.
  std::vector<uint8_t> roundTrip(Keypair& kp, std::span<const uint8_t> packet, int ms = 2000) {
    auto m = EncryptTransport(kp, packet);
    EXPECT_TRUE(m);
    send(*m);
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      auto b = recvType(kTransport, 200);
      // Waiting in 200 ms slices lets keepalives, which decrypt to nothing, and messages that do
      // not decrypt be passed over until the time is up.
      if (b.empty()) continue;
      auto p = DecryptTransport(kp, b);
      if (p && !p->empty()) {
        // Kept so that a test can hand the same message to DecryptTransport a second time.
        last_received_ = b;
        return *p;
      }
    }
    return {};
  }

  std::string ns_, veth_, dir_, host_ip_, peer_ip_, tun_if_;
  StaticIdentity self_;
  Key peer_priv_{}, peer_pub_{}, psk_{};
  int fd_ = -1;
  uint32_t index_ = 1000;
  CookieGenerator cookies_;
  std::vector<uint8_t> last_received_;
};

// Expects the addresses swapped against the request, and the id and sequence number echoed
// unchanged.
void expectEchoReply(const std::vector<uint8_t>& p, uint16_t id, uint16_t seq) {
  ASSERT_GE(p.size(), 28u);
  EXPECT_EQ(p[0] >> 4, 4);
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(0, std::memcmp(&p[12], kPeers, 4));
  EXPECT_EQ(0, std::memcmp(&p[16], kOurs, 4));
  // The low nibble counts 4-byte words, so 0x45 gives 20 and the ICMP header starts there.
  const std::size_t ihl = (p[0] & 15) * 4u;
  EXPECT_EQ(p[ihl], 0) << "echo reply";
  EXPECT_EQ((p[ihl + 4] << 8) | p[ihl + 5], id);
  EXPECT_EQ((p[ihl + 6] << 8) | p[ihl + 7], seq);
}

TEST_F(WireGuardGoPeer, IcmpAndUdpThroughTunnelAndReplayRefused) {
  auto kp = handshake(self_, peer_pub_, psk_);
  ASSERT_TRUE(kp) << kp.error().message();
  auto reply = roundTrip(*kp, icmpEcho(kOurs, kPeers, 0x4242, 1));
  expectEchoReply(reply, 0x4242, 1);

  const std::string payload = "through the tunnel and back";
  auto u = roundTrip(*kp, udpPacket(kOurs, kPeers, 40000, 7000, payload));
  // A lower bound, because WireGuard pads the plaintext to a multiple of 16: the 55 bytes of this
  // reply travel as 64.
  ASSERT_GE(u.size(), 28u + payload.size());
  EXPECT_EQ(u[9], 17);
  EXPECT_EQ((u[20] << 8) | u[21], 7000);
  EXPECT_EQ((u[22] << 8) | u[23], 40000);
  EXPECT_EQ(std::string(u.begin() + 28, u.begin() + 28 + long(payload.size())), payload);

  // A message received twice is refused the second time.
  ASSERT_FALSE(last_received_.empty());
  EXPECT_FALSE(DecryptTransport(*kp, last_received_));

  // The peer refuses our replay: the same ciphertext sent again draws no second echo reply.
  auto m = EncryptTransport(*kp, icmpEcho(kOurs, kPeers, 0x4242, 2));
  send(*m);
  auto first = recvType(kTransport, 2000);
  ASSERT_FALSE(first.empty());
  send(*m);
  bool second_reply = false;
  // Allows 700 ms for a first message, then reads on until 300 ms pass in silence. A second reply
  // would have a counter of its own, so our replay window would not hide it; empty keepalives do
  // not count.
  for (auto b = recvType(kTransport, 700); !b.empty(); b = recvType(kTransport, 300)) {
    auto p = DecryptTransport(*kp, b);
    if (p && !p->empty()) second_reply = true;
  }
  EXPECT_FALSE(second_reply);

  // A second handshake replaces the session; the new keys carry traffic.
  auto kp2 = handshake(self_, peer_pub_, psk_);
  ASSERT_TRUE(kp2) << kp2.error().message();
  // The static and pre-shared keys are the same, but each handshake has new ephemeral keys, so the
  // derived keys differ.
  EXPECT_NE(kp2->send, kp->send);
  expectEchoReply(roundTrip(*kp2, icmpEcho(kOurs, kPeers, 0x4242, 3)), 0x4242, 3);
}

// In the first case the peer has no entry for the initiator's public key; in the second, mac1 is
// keyed with a public key that is not the peer's. Either way it sends nothing, and each case lasts
// the full 1.5 s.
TEST_F(WireGuardGoPeer, WrongKeysGetNoResponse) {
  StaticIdentity stranger;
  stranger.private_key = GeneratePrivate();
  stranger.public_key = PublicFromPrivate(stranger.private_key);
  struct Case {
    const char* name;
    StaticIdentity self;
    Key peer, psk;
  } cases[] = {
      {"unknown initiator", stranger, peer_pub_, psk_},
      {"wrong responder key", self_, stranger.public_key, psk_},
  };
  for (const auto& c : cases) EXPECT_FALSE(handshake(c.self, c.peer, c.psk)) << c.name;
  // A wrong pre-shared key: the peer answers, and the response fails to authenticate here.
  Key bad = psk_;
  // One flipped bit is enough. The pre-shared key is mixed in only with the response, so the peer
  // cannot notice the difference in the initiation.
  bad[0] ^= 1;
  auto r = handshake(self_, peer_pub_, bad);
  ASSERT_FALSE(r);
  // Tells a response that was rejected here from one that never came, which is also an error.
  EXPECT_NE(r.error().message().find("authenticate"), std::string::npos) << r.error().message();
}

TEST_F(WireGuardGoPeer, PeerRestartNeedsNewHandshake) {
  auto kp = handshake(self_, peer_pub_, psk_);
  ASSERT_TRUE(kp);
  expectEchoReply(roundTrip(*kp, icmpEcho(kOurs, kPeers, 7, 1)), 7, 1);
  stopPeer();
  startPeer();
  // Our side can still encrypt with the old keys, but the new process has no session under that
  // receiver index, so nothing comes back.
  EXPECT_TRUE(roundTrip(*kp, icmpEcho(kOurs, kPeers, 7, 2), 800).empty()) << "the old session is gone";
  auto kp2 = handshake(self_, peer_pub_, psk_);
  ASSERT_TRUE(kp2) << kp2.error().message();
  expectEchoReply(roundTrip(*kp2, icmpEcho(kOurs, kPeers, 7, 3)), 7, 3);
}

TEST_F(WireGuardGoPeer, CookieReplyUnderLoad) {
  // A flood of valid initiations puts wireguard-go under load; it then answers with cookie
  // replies, and an initiation carrying the cookie's mac2 is answered.
  // One initiation sent many times over: the peer's load check comes before its handshake
  // work, and every cookie reply answers this message's mac1.
  Handshake hs(self_, peer_pub_, psk_);
  auto flood = hs.CreateInitiation(++index_);
  // Needs the fixture's generator: it must remember this mac1 to open the cookie reply, and it
  // then holds the cookie for the later initiation.
  cookies_.AddMacs(*flood, Clock::now());
  std::vector<uint8_t> cookie;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (cookie.empty() && Clock::now() < end) {
    // Results are ignored on purpose: when the send buffer is full a copy is dropped, which does
    // no harm since all copies are equal.
    for (int i = 0; i < 5000; ++i) ::send(fd_, flood->data(), flood->size(), MSG_DONTWAIT);
    // Waits up to 20 ms for the first datagram, then empties the queue without waiting, passing
    // over ordinary handshake responses.
    for (auto b = recv(20); !b.empty() && cookie.empty(); b = recv(0))
      if (b[0] == kCookieReply) cookie = b;
  }
  if (cookie.empty()) GTEST_SKIP() << "wireguard-go did not come under load within 10 s";
  ASSERT_EQ(cookie.size(), kCookieReplySize);
  const bool consumed = bool(cookies_.ConsumeReply(cookie, Clock::now()));
  ASSERT_TRUE(consumed);
  EXPECT_TRUE(cookies_.HasCookie(Clock::now()));
  // Drain, then a handshake with mac2 set is answered even while the peer may still be loaded.
  usleep(1500000);
  for (auto b = recv(0); !b.empty(); b = recv(0)) {}
  // The flooded message cannot be reused, as a peer refuses an initiation whose timestamp is not
  // newer than the last. handshake() will not do either, because its own generator has no cookie.
  Handshake fresh(self_, peer_pub_, psk_);
  auto m = fresh.CreateInitiation(++index_);
  cookies_.AddMacs(*m, Clock::now());
  // mac2 is the last 16 bytes of an initiation and stays all zero while no cookie is held.
  EXPECT_FALSE(std::all_of(m->end() - 16, m->end(), [](uint8_t c) { return c == 0; })) << "mac2 is set";
  send(*m);
  auto r = recvType(kResponse, 2000);
  ASSERT_FALSE(r.empty());
  auto kp = fresh.ConsumeResponse(r, Clock::now());
  ASSERT_TRUE(kp);
  expectEchoReply(roundTrip(*kp, icmpEcho(kOurs, kPeers, 9, 1)), 9, 1);
}


// The IpcSet text takes keys in hex, unlike the base64 files that wg reads.
std::string hexKey(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) s += d[c >> 4], s += d[c & 15];
  return s;
}

// The engine device in this process against the same peer.
class DeviceAgainstPeer : public WireGuardGoPeer {
protected:
  void SetUp() override {
    WireGuardGoPeer::SetUp();
    // A skip or fatal assertion in the base SetUp returns only from that function, so it has to be
    // checked again here.
    if (IsSkipped() || HasFatalFailure()) return;
    asio::ip::udp::socket s(DefaultRuntime().io(), asio::ip::udp::v4());
    auto conn = std::make_unique<UdpConn>(std::move(s));
    // Takes the executor from conn before conn is moved into the bind options below.
    tun_ = std::make_shared<MemoryPacketDevice>(conn->GetExecutor());
    Timers t;
    // Shortened from the protocol's usual timers, such as 120 s for a rekey, so that a rekey falls
    // within the test.
    t.rekey_after = std::chrono::milliseconds(3000);
    t.keepalive = std::chrono::milliseconds(1000);
    t.rekey_timeout = std::chrono::milliseconds(1000);
    t.rekey_attempt = std::chrono::milliseconds(20000);
    BindOptions b;
    b.conn = std::move(conn);
    b.connect = *AddrPort::Parse(peer_ip_ + ":51820");
    dev_ = Device::Create(tun_, std::move(b), t);
    // Order matters: private_key belongs to the device, and public_key opens the peer entry that
    // the lines after it fill in.
    ASSERT_TRUE(dev_->IpcSet("private_key=" + hexKey(self_.private_key) + "\npublic_key=" + hexKey(peer_pub_) +
                             "\nendpoint=" + peer_ip_ + ":51820\npreshared_key=" + hexKey(psk_) +
                             "\nallowed_ip=10.232.0.0/24\n"));
  }
  void TearDown() override {
    // dev_ is still null when SetUp stopped early.
    if (dev_) dev_->Close();
    WireGuardGoPeer::TearDown();
  }
  std::optional<std::vector<uint8_t>> receiveWithin(std::chrono::milliseconds d) {
    // Runs a race between the next packet and a timer on the runtime and blocks the test thread
    // until one wins. The lambda captures nothing and takes parameters, because those live in the
    // coroutine frame while a closure might not outlast the call.
    return RunSync(DefaultRuntime().executor(),
                   [](MemoryPacketDevice* t, std::chrono::milliseconds d) -> Task<std::optional<std::vector<uint8_t>>> {
                     using namespace asio::experimental::awaitable_operators;
                     auto r = co_await OnStrand(t->Receive() || Sleep(d));
                     if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
                     co_return std::nullopt;
                   }(tun_.get(), d));
  }
  // Pings until an echo reply with this sequence number comes back, within ms.
  bool pingUntilReply(uint16_t seq, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      // Sent anew each round, since a ping may be lost while the peer is down or a handshake is
      // under way.
      tun_->Send(icmpEcho(kOurs, kPeers, 77, seq));
      // The short second wait collects further queued packets. Replies to earlier sequence numbers
      // are passed over, so callers use a new number for each phase.
      for (auto p = receiveWithin(std::chrono::milliseconds(300)); p; p = receiveWithin(std::chrono::milliseconds(50)))
        if (p->size() >= 28 && (*p)[20] == 0 && ((*p)[26] << 8 | (*p)[27]) == seq) return true;
    }
    return false;
  }
  std::shared_ptr<MemoryPacketDevice> tun_;
  std::shared_ptr<Device> dev_;
};

TEST_F(DeviceAgainstPeer, PacketsRekeyAndPeerRestart) {
  ASSERT_TRUE(pingUntilReply(1, 5000));
  const std::string payload = "udp through the engine";
  tun_->Send(udpPacket(kOurs, kPeers, 40001, 7000, payload));
  auto u = receiveWithin(std::chrono::milliseconds(3000));
  ASSERT_TRUE(u);
  ASSERT_EQ(u->size(), 28 + payload.size()) << "padding stripped to the IP length";
  EXPECT_EQ(std::string(u->begin() + 28, u->end()), payload);
  EXPECT_EQ(dev_->Stats(0)->handshakes, 1u);

  // Rekey: after the shortened rekey time, traffic goes on under a new session. Pings go on
  // until the second handshake, each one answered.
  uint16_t seq = 2;
  const bool rekeyed = common::base::testing::Eventually([&] {
    EXPECT_TRUE(pingUntilReply(seq, 2000)) << seq;
    ++seq;
    return dev_->Stats(0)->handshakes >= 2;
  }, std::chrono::seconds(15));
  EXPECT_TRUE(rekeyed);
  EXPECT_GE(dev_->Stats(0)->handshakes, 2u);
  EXPECT_TRUE(pingUntilReply(seq, 2000)) << "no traffic under the new session";

  // The peer restarts and forgets the session: unanswered data makes the engine handshake again.
  const auto before = dev_->Stats(0)->handshakes;
  stopPeer();
  startPeer();
  EXPECT_TRUE(pingUntilReply(100, 10000));
  EXPECT_GT(dev_->Stats(0)->handshakes, before);
}

TEST_F(DeviceAgainstPeer, SourceOutsideAllowedIpsIsDropped) {
  ASSERT_TRUE(pingUntilReply(1, 5000));
  // A second address on the peer's interface lets socat below send from a source that the device
  // will not allow.
  ASSERT_EQ(sh("ip netns exec " + ns_ + " ip addr add 10.232.0.5/32 dev " + tun_if_), 0);
  // The peer's own routes send both; only the source the peer is allowed gets into the tunnel.
  ASSERT_TRUE(dev_->IpcSet("public_key=" + hexKey(peer_pub_) + "\nreplace_allowed_ips=true\nallowed_ip=10.232.0.1/32\n"));
  struct Case {
    const char* source;
    bool delivered;
  } cases[] = {{"10.232.0.5", false}, {"10.232.0.1", true}};
  for (const auto& c : cases) {
    // Nothing has to listen on port 9999: tun_ hands over whole IP packets, and the test looks
    // only at whether one arrives.
    ASSERT_EQ(sh("echo hello | ip netns exec " + ns_ + " socat -u - UDP4-SENDTO:10.232.0.2:9999,bind=" + c.source), 0);
    auto p = receiveWithin(std::chrono::milliseconds(1500));
    EXPECT_EQ(p.has_value(), c.delivered) << c.source;
    if (p) {
      // Bytes 12 to 15 of the IPv4 header are the source address.
      EXPECT_EQ(IpAddr::FromSlice(std::span(*p).subspan(12, 4)).String(), c.source);
    }
  }
}
}  // namespace
}  // namespace lunvo::transport::wireguard

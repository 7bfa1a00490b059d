/*
 * Tests the kcptun transport layer by layer: settings, crypts, Snappy framing, KCP segments,
 * pacing, error correction, then whole clients. The lower layers are called directly with fixed
 * vectors or made-up times, while code that needs sockets runs as coroutines on the shared runtime
 * and is awaited from the test thread through RunSync. The peer tests start socat and
 * kcptun-server as child processes on loopback, compare what comes back with what was sent, and
 * skip themselves when kcptun-server is missing. The client tests need no server: their dial
 * function gives each dial its own port number, so a stream's remote port tells which session
 * carries it.
 */
#include "transport/kcptun/kcptun.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "common/base/clock.h"
#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "testing/log_capture.h"
#include "testing/peers.h"
#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcp.h"
#include "transport/kcptun/session.h"
#include "transport/kcptun/snappy_stream.h"

namespace lunvo::transport::kcptun {
namespace {

// Sessions these tests leave behind still seal and resend datagrams on the io threads, which
// outlive main; OpenSSL must not tear itself down at exit under them.
[[maybe_unused]] const bool kOpenSslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

using namespace std::chrono_literals;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// The same n and seed give the same bytes on every run, because the standard fixes the output of
// mt19937; a failure can be repeated from the seed alone.
std::vector<std::byte> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> v(n);
  // About one byte in seven takes the low eight bits of a fresh draw and the others are one of the
  // letters a to d, so Snappy finds something to shorten but not everywhere.
  for (auto& b : v) b = std::byte(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);  // partly compressible
  return v;
}

// A dial function that opens a fresh loopback UDP socket towards port.
DialFunc udpDialer(uint16_t port, std::atomic<int>* dials = nullptr) {
  // The lambda is itself a coroutine and reads port and dials from the closure, not from its
  // frame, so the DialFunc must stay alive until the task it returned has finished.
  return [port, dials](Context) -> Task<Result<std::pair<NetPacketConnPtr, Addr>>> {
    if (dials) ++*dials;
    // Port 0 lets the system pick a free local port, so sessions dialled one after the other do
    // not share a socket.
    asio::ip::udp::socket s(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
    NetPacketConnPtr pc = std::make_unique<UdpConn>(std::move(s));
    co_return std::pair{std::move(pc), Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), port))};
  };
}

// A socat TCP echo on a free port.
struct Echo {
  // Stays 0 when no attempt succeeded; callers assert on it before they use the port.
  uint16_t port = 0;
  lunvo::testing::Process proc;
};
Echo startEcho() {
  Echo e;
  // socat binds the port itself some time after it was picked, so another program may take it in
  // between; a lost race just costs one of five attempts.
  for (int i = 0; i < 5 && e.port == 0; ++i) {
    const uint16_t port = lunvo::testing::FreePort(false);
    // timeout ends socat after 120 seconds even if the test dies without cleaning up, and -T 30
    // ends idle connections. The fork option lets the one listener serve several connections,
    // since kcptun-server opens one towards it for each stream; PIPE writes the bytes into a pipe
    // and reads them back.
    lunvo::testing::Process p({"timeout", "120", "socat", "-T", "30",
                               "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    if (p.Running() && lunvo::testing::WaitTcp(port)) {
      e.port = port;
      e.proc = std::move(p);
    }
  }
  return e;
}

// kcptun-server on a free UDP port, forwarding to target; ready once it logs that it listens.
struct KcptunServer {
  uint16_t port = 0;
  lunvo::testing::Process proc;
};
KcptunServer startKcptun(uint16_t target, const std::vector<std::string>& extra) {
  KcptunServer k;
  k.port = lunvo::testing::FreePort(true);
  std::vector<std::string> argv = {"timeout", "120", "kcptun-server", "-l", "127.0.0.1:" + std::to_string(k.port),
                                   "-t", "127.0.0.1:" + std::to_string(target), "--quiet"};
  // The two ends do not negotiate key, crypt, compression or smux version, so extra has to say the
  // same as the Config of the client under test.
  argv.insert(argv.end(), extra.begin(), extra.end());
  k.proc = lunvo::testing::Process(argv);
  return k;
}

// The coroutine keeps a reference to c and a view of data, so the caller must hold both until it
// has finished.
Task<Result<void>> writeAll(NetConn& c, std::span<const std::byte> data) {
  // Pieces change size to hit frame and chunk borders at different places: 1000, then 1000 * 7 %
  // 50000 + 1 = 7001, then 49008, then 43057. The + 1 keeps a step from ever being 0, which would
  // loop forever, and no piece is larger than 50000 bytes.
  size_t off = 0, step = 1000;
  while (off < data.size()) {
    const size_t n = std::min(step, data.size() - off);
    auto w = co_await c.Write(data.subspan(off, n));
    if (!w) co_return Fail(w.error());
    // A successful Write counts as having taken the whole piece; the byte count it returns is not
    // looked at.
    off += n;
    step = step * 7 % 50000 + 1;
  }
  co_return Result<void>{};
}

// Sends data on a stream and reads the echo back, both at once.
bool echoes(NetConn& c, const std::vector<std::byte>& data) {
  std::promise<Result<void>> wrote;
  auto wf = wrote.get_future();
  // Writing everything before reading could stall, as the echo needs room in the buffers on its
  // way back. The coroutine borrows wrote, c and data, so this function must not return before the
  // promise is set.
  asio::co_spawn(ex(), writeAll(c, data), [&wrote](std::exception_ptr, Result<void> r) { wrote.set_value(r); });
  std::vector<std::byte> back(data.size());
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  // ReadFull returns once back is full, so bytes beyond data.size() would go unnoticed. The 60
  // second deadline turns a lost echo into an error instead of a test that hangs.
  auto r = RunSync(ex(), common::net::ReadFull(c, back));
  EXPECT_TRUE(r) << r.error().message();
  // Waits for the writer even when the read has failed, because the writer still uses this
  // function's locals. The read above must come first: it drains the echo that the writer may be
  // waiting on.
  EXPECT_TRUE(wf.get());
  return r && back == data;
}

// One pairing of options for both ends. The name is kept apart from the crypt because gtest allows
// no hyphen in a test name.
struct PeerCase {
  std::string name;
  std::string crypt;  // as both ends name it
  bool nocomp;
  int smuxver;
};
class KcptunPeerTest : public ::testing::TestWithParam<PeerCase> {};

// 1 MiB through kcptun-server to an echo and back, on two streams of one session.
TEST_P(KcptunPeerTest, EchoesThroughKcptunServer) {
  if (!lunvo::testing::HaveProgram("kcptun-server")) GTEST_SKIP() << "kcptun-server is missing";
  const auto& c = GetParam();
  auto echo = startEcho();
  ASSERT_NE(echo.port, 0);
  // These flags and the Config below describe the same link twice; a change to one needs the same
  // change to the other, or the ends cannot read each other.
  std::vector<std::string> extra = {"--key", "kcp-test-key", "--crypt", c.crypt, "--smuxver", std::to_string(c.smuxver)};
  if (c.nocomp) extra.push_back("--nocomp");
  auto server = startKcptun(echo.port, extra);
  ASSERT_TRUE(server.proc.Running());
  Config cfg;
  cfg.Key = "kcp-test-key";
  cfg.Crypt = c.crypt;
  cfg.NoComp = c.nocomp;
  cfg.SmuxVer = c.smuxver;
  auto client = NewClient(cfg);
  ASSERT_TRUE(client) << client.error().message();
  // Conn is left unset, which means one session, so the second OpenStream reuses the session that
  // the first one dialled. The seeds 0 and 1 give the streams different data, so leftovers of the
  // first cannot pass as the echo of the second.
  for (int i = 0; i < 2; ++i) {
    auto st = RunSync(ex(), (*client)->OpenStream(Context::Background(), udpDialer(server.port)));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(echoes(**st, randomBytes(1 << 20, uint32_t(i))));
    (void)(*st)->Close();
  }
}

// Most rows turn compression off so that a failure points at the crypt; the two rows with false
// run Snappy against the peer, one of them on smux version 2. The name none still means datagrams
// with a crypt header, unlike null.
INSTANTIATE_TEST_SUITE_P(Kcptun, KcptunPeerTest,
                         ::testing::Values(PeerCase{"DefaultAes", "aes", false, 1}, PeerCase{"NoneNoComp", "none", true, 1},
                                           PeerCase{"Aes128SmuxV2", "aes-128", false, 2},
                                           PeerCase{"Salsa20", "salsa20", true, 1}, PeerCase{"Xor", "xor", true, 1},
                                           PeerCase{"Tea", "tea", true, 1}, PeerCase{"Xtea", "xtea", true, 1},
                                           PeerCase{"TripleDes", "3des", true, 1}, PeerCase{"Blowfish", "blowfish", true, 1},
                                           PeerCase{"Cast5", "cast5", true, 1},
                                           PeerCase{"Twofish", "twofish", true, 1}, PeerCase{"Aes192", "aes-192", true, 1}),
                         [](const auto& info) { return info.param.name; });


// ---- settings ----

std::string hexOf(std::span<const uint8_t> b) {
  std::string out;
  // Two digits for each byte, with a leading zero where needed: 5 becomes 05. Without it 1, 0x23
  // and 0x12, 3 would both read 123.
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

TEST(KcptunConfig, DefaultKeyDerivation) {
  Config c;
  c.FillDefaults();
  // Holds for builds that leave LUNVO_KCPTUN_DEFAULT_KEY alone; a build that defines another key
  // also needs another expected hash below.
  EXPECT_EQ(c.Key, "my plain words");
  auto b = NewBlock(c);
  // Two levels are tested: b says that NewBlock succeeded, *b that the name asks for a crypt at
  // all.
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->Kind, "aes");
  // PBKDF2-HMAC-SHA1("my plain words", "kcp-go", 4096, 32), as python's hashlib computes it.
  EXPECT_EQ(hexOf((*b)->Key), "88789de6fbe098a8dbcb7e10aabbef291f04bd849387f5bc13a5fd0a21c02577");
}

struct CryptCase {
  std::string crypt;
  std::string kind;  // empty: no crypt at all
  // Length of the derived key after it is cut to what the cipher takes; not checked when kind is
  // empty.
  size_t keyLen;
  std::string after;  // Crypt in the copy afterwards
};
class KcptunCryptTest : public ::testing::TestWithParam<CryptCase> {};
TEST_P(KcptunCryptTest, ChoosesKindAndKey) {
  const auto& c = GetParam();
  Config cfg;
  cfg.Crypt = c.crypt;
  // FillDefaults goes before NewBlock, since it supplies the key that the block key is derived
  // from.
  cfg.FillDefaults();
  auto b = NewBlock(cfg);
  ASSERT_TRUE(b) << b.error().message();
  // NewBlock writes the resolved name back into the Config: rot13 goes in and aes comes out, while
  // aes-128 stays as it is.
  EXPECT_EQ(cfg.Crypt, c.after);
  if (c.kind.empty()) {
    EXPECT_FALSE(*b);
    return;
  }
  ASSERT_TRUE(*b);
  EXPECT_EQ((*b)->Kind, c.kind);
  EXPECT_EQ((*b)->Key.size(), c.keyLen);
}
// The names aes-128 and aes-192 share the kind aes and differ by key length, 16 and 24 bytes.
// Names are compared with case, so AES-128 is unknown and ends up as aes with 32 bytes, not 16.
INSTANTIATE_TEST_SUITE_P(Kcptun, KcptunCryptTest,
                         ::testing::Values(CryptCase{"null", "", 0, "null"}, CryptCase{"none", "none", 32, "none"},
                                           CryptCase{"tea", "tea", 16, "tea"}, CryptCase{"xtea", "xtea", 16, "xtea"},
                                           CryptCase{"3des", "3des", 24, "3des"}, CryptCase{"cast5", "cast5", 16, "cast5"},
                                           CryptCase{"blowfish", "blowfish", 32, "blowfish"},
                                           CryptCase{"twofish", "twofish", 32, "twofish"},
                                           CryptCase{"salsa20", "salsa20", 32, "salsa20"},
                                           CryptCase{"aes-128", "aes", 16, "aes-128"},
                                           CryptCase{"aes-192", "aes", 24, "aes-192"}, CryptCase{"xor", "xor", 32, "xor"},
                                           CryptCase{"", "aes", 32, "aes"}, CryptCase{"AES-128", "aes", 32, "aes"},
                                           CryptCase{"rot13", "aes", 32, "aes"}),
                         [](const auto& info) {
                           // gtest accepts letters, digits and underscores in a test name and
                           // refuses an empty one, so aes-128 becomes aes_128 and the empty crypt
                           // becomes Empty.
                           std::string n = info.param.crypt.empty() ? std::string("Empty") : info.param.crypt;
                           // isalnum is undefined for negative values, and plain char may be
                           // signed, hence the cast before the call.
                           for (auto& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A round trip would also pass with a cipher that is wrong in the same way at both ends, so it is
// held against known answers, for a 16 byte and a 32 byte key.
TEST(KcptunCrypt, TwofishKnownAnswers) {
  // The cipher's published answers for an all-zero block under all-zero keys.
  for (auto [keyLen, want] : {std::pair{size_t(16), "9f589f5cf6122c32b6bfec2f2ae8c35a"},
                              std::pair{size_t(32), "57ff739d4dc92c1bd7fc01700cc8216f"}}) {
    std::vector<uint8_t> key(keyLen, 0);
    std::array<uint8_t, 16> block{};
    // Works in place: the block is input and output, so it is declared inside the loop to start
    // afresh for each key.
    TwofishEncryptBlock(key, block.data());
    EXPECT_EQ(hexOf(block), want) << keyLen;
  }
}

// The kind is aes-gcm although the name says aes-128-gcm: the kind names the cipher construction,
// and the key length carries the 128.
TEST(KcptunCrypt, Aes128GcmTakesTheFirst16KeyBytes) {
  Config cfg;
  cfg.Crypt = "aes-128-gcm";
  cfg.FillDefaults();
  auto b = NewBlock(cfg);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ((*b)->Kind, "aes-gcm");
  EXPECT_EQ((*b)->Key.size(), 16u);
  EXPECT_EQ(cfg.Crypt, "aes-128-gcm");
}

// The AEAD crypt: nonce, sealed data, tag; any changed byte (nonce, data or tag) refuses it.
TEST(KcptunCrypt, AesGcmAuthenticatesEveryByte) {
  std::vector<uint8_t> key(16, 3);
  auto c = NewBlockCrypt("aes-gcm", key);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->HeaderSize(), 12u);
  EXPECT_EQ((*c)->TrailerSize(), 16u);
  // 68 bytes: 12 for the nonce, 40 of body at offsets 12 to 51, 16 for the tag. SealPacket works
  // in place, so the room for nonce and tag has to be there beforehand.
  std::vector<uint8_t> pkt(12 + 40 + 16);
  for (size_t i = 12; i < 52; ++i) pkt[i] = uint8_t(i);
  const std::vector<uint8_t> body(pkt.begin() + 12, pkt.begin() + 52);
  SealPacket(**c, pkt);
  EXPECT_NE(std::vector<uint8_t>(pkt.begin() + 12, pkt.begin() + 52), body);
  // Offset 0 lies in the nonce, 20 in the sealed body and 67, the last byte, in the tag.
  for (size_t at : {size_t(0), size_t(20), pkt.size() - 1}) {
    // A copy for each round, so that one flipped bit is tested at a time and pkt stays intact for
    // the successful opening below.
    auto damaged = pkt;
    damaged[at] ^= 1;
    EXPECT_FALSE(OpenPacket(**c, damaged)) << at;
  }
  auto opened = OpenPacket(**c, pkt);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), body);
  // One byte less than nonce and tag together (12 + 16 = 28), so not even an empty body fits.
  std::vector<uint8_t> shortPkt(27);
  EXPECT_FALSE(OpenPacket(**c, shortPkt));
}

TEST(KcptunCrypt, UnknownNameIsAesWithAWarningNamingIt) {
  // Must exist before NewBlock runs, or the warning would be logged with nobody collecting it.
  lunvo::testing::LogCapture logs;
  Config cfg;
  cfg.Crypt = "rot13";
  cfg.FillDefaults();
  auto b = NewBlock(cfg);
  ASSERT_TRUE(b);
  EXPECT_EQ(cfg.Crypt, "aes");
  // The message has to carry the configured name although Crypt already reads aes by the time
  // NewBlock returns; otherwise the log could not tell what was mistyped.
  EXPECT_EQ(logs.Count("kcptun: unknown crypt rot13, using aes"), 1);
}

// The two name tables: every configured name keeps its name and builds a kind the crypt table
// makes, and every kind of the crypt table is reachable from a configured name.
TEST(KcptunCrypt, EveryNameOfBothTablesResolves) {
  lunvo::testing::LogCapture logs;
  const auto kinds = BlockCryptKinds();
  // A set, because several names lead to one kind: aes, aes-128 and aes-192 all reach aes.
  std::set<std::string> reached;
  for (const auto& name : CryptNames()) {
    Config cfg;
    cfg.Crypt = name;
    cfg.FillDefaults();
    auto b = NewBlock(cfg);
    ASSERT_TRUE(b) << name << ": " << b.error().message();
    EXPECT_EQ(cfg.Crypt, name);
    if (name == "null") {
      EXPECT_FALSE(*b);
      continue;
    }
    ASSERT_TRUE(*b) << name;
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), (*b)->Kind), kinds.end()) << name;
    reached.insert((*b)->Kind);
  }
  // Equality works in both directions: a kind that no name reaches leaves the left side short. A
  // new cipher therefore needs an entry in both tables.
  EXPECT_EQ(reached, std::set<std::string>(kinds.begin(), kinds.end()));
  // Unknown names turn into aes, so if aes itself fell out of the name table, the check that Crypt
  // kept its name would still pass. The warning in the log is what would show it.
  for (const auto& e : logs.Events()) EXPECT_EQ(e.Payload.find("unknown crypt"), std::string::npos) << e.Payload;
}

TEST(KcptunCrypt, UnknownKindIsNotAvailable) {
  std::vector<uint8_t> key(32, 1);
  // NewBlockCrypt takes kinds, not configured names, so aes-128 is refused here. Unlike NewBlock
  // it has no fallback to AES: a kind it does not know is an error.
  for (const char* kind : {"rot13", "AES", "aes-128", ""}) {
    auto c = NewBlockCrypt(kind, key);
    ASSERT_FALSE(c) << kind;
    EXPECT_EQ(c.error().message(), fmt::format("kcp crypt: {} is not available", kind));
  }
}

struct DefaultsCase {
  std::string name;
  Config in;
  // Expected values after FillDefaults: the four KCP tuning numbers, then the shard counts, then
  // the multiplexer version.
  int64_t nodelay, interval, resend, nc, datashard, parityshard, smuxver;
};
class KcptunDefaultsTest : public ::testing::TestWithParam<DefaultsCase> {};
TEST_P(KcptunDefaultsTest, Fills) {
  Config c = GetParam().in;
  c.FillDefaults();
  const auto& w = GetParam();
  EXPECT_EQ(c.NoDelay, w.nodelay);
  EXPECT_EQ(c.Interval, w.interval);
  EXPECT_EQ(c.Resend, w.resend);
  EXPECT_EQ(c.NoCongestion, w.nc);
  EXPECT_EQ(c.DataShard, w.datashard);
  EXPECT_EQ(c.ParityShard, w.parityshard);
  EXPECT_EQ(c.SmuxVer, w.smuxver);
  // These five are the same for the whole table because no row sets them; a row that does would
  // need its own expected fields.
  EXPECT_EQ(c.MTU, 1350);
  EXPECT_EQ(c.SndWnd, 128);
  EXPECT_EQ(c.RcvWnd, 512);
  EXPECT_EQ(c.FrameSize, 8192);
  EXPECT_EQ(c.StreamBuf, 2097152);
}
// Builds a changed Config inside an expression, as the table below needs; f gets a Config whose
// numbers are still 0, that is, unset.
Config cfgWith(auto f) {
  Config c;
  f(c);
  return c;
}
// A preset overwrites what the user set: fast2 turns Interval 99 into 20. The mode manual leaves
// the four numbers alone, as in Interval 15, and Fast2 with a capital matches no preset, so
// Interval gets the plain default 50 and the other three stay 0. Since 0 means unset, shard counts
// of 0 come back as 10 and 3.
INSTANTIATE_TEST_SUITE_P(
    Kcptun, KcptunDefaultsTest,
    ::testing::Values(
        DefaultsCase{"EmptyIsFast", Config{}, 0, 30, 2, 1, 10, 3, 1},
        DefaultsCase{"Normal", cfgWith([](Config& c) { c.Mode = "normal"; }), 0, 40, 2, 1, 10, 3, 1},
        DefaultsCase{"Fast2OverridesOptions",
                     cfgWith([](Config& c) { c.Mode = "fast2", c.NoDelay = 0, c.Interval = 99, c.Resend = 0, c.NoCongestion = 0; }),
                     1, 20, 2, 1, 10, 3, 1},
        DefaultsCase{"Fast3", cfgWith([](Config& c) { c.Mode = "fast3"; }), 1, 10, 2, 1, 10, 3, 1},
        DefaultsCase{"ManualKeepsOptions",
                     cfgWith([](Config& c) { c.Mode = "manual", c.NoDelay = 1, c.Interval = 15, c.Resend = 3, c.NoCongestion = 0; }),
                     1, 15, 3, 0, 10, 3, 1},
        DefaultsCase{"ModeIsCaseSensitive", cfgWith([](Config& c) { c.Mode = "Fast2"; }), 0, 50, 0, 0, 10, 3, 1},
        DefaultsCase{"ZeroShardsCannotTurnErrorCorrectionOff",
                     cfgWith([](Config& c) { c.DataShard = 0, c.ParityShard = 0; }), 0, 30, 2, 1, 10, 3, 1},
        DefaultsCase{"SmuxVersionLowered", cfgWith([](Config& c) { c.SmuxVer = 3; }), 0, 30, 2, 1, 10, 3, 2}),
    [](const auto& info) { return info.param.name; });

TEST(KcptunConfig, WarningsOfSmuxVersionAndAutoExpire) {
  lunvo::testing::LogCapture logs;
  Config c;
  c.SmuxVer = 3;
  c.AutoExpire = 60;
  c.FillDefaults();
  // Compares the whole list, so a further warning, a missing one or another order fails. The last
  // two lines come from AutoExpire 60 being below the default ScavengeTTL of 600.
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning),
            (std::vector<std::string>{"unsupported smux version: 3",
                                      "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.",
                                      "Try limiting scavengettl to a smaller value."}));
  EXPECT_EQ(c.ScavengeTTL, 600) << "left as it is";
}

TEST(KcptunConfig, KeepAliveTimeout) {
  // Below 30 seconds the timeout stays at 30; from 30 on it is three times the interval, so 29
  // gives 30 but 30 gives 90. The timeout stays longer than the interval, as otherwise a healthy
  // session could time out between two keepalives.
  for (auto [keepalive, timeout] : {std::pair{10, 30}, std::pair{29, 30}, std::pair{30, 90}, std::pair{40, 120}}) {
    Config c;
    c.KeepAlive = keepalive;
    c.FillDefaults();
    const auto s = SmuxConfig(c);
    EXPECT_EQ(s.KeepAliveInterval, std::chrono::seconds(keepalive));
    EXPECT_EQ(s.KeepAliveTimeout, std::chrono::seconds(timeout)) << keepalive;
    EXPECT_EQ(s.MaxFrameSize, 8192);
    EXPECT_EQ(s.MaxStreamBuffer, 2097152);
    EXPECT_EQ(s.MaxReceiveBuffer, 4194304);
  }
}

// ---- crypts ----

TEST(KcptunCrypt, AesCfbFromTheFixedVector) {
  // 37 bytes are two whole 16 byte blocks and 5 bytes more, so the vector also covers a last block
  // that is not full.
  std::vector<uint8_t> key(32), data(37);
  for (size_t i = 0; i < 32; ++i) key[i] = uint8_t(i);
  for (size_t i = 0; i < 37; ++i) data[i] = uint8_t(i);
  auto c = NewBlockCrypt("aes", key);
  ASSERT_TRUE(c);
  (*c)->Encrypt(data);
  // python3-cryptography: AES-256 CFB with the protocol's initial vector.
  EXPECT_EQ(hexOf(data), "15cb3d10047d330ab6b768ccaa72202024d2e19cd29760adc5e6bf5ff6a374314941b7782c");
}

TEST(KcptunCrypt, EveryKindOpensWhatItSeals) {
  std::vector<uint8_t> key(32, 7);
  for (const char* kind : {"none", "xor", "tea", "xtea", "3des", "cast5", "blowfish", "twofish", "salsa20", "aes"}) {
    // The key lengths NewBlock gives for these kinds: 16, 24 or 32 bytes, taken from the front of
    // one 32 byte key.
    const size_t keyLen = std::string(kind) == "tea" || std::string(kind) == "xtea" || std::string(kind) == "cast5" ? 16
                          : std::string(kind) == "3des"                                                          ? 24
                                                                                                                   : 32;
    auto c = NewBlockCrypt(kind, std::span(key).first(keyLen));
    ASSERT_TRUE(c) << kind << ": " << c.error().message();
    // The shortest datagram is the crypt header alone, with an empty body; it must still open.
    for (size_t len : {kCryptHeaderSize, size_t(21), size_t(37), size_t(1350)}) {
      std::vector<uint8_t> pkt(len);
      for (size_t i = kCryptHeaderSize; i < len; ++i) pkt[i] = uint8_t(i * 13);
      const std::vector<uint8_t> body(pkt.begin() + kCryptHeaderSize, pkt.end());
      SealPacket(**c, pkt);
      // The kind none leaves the body readable, so it is left out. The length test is needed as
      // well: two empty bodies compare equal, which would fail the check for each cipher at the
      // shortest length.
      if (std::string(kind) != "none" && len >= kCryptHeaderSize + 16) {  // a short body may match by chance
        EXPECT_NE(std::vector<uint8_t>(pkt.begin() + kCryptHeaderSize, pkt.end()), body) << kind;
      }
      auto opened = OpenPacket(**c, pkt);
      ASSERT_TRUE(opened) << kind << " " << len;
      EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), body) << kind;
    }
  }
}

TEST(KcptunCrypt, DamagedOrShortDatagramIsRefused) {
  std::vector<uint8_t> key(32, 1);
  auto c = NewBlockCrypt("aes", key);
  ASSERT_TRUE(c);
  std::vector<uint8_t> pkt(100, 5);
  SealPacket(**c, pkt);
  // One bit in the body. A stream-like mode such as CFB decrypts changed bytes to something
  // without complaint, so the refusal has to come from a check over the opened content.
  pkt[60] ^= 1;
  EXPECT_FALSE(OpenPacket(**c, pkt));
  std::vector<uint8_t> shortPkt(19);
  EXPECT_FALSE(OpenPacket(**c, shortPkt));
}

// ---- Snappy framing ----

TEST(KcptunSnappy, SmallWriteIsAStoredChunkAfterTheStreamIdentifier) {
  const std::string abc = "abc";
  // The flag asks for the stream identifier in front, which a reader expects at the start of the
  // stream. The chunk length 07 covers four checksum bytes and three of data.
  auto f = SnappyFrame(std::as_bytes(std::span(abc)), true);
  // ff 060000 "sNaPpY" | 01 070000 crc32c-masked("abc") "abc"
  EXPECT_EQ(hexOf(f), "ff060000734e61507059" "01070000" "6e57f121" "616263");
  EXPECT_EQ(hexOf(SnappyFrame(std::as_bytes(std::span(abc)), false)), "010700006e57f121616263");
}

TEST(KcptunSnappy, RoundTripsLargeWritesOverAStream) {
  auto [a, b] = common::base::testing::tcpPair(DefaultRuntime().io());
  CompStream w(std::move(a)), r(std::move(b));
  const auto data = randomBytes(300000, 9);
  std::promise<Result<void>> wrote;
  auto wf = wrote.get_future();
  // The writer runs beside the reader because 300000 bytes may not fit into the TCP socket
  // buffers, and a writer that waits for room would never let this thread get to the read.
  asio::co_spawn(ex(), writeAll(w, data), [&wrote](std::exception_ptr, Result<void> x) { wrote.set_value(x); });
  std::vector<std::byte> back(data.size());
  auto got = RunSync(ex(), common::net::ReadFull(r, back));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(wf.get());
  EXPECT_TRUE(back == data);
}

struct SnappyBad {
  std::string name;
  std::vector<uint8_t> wire;
  std::string error;  // empty: reads "abc"
};
class KcptunSnappyReadTest : public ::testing::TestWithParam<SnappyBad> {};
TEST_P(KcptunSnappyReadTest, Reads) {
  auto [a, b] = common::base::testing::tcpPair(DefaultRuntime().io());
  CompStream r(std::move(b));
  const auto& wire = GetParam().wire;
  // The other end a stays open during the read, so an expected error comes from the bytes
  // themselves and not from a closed connection.
  ASSERT_TRUE(RunSync(ex(), a->Write(std::as_bytes(std::span(wire)))));
  std::array<std::byte, 16> buf{};
  // The buffer is larger than the data: Read hands over the three bytes of the chunk and does not
  // wait for 16.
  auto got = RunSync(ex(), r.Read(buf));
  if (GetParam().error.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *got), "abc");
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), GetParam().error);
  }
}
// Joins chunks written as separate lists, so a table row reads chunk by chunk.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const std::vector<uint8_t> kId = {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y'};
// A stored chunk: type, a three byte little-endian length of 7, the masked checksum, then the
// text. The checksum bytes are those the writer test expects for abc.
const std::vector<uint8_t> kAbc = {0x01, 7, 0, 0, 0x6e, 0x57, 0xf1, 0x21, 'a', 'b', 'c'};
// Rows with an empty error must get past extra chunks to reach abc. BadChecksum changes the last
// checksum byte from 0x21 to 0x22. A length of 2 cannot hold the four checksum bytes. In
// BadCompressedData the body ff ff starts a length whose continuation bits never end, so
// decompression fails before the checksum matters.
INSTANTIATE_TEST_SUITE_P(
    Kcptun, KcptunSnappyReadTest,
    ::testing::Values(SnappyBad{"Plain", cat({kId, kAbc}), ""},
                      SnappyBad{"PaddingAndSkippableAreSkipped", cat({kId, {0xfe, 2, 0, 0, 0, 0}, {0x80, 1, 0, 0, 9}, kAbc}), ""},
                      SnappyBad{"NoStreamIdentifier", kAbc, "snappy: corrupt input: missing stream identifier"},
                      SnappyBad{"BadChecksum", cat({kId, {0x01, 7, 0, 0, 0x6e, 0x57, 0xf1, 0x22, 'a', 'b', 'c'}}),
                                "snappy: corrupt input: checksum mismatch"},
                      SnappyBad{"ReservedChunk", cat({kId, {0x05, 1, 0, 0, 0}}),
                                "snappy: unsupported input: reserved unskippable chunk"},
                      SnappyBad{"ChunkTooShortForChecksum", cat({kId, {0x01, 2, 0, 0, 0, 0}}),
                                "snappy: corrupt input: bad chunk length"},
                      SnappyBad{"BadCompressedData", cat({kId, {0x00, 6, 0, 0, 0, 0, 0, 0, 0xff, 0xff}}),
                                "snappy: corrupt input"}),
    [](const auto& info) { return info.param.name; });

// A stream whose peer's word sizes a chunk: a skippable chunk may claim 16 MiB, which the reader
// passes over in small reads instead of taking a buffer of that size first.
class ScriptedStream final : public common::base::testing::InertConn<> {
public:
  explicit ScriptedStream(std::vector<uint8_t> in) : in_(std::move(in)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Recorded before the end test, so a large request counts even if it gets nothing.
    largest = std::max(largest, b.size());
    if (pos_ == in_.size()) co_return std::unexpected(errors::EOF_());
    // Gives as much as fits and is left, so a reader with a small buffer walks through the script
    // in several calls; once pos_ reaches the end, the answer is EOF.
    const size_t n = std::min(b.size(), in_.size() - pos_);
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  size_t largest = 0;  // the largest read asked for

private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
};

TEST(KcptunSnappy, PassesOverALargeSkippableChunkInSmallReads) {
  // The length bytes ff ff ff mean 16777215, the largest a three byte field can hold; the resize
  // below adds just as many bytes, so abc follows directly after them.
  std::vector<uint8_t> wire = cat({kId, {0x80, 0xff, 0xff, 0xff}});
  wire.resize(wire.size() + 0xffffff, 0x5a);
  wire = cat({wire, kAbc});
  auto conn = std::make_unique<ScriptedStream>(std::move(wire));
  // Taken before the stream moves into r, which owns it from then on; the pointer holds as long as
  // r lives.
  auto* script = conn.get();
  CompStream r(std::move(conn));
  std::array<std::byte, 16> buf{};
  auto got = RunSync(ex(), r.Read(buf));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *got), "abc");
  EXPECT_LE(script->largest, size_t{64 * 1024});
}

TEST(KcptunSnappy, ASkippableChunkCutShortIsAnUnexpectedEnd) {
  // The length 00 00 01 is little-endian and claims 65536 bytes, of which three follow.
  CompStream r(std::make_unique<ScriptedStream>(cat({kId, {0x80, 0x00, 0x00, 0x01}, {1, 2, 3}})));
  std::array<std::byte, 16> buf{};
  auto got = RunSync(ex(), r.Read(buf));
  ASSERT_FALSE(got);
  // A plain EOF would look like a proper end of the stream, so data cut off in the middle of a
  // chunk has to be told apart from it.
  EXPECT_TRUE(got.error().Is(errors::UnexpectedEOF())) << got.error().message();
}

// ---- KCP ----

TEST(KcpSegment, EncodesLittleEndianAndParsesBack) {
  const std::vector<uint8_t> data = {9, 8};
  std::vector<uint8_t> wire;
  EncodeSegment(wire, Segment{.conv = 0x01020304, .cmd = kCmdPush, .frg = 1, .wnd = 0x0506, .ts = 7, .sn = 8, .una = 9, .data = data});
  // The offsets the damage below relies on: the command is byte 4, the data length bytes 20 to 23,
  // and the data starts at 24.
  EXPECT_EQ(hexOf(wire), "04030201" "51" "01" "0605" "07000000" "08000000" "09000000" "02000000" "0908");
  std::vector<Segment> segs;
  EXPECT_TRUE(ParseSegments(wire, segs));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].wnd, 0x0506);
  EXPECT_EQ(std::vector<uint8_t>(segs[0].data.begin(), segs[0].data.end()), data);
  wire[4] = 85;  // unknown command
  segs.clear();
  EXPECT_FALSE(ParseSegments(wire, segs));
  wire[4] = kCmdPush;
  // The length field now says 3 while two data bytes follow; the command is put back first so that
  // the length is the one thing wrong.
  wire[20] = 3;  // longer than what follows
  segs.clear();
  EXPECT_FALSE(ParseSegments(wire, segs));
}

// Two endpoints joined by a link that drops datagrams: every byte arrives once and in order.
TEST(Kcp, DeliversEverythingOverALossyLink) {
  for (int dropEvery : {0, 3, 7}) {
    // Declared before the endpoints, whose output callbacks hold references to the queues and to
    // count, so they outlive both.
    std::vector<std::vector<uint8_t>> toB, toA;
    int count = 0;
    auto link = [&](std::vector<std::vector<uint8_t>>& q) {
      return [&q, &count, dropEvery](std::span<const uint8_t> d) {
        // With 0 the test stops at the first operand and the modulo is never reached. The count is
        // shared by both directions, so with 3 every third datagram is lost, whichever way it
        // goes.
        if (dropEvery && ++count % dropEvery == 0) return;
        // d is a view of memory the sender owns, so the queue stores a copy.
        q.emplace_back(d.begin(), d.end());
      };
    };
    // Both ends need the same conversation number, as Input refuses datagrams of another one.
    Kcp a(42, link(toB)), b(42, link(toA));
    for (Kcp* k : {&a, &b}) {
      k->SetMtu(1350, 0);
      k->NoDelay(0, 30, 2, 1);
      k->WndSize(128, 512);
      k->SetStreamMode(true);
    }
    std::vector<uint8_t> sent(200000), got;
    // The bytes of i * 7 alone repeat every 256 positions, so data moved by 256 would compare
    // equal; i / 251 breaks that period.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + i / 251);
    size_t off = 0;
    std::vector<uint8_t> buf(4096);
    // Time is a plain number that grows by 10 ms each round, so retransmission timeouts pass
    // without sleeping. The limit of 600000 ends the test when the transfer makes no progress.
    for (uint32_t now = 0; now < 600000 && got.size() < sent.size(); now += 10) {
      // Holds back new data while 128 or more segments wait, the size of the send window, instead
      // of queueing the whole 200000 bytes at once.
      while (off < sent.size() && a.WaitSnd() < 128) {
        // 3000 bytes do not fit one datagram of 1350, so the sender has to split and the receiver
        // to join.
        const size_t n = std::min<size_t>(3000, sent.size() - off);
        ASSERT_EQ(a.Send(std::span(sent).subspan(off, n)), 0);
        off += n;
      }
      a.Flush(now);
      b.Flush(now);
      // The exchange empties the queue before Input runs: whatever Input sends goes into a fresh
      // vector for the next round and cannot grow the one being walked.
      for (auto& d : std::exchange(toB, {})) b.Input(d, now, false);
      for (auto& d : std::exchange(toA, {})) a.Input(d, now, false);
      for (int n; (n = b.Recv(buf)) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    // Compared as a bool, since EXPECT_EQ would print parts of two vectors of 200000 bytes; the
    // received length says more.
    EXPECT_TRUE(got == sent) << "drop every " << dropEvery << ": got " << got.size();
  }
}

TEST(Kcp, RefusesAnotherConversation) {
  std::vector<uint8_t> wire;
  const std::vector<uint8_t> data = {1};
  EncodeSegment(wire, Segment{.conv = 7, .cmd = kCmdPush, .frg = 0, .wnd = 32, .ts = 0, .sn = 0, .una = 0, .data = data});
  Kcp k(8, [](std::span<const uint8_t>) {});
  EXPECT_EQ(k.Input(wire, 0, false), -1);
  // Nothing was queued either: the segment is refused as a whole and not merely reported.
  EXPECT_EQ(k.PeekSize(), -1);
}

TEST(KcptunSession, TokenBucketPacesToTheRate) {
  // A made-up time: Take gets the current time as an argument, so the test needs no waiting and
  // its results are exact.
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  TokenBucket b(1000, t0);
  EXPECT_EQ(b.Take(1000, t0), 0ns) << "one second's worth goes at once";
  // The bucket is empty after the first 1000, so 500 more leave a debt of 500, which at 1000 per
  // second takes 500 ms.
  EXPECT_EQ(b.Take(500, t0), 500ms);
  // Half a second later the debt is paid; the bucket then refills, never above one second's worth.
  EXPECT_EQ(b.Take(0, t0 + 500ms), 0ns);
  // Uncapped, 9.5 seconds would have brought 9500. The cap of 1000 shows in the next line: this
  // call uses it up, so 250 more cost 250 ms.
  EXPECT_EQ(b.Take(1000, t0 + 10s), 0ns);
  EXPECT_EQ(b.Take(250, t0 + 10s), 250ms);
}

// ---- the client's sessions ----

// A dial function whose n-th call gives a socket towards port 20000 + n (nobody answers: opening
// a stream only sends its SYN), failing the calls listed.
DialFunc countingDialer(std::atomic<int>& calls, std::set<int> failing = {}) {
  return [&calls, failing](Context) -> Task<Result<std::pair<NetPacketConnPtr, Addr>>> {
    // The count lives in the test, not in the dialer, so the numbering goes on when each
    // OpenStream gets a new dialer. A refused dial uses up its number too.
    const int n = calls++;
    if (failing.contains(n)) co_return Fail("dial refused");
    asio::ip::udp::socket s(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
    NetPacketConnPtr pc = std::make_unique<UdpConn>(std::move(s));
    co_return std::pair{std::move(pc), Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), uint16_t(20000 + n)))};
  };
}

TEST(KcptunClient, StreamsGoRoundRobinOverConnSessions) {
  Config cfg;
  cfg.Conn = 3;
  auto client = NewClient(cfg);
  ASSERT_TRUE(client);
  std::atomic<int> calls{0};
  std::vector<uint16_t> ports;
  std::vector<NetConnPtr> keep;
  for (int i = 0; i < 7; ++i) {
    auto st = RunSync(ex(), (*client)->OpenStream(Context::Background(), countingDialer(calls)));
    ASSERT_TRUE(st) << st.error().message();
    // Read before the stream is moved into keep, after which *st no longer holds it.
    ports.push_back((*st)->RemoteAddr().Port());
    keep.push_back(std::move(*st));
  }
  // Seven streams, three dials: the first three calls fill the slots, later ones find a live
  // session.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(ports, (std::vector<uint16_t>{20000, 20001, 20002, 20000, 20001, 20002, 20000}));
}

TEST(KcptunClient, FailedSessionLeavesTheTurnWhereItWas) {
  Config cfg;
  cfg.Conn = 2;
  auto client = NewClient(cfg);
  ASSERT_TRUE(client);
  std::atomic<int> calls{0};
  auto first = RunSync(ex(), (*client)->OpenStream(Context::Background(), countingDialer(calls, {0})));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "dial refused");
  std::vector<uint16_t> ports;
  std::vector<NetConnPtr> keep;
  for (int i = 0; i < 3; ++i) {
    auto st = RunSync(ex(), (*client)->OpenStream(Context::Background(), countingDialer(calls, {0})));
    ASSERT_TRUE(st) << st.error().message();
    ports.push_back((*st)->RemoteAddr().Port());
    keep.push_back(std::move(*st));
  }
  // Slot 0 was retried by the next call (dial 1), then slot 1 (dial 2), then slot 0 again.
  EXPECT_EQ(ports, (std::vector<uint16_t>{20001, 20002, 20001}));
}

TEST(KcptunClient, ExpiredSessionIsReplacedWhileItsStreamsGoOn) {
  // Expiry times come from the process clock, which the test moves by hand.
  auto clock = std::make_shared<FakeClock>();
  // Installed before the client is made, so the session's expiry is reckoned on the fake clock
  // from the start.
  ScopedClock scoped(clock);
  Config cfg;
  cfg.AutoExpire = 1;
  // Far more than the 1.001 seconds the test moves the clock by, so the replaced session is not
  // scavenged before the last write on its stream.
  cfg.ScavengeTTL = 60;
  auto client = NewClient(cfg);
  ASSERT_TRUE(client);
  std::atomic<int> calls{0};
  auto a = RunSync(ex(), (*client)->OpenStream(Context::Background(), countingDialer(calls)));
  ASSERT_TRUE(a);
  auto b = RunSync(ex(), (*client)->OpenStream(Context::Background(), countingDialer(calls)));
  ASSERT_TRUE(b);
  EXPECT_EQ(calls.load(), 1);
  // At the expiry the session still takes streams; past it the next stream needs a new session.
  clock->Advance(1s);
  auto c = RunSync(ex(), (*client)->OpenStream(Context::Background(), countingDialer(calls)));
  ASSERT_TRUE(c);
  EXPECT_EQ(calls.load(), 1);
  // One millisecond past the expiry is enough, which fixes the border: at exactly 1 s the session
  // is still used, at 1.001 s it is not.
  clock->Advance(1ms);
  auto d = RunSync(ex(), (*client)->OpenStream(Context::Background(), countingDialer(calls)));
  ASSERT_TRUE(d);
  EXPECT_EQ(calls.load(), 2);
  auto e = RunSync(ex(), (*client)->OpenStream(Context::Background(), countingDialer(calls)));
  ASSERT_TRUE(e);
  EXPECT_EQ(calls.load(), 2) << "the new session takes the streams after it";
  EXPECT_TRUE(RunSync(ex(), (*a)->Write(std::as_bytes(std::span("x", 1))))) << "the expired session still serves its stream";
  EXPECT_TRUE((*client)->Close());
}


// ---- error correction ----

std::vector<uint8_t> randomShard(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

TEST(ReedSolomonCode, RebuildsAnyLostDataShardsFromParity) {
  std::mt19937 rng(5);
  for (auto [d, p] : {std::pair{3, 2}, std::pair{10, 3}, std::pair{1, 1}}) {
    ReedSolomon rs(d, p);
    std::vector<std::vector<uint8_t>> data;
    size_t maxLen = 0;
    for (int i = 0; i < d; ++i) {
      // Uneven lengths, 50 to 149 bytes. The parity is computed as if the shorter shards were
      // padded with zeros to the longest one.
      data.push_back(randomShard(rng, size_t(50 + rng() % 100)));
      maxLen = std::max(maxLen, data.back().size());
    }
    std::vector<std::span<const uint8_t>> spans(data.begin(), data.end());
    std::vector<std::vector<uint8_t>> parity;
    rs.Encode(spans, parity);
    ASSERT_EQ(parity.size(), size_t(p));
    // Every subset of lost shards no larger than the parity count.
    const int total = d + p;
    // One bit for each shard, data first and then parity. For 10 + 3 this walks 8192 masks and
    // keeps the 1 + 13 + 78 + 286 = 378 that lose at most three shards, losses of parity and no
    // loss at all included.
    for (uint32_t mask = 0; mask < (1u << total); ++mask) {
      if (std::popcount(mask) > p) continue;
      std::vector<std::optional<std::vector<uint8_t>>> shards;
      for (int i = 0; i < total; ++i) {
        if (mask & (1u << i)) {
          shards.emplace_back();
        } else {
          auto s = i < d ? data[size_t(i)] : parity[size_t(i - d)];
          // The decoder has to see the padded form the parity was computed over; parity already
          // has that length.
          s.resize(maxLen, 0);
          shards.emplace_back(std::move(s));
        }
      }
      ASSERT_TRUE(rs.ReconstructData(shards)) << d << "+" << p << " mask " << mask;
      for (int i = 0; i < d; ++i) {
        auto want = data[size_t(i)];
        want.resize(maxLen, 0);
        EXPECT_EQ(*shards[size_t(i)], want) << d << "+" << p << " mask " << mask << " shard " << i;
      }
    }
    // No shard is present, fewer than the d needed, so reconstruction must report failure instead
    // of inventing data.
    std::vector<std::optional<std::vector<uint8_t>>> tooFew(static_cast<size_t>(total));
    EXPECT_FALSE(rs.ReconstructData(tooFew));
  }
}

TEST(FecCoding, HeadersAndRecoveryAcrossGroups) {
  FecEncoder enc(3, 2);
  FecDecoder dec(3, 2);
  std::mt19937 rng(8);
  std::vector<std::vector<uint8_t>> sent, lost, rebuilt;
  std::vector<uint32_t> seqs;
  for (int i = 0; i < 9; ++i) {
    // Leaves room in front for the header and the size field, which Encode fills in place. Lengths
    // grow by one each round, so the parts of a group differ.
    std::vector<uint8_t> part(kFecHeaderSizePlus2 + 30 + size_t(i));
    for (size_t k = kFecHeaderSizePlus2; k < part.size(); ++k) part[k] = uint8_t(rng());
    auto parity = enc.Encode(part);
    // Copied after Encode on purpose: before it, part would have no header yet.
    std::vector<std::vector<uint8_t>> wire{part};
    wire.insert(wire.end(), parity.begin(), parity.end());
    // The parity comes with the third part of a group, at i = 2, 5 and 8, and the other calls
    // return none. That makes 9 + 6 = 15 datagrams, numbered 0 to 14.
    EXPECT_EQ(parity.size(), i % 3 == 2 ? 2u : 0u);
    for (auto& w : wire) {
      seqs.push_back(uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24);
      const bool isData = w[4] == 0xf1;
      if (isData) {
        // For the first part, with 30 bytes of payload, the field reads 32: two bytes of its own
        // and the payload.
        EXPECT_EQ(size_t(w[6] | w[7] << 8), w.size() - kFecHeaderSize) << "size counts itself";
      }
      // Lose the first data datagram of every group and, in the last group, a second one too.
      const bool drop = isData && (i % 3 == 0 || i == 7);
      if (drop) {
        lost.emplace_back(w.begin() + kFecHeaderSize, w.end());
        continue;
      }
      for (auto& r : dec.Decode(w)) rebuilt.push_back(std::move(r));
    }
  }
  std::vector<uint32_t> want(15);
  std::iota(want.begin(), want.end(), 0u);
  EXPECT_EQ(seqs, want) << "data and parity share one sequence";
  // Equal counts also mean that parts which did arrive are not handed out a second time.
  ASSERT_EQ(rebuilt.size(), lost.size());
  for (size_t i = 0; i < lost.size(); ++i) {
    // A rebuilt part is padded to its group's longest; its size field tells the real end.
    const size_t sz = size_t(rebuilt[i][0] | rebuilt[i][1] << 8);
    ASSERT_LE(sz, rebuilt[i].size());
    EXPECT_EQ(std::vector<uint8_t>(rebuilt[i].begin(), rebuilt[i].begin() + ptrdiff_t(sz)), lost[i]);
  }
}

// A UDP relay on loopback that drops every n-th datagram in each direction.
class LossyRelay {
public:
  LossyRelay(uint16_t serverPort, int dropEvery) : dropEvery_(dropEvery) {
    // front_ faces the client and back_ the server. Both are bound with port 0, so the system
    // gives each a port of its own.
    front_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::bind(back_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname overwrites a with the port chosen for front_, so it has to come after both
    // binds; earlier, back_ would ask for the port that front_ already has.
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(serverPort);
    // Started last, as run() reads the sockets and server_ without a lock.
    thread_ = std::thread([this] { run(); });
  }
  // The thread has to be gone before the sockets are closed: otherwise it could poll a closed
  // descriptor, or one whose number has been given out again. The join takes about one poll
  // timeout at most.
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t port() const { return port_; }

private:
  void run() {
    std::vector<char> buf(65536);
    sockaddr_in client{};
    bool haveClient = false;
    // Each direction has its own count, so with 5 the 5th, 10th and 15th datagram are lost on
    // either side, whatever the other carries.
    int up = 0, down = 0;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      // The 50 ms timeout lets the loop look at stop_ when no traffic arrives.
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        // Remembers the sender as the place for replies, so the relay serves one client at a time.
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
        haveClient = true;
        if (n > 0 && ++up % dropEvery_ != 0)
          ::sendto(back_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        // Without haveClient there is no address to send to yet. The reply leaves through front_,
        // so the client sees it come from the address it sends to.
        if (n > 0 && haveClient && ++down % dropEvery_ != 0)
          ::sendto(front_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
      }
    }
  }
  int dropEvery_;
  int front_ = -1, back_ = -1;
  uint16_t port_ = 0;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Through a link losing every 5th datagram each way, kcptun-server's parity rebuilds data here,
// and every rebuilt datagram is a valid KCP datagram of our conversation: our decoding matches
// the peer's code (and our encoder uses the same matrix).
TEST(KcptunSession, RebuildsLostDataFromTheServersParity) {
  if (!lunvo::testing::HaveProgram("kcptun-server")) GTEST_SKIP() << "kcptun-server is missing";
  auto echo = startEcho();
  ASSERT_NE(echo.port, 0);
  auto server = startKcptun(echo.port, {"--key", "fec-key", "--crypt", "aes-128", "--nocomp"});
  ASSERT_TRUE(server.proc.Running());
  LossyRelay relay(server.port, 5);
  Config cfg;
  cfg.Key = "fec-key";
  cfg.Crypt = "aes-128";
  cfg.NoComp = true;
  cfg.FillDefaults();
  auto block = NewBlock(cfg);
  ASSERT_TRUE(block && *block);
  auto crypt = NewBlockCrypt((*block)->Kind, (*block)->Key);
  ASSERT_TRUE(crypt);
  // Kept here as well as in the options, so that the counters can be read after the options have
  // moved into the session.
  auto stats = std::make_shared<SessionStats>();
  SessionOptions o;
  o.Conv = 0x1234567;
  // The server is started without shard flags, so these have to equal its defaults; with other
  // counts the two ends would group datagrams differently and the parity would not fit.
  o.DataShards = 10;
  o.ParityShards = 3;
  o.Crypt = std::move(*crypt);
  o.Mtu = 1350;
  o.SndWnd = 128;
  o.RcvWnd = 512;
  o.Interval = 30;
  o.Resend = 2;
  o.NoCongestion = 1;
  o.Stats = stats;
  asio::ip::udp::socket s(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
  // The session is built by hand, not through Client, to pass in the counters and to send to the
  // relay instead of the server.
  NetConnPtr kcp = NewSession(std::make_unique<UdpConn>(std::move(s)),
                              Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), relay.port())), std::move(o));
  // smux sits directly on the KCP session because NoComp is set and the server runs with --nocomp;
  // with compression a CompStream would go in between.
  auto session = smux::Client(std::move(kcp), SmuxConfig(cfg));
  ASSERT_TRUE(session);
  auto st = RunSync(ex(), (*session)->OpenStream());
  ASSERT_TRUE(st);
  // Losing every 5th datagram takes 2 or 3 out of any 13 in a row, the size of a group of 10 + 3,
  // which is within what three parity datagrams can replace.
  EXPECT_TRUE(echoes(**st, randomBytes(1 << 20, 77)));
  // The echo alone proves little about error correction, since KCP resends what is lost; the
  // counter shows that parity did rebuild data.
  EXPECT_GT(stats->FecRecovered.load(), 0u);
  EXPECT_EQ(stats->FecBad.load(), 0u);
}

}  // namespace
}  // namespace lunvo::transport::kcptun

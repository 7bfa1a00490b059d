// The key exchange between our client and our server in each mode and key chain, the byte layout
// of the hellos checked against keys derived here, tampered handshakes refused, and tickets:
// their lifetimes, 0-RTT resumption, replays, unknown tickets, expiry and the clean-up.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>
#include <thread>

#include "common/base/base64.h"
#include "common/base/testing/fuzz_conn.h"
#include "common/base/testing/testing.h"
#include "common/crypto/blake3.h"
#include "common/crypto/mlkem768.h"
#include "common/crypto/x25519.h"
#include "transport/vless/encryption/instance.h"

namespace lunvo::transport::vless::encryption {
namespace {

namespace mlkem = common::crypto::mlkem768;
namespace x25519 = common::crypto::x25519;
using common::base::testing::FuzzConn;

std::string b64(std::span<const uint8_t> b) { return EncodeBase64(b, Base64Alphabet::URL, false); }

// Sender and checker build the same payload separately from the same size and seed, so no copy has
// to be passed between them.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// One server key pair of each kind, as the option texts carry them.
struct KeyPairs {
  x25519::Key xPriv, xPub;
  std::array<uint8_t, 64> seed;
  mlkem::EncapsulationKey ek;
  KeyPairs() {
    xPriv = *x25519::GeneratePrivateKey();
    xPub = *x25519::PublicKey(xPriv);
    auto s = randomBytes(64, 11);
    std::copy(s.begin(), s.end(), seed.begin());
    // The 64-byte seed is d followed by z, 32 bytes each. The server text carries the seed, while
    // the client text carries the encapsulation key made from it here.
    mlkem::Seed d, z;
    std::copy(seed.begin(), seed.begin() + 32, d.begin());
    std::copy(seed.begin() + 32, seed.end(), z.begin());
    ek = mlkem::DecapsulationKey::FromSeeds(d, z).PublicKey();
  }
  // "x", "m" or "xm": the chain in that order.
  std::string client(std::string_view chain) const {
    std::string out;
    for (char k : chain) out += "." + (k == 'x' ? b64(xPub) : b64(ek));
    return out;
  }
  std::string server(std::string_view chain) const {
    std::string out;
    for (char k : chain) out += "." + (k == 'x' ? b64(xPriv) : b64(seed));
    return out;
  }
};
// One set of pairs serves the whole process, so a client and a server built by separate calls
// belong together.
const KeyPairs& keys() {
  static const KeyPairs k;
  return k;
}

// For mode "native", "1rtt" and chain "x" the text is mlkem768x25519plus.native.1rtt.KEY, with the
// padding settings as further fields if there are any. A refused text records a test failure and
// gives a null pointer.
ClientInstancePtr client(std::string_view mode, std::string_view rtt, std::string_view chain, std::string padding = "") {
  auto c = NewClient(fmt::format("mlkem768x25519plus.{}.{}{}{}", mode, rtt, keys().client(chain),
                                 padding.empty() ? "" : "." + padding));
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}
// The third field differs from the client's: here it is the ticket lifetime, such as "0", "600s"
// or "300-600".
ServerInstancePtr server(std::string_view mode, std::string_view life, std::string_view chain, std::string padding = "") {
  auto s = NewServer(fmt::format("mlkem768x25519plus.{}.{}{}{}", mode, life, keys().server(chain),
                                 padding.empty() ? "" : "." + padding));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// Records every write through it and can flip one byte of the stream it writes.
class Tap final : public common::net::ForwardingConn {
public:
  explicit Tap(NetConnPtr&& inner, std::optional<size_t> flipAt = {}, uint8_t flip = 0)
      : BasicForwardingConn(std::move(inner)), flipAt_(flipAt), flip_(flip) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    std::vector<uint8_t> w(p, p + b.size());
    // flipAt_ counts from the start of the stream, not of one write. With 1000 bytes already sent
    // and a write of 500, offset 1300 changes byte 300 of this write.
    if (flipAt_ && *flipAt_ >= sent_ && *flipAt_ < sent_ + w.size()) w[*flipAt_ - sent_] ^= flip_;
    sent_ += w.size();
    // Stored after the flip, so the record shows what really went onto the connection.
    writes->push_back(w);
    co_return co_await inner_->Write(std::as_bytes(std::span(w)));
  }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  // Shared, because the handshake takes ownership of the Tap and may destroy it on failure while
  // the test still wants to read the list.
  std::shared_ptr<std::vector<std::vector<uint8_t>>> writes = std::make_shared<std::vector<std::vector<uint8_t>>>();

private:
  std::optional<size_t> flipAt_;
  uint8_t flip_;
  size_t sent_ = 0;
};

// What one side of a session did.
struct Side {
  std::string error;  // the first failure
  std::vector<uint8_t> got;
  std::unique_ptr<NetConn> conn;
  bool wroteBeforeFirstWrite = false;  // the handshake alone sent bytes
};

// Asks for no more than what is missing, so bytes past n stay in the connection. With n already
// reached it returns without reading.
Task<Result<void>> readExactly(NetConn& c, std::vector<uint8_t>& into, size_t n) {
  std::vector<std::byte> buf(65536);
  while (into.size() < n) {
    auto r = co_await c.Read(std::span(buf).first(std::min(buf.size(), n - into.size())));
    if (!r) co_return std::unexpected(r.error());
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    into.insert(into.end(), p, p + *r);
  }
  co_return Result<void>{};
}

// The client handshakes, writes send, then reads expect bytes (writing first, as the VLESS
// client does, so that a 0-RTT hello can leave).
Task<void> clientSide(ClientInstancePtr ci, NetConnPtr conn, Tap* tap, std::vector<uint8_t> send, size_t expect,
                      Side* out) {
  auto h = co_await ci->Handshake(std::move(conn));
  if (!h) {
    out->error = h.error().message();
    co_return;
  }
  // Looked at only after the handshake succeeded, because tap points into the connection that the
  // handshake was given and could be gone after a failure. It is also read before the first Write
  // below, or that write would count.
  out->wroteBeforeFirstWrite = tap && !tap->writes->empty();
  out->conn = std::move(*h);
  if (!send.empty()) {
    auto w = co_await out->conn->Write(std::as_bytes(std::span(send)));
    if (!w) {
      out->error = "write: " + w.error().message();
      co_return;
    }
  }
  auto r = co_await readExactly(*out->conn, out->got, expect);
  if (!r) out->error = r.error().message();
}

// Replies only after the client's bytes have arrived. In a resumed session this shows that the
// early data is readable before the server has sent its answer.
Task<void> serverSide(ServerInstancePtr si, NetConnPtr conn, size_t expect, std::vector<uint8_t> reply, Side* out) {
  auto h = co_await si->Handshake(std::move(conn));
  if (!h) {
    out->error = h.error().message();
    co_return;
  }
  out->conn = std::move(*h);
  auto r = co_await readExactly(*out->conn, out->got, expect);
  if (!r) {
    out->error = r.error().message();
    co_return;
  }
  auto w = co_await out->conn->Write(std::as_bytes(std::span(reply)));
  if (!w) out->error = "write: " + w.error().message();
}

Task<void> both(Task<void> a, Task<void> b) {
  using namespace asio::experimental::awaitable_operators;
  // Both sides must run together, as each waits for the other's messages. They report failures
  // through their Side and not by exceptions, so a failing side does not cancel its peer; that one
  // ends by a closed connection or its deadline.
  co_await OnStrand(std::move(a) && std::move(b));
}

struct Session {
  Side client, server;
  std::shared_ptr<std::vector<std::vector<uint8_t>>> clientWrites, serverWrites;
};

// Stream offsets at which the client's or the server's outgoing bytes are changed; an unset offset
// leaves that direction alone. flip is the XOR mask.
struct Taps {
  std::optional<size_t> clientFlip, serverFlip;
  uint8_t flip = 0x01;
};

// One connection: up bytes from the client, down bytes back.
Session run(ClientInstancePtr ci, ServerInstancePtr si, size_t up = 70000, size_t down = 90000, Taps taps = {}) {
  auto [c, s] = common::base::testing::tcpPair(DefaultRuntime().io());
  // A refused handshake can leave the other side waiting for an answer, and the deadline turns
  // that wait into an error. It uses the steady clock directly, so tests with a fake wall clock do
  // not disturb it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  (void)c->SetDeadline(deadline);
  (void)s->SetDeadline(deadline);
  auto ct = std::make_unique<Tap>(std::move(c), taps.clientFlip, taps.flip);
  auto st = std::make_unique<Tap>(std::move(s), taps.serverFlip, taps.flip);
  Session out;
  // The lists and the raw pointer are taken before the taps are moved into the coroutines.
  out.clientWrites = ct->writes;
  out.serverWrites = st->writes;
  Tap* ctRaw = ct.get();
  RunSync(DefaultRuntime().executor(),
          both(clientSide(ci, std::move(ct), ctRaw, randomBytes(up, 1), down, &out.client),
               serverSide(si, std::move(st), up, randomBytes(down, 2), &out.server)));
  // The payload is compared only for a side without an error, so tests that expect a refusal can
  // use run() too and judge the error themselves.
  if (out.client.error.empty()) {
    EXPECT_EQ(out.client.got, randomBytes(down, 2));
  }
  if (out.server.error.empty()) {
    EXPECT_EQ(out.server.got, randomBytes(up, 1));
  }
  return out;
}

TEST(Handshake, EveryModeAndKeyChain) {
  for (const char* mode : {"native", "xorpub", "random"}) {
    for (const char* chain : {"x", "m", "xm", "mx"}) {
      SCOPED_TRACE(testing::Message() << mode << " " << chain);
      // With "1rtt" and lifetime "0" no ticket is involved, so each of the twelve combinations
      // does a full key exchange.
      auto ci = client(mode, "1rtt", chain);
      auto si = server(mode, "0", chain);
      ASSERT_TRUE(ci && si);
      auto s = run(ci, si);
      EXPECT_EQ(s.client.error, "");
      EXPECT_EQ(s.server.error, "");
      auto* cc = dynamic_cast<CommonConn*>(s.client.conn.get());
      ASSERT_NE(cc, nullptr);
      // Only "random" mode puts an XorConn below the record connection.
      EXPECT_EQ(cc->Xor() != nullptr, std::string_view(mode) == "random");
      EXPECT_EQ(cc->UnitedKey.size(), 96u);
      // Both ends must reach the same secret, since later record keys are derived from it.
      EXPECT_EQ(dynamic_cast<CommonConn*>(s.server.conn.get())->UnitedKey, cc->UnitedKey);
    }
  }
}

// The client hello of one X25519 relay key, its padding drawn from settings that leave no choice
// (200 bytes, a 5 ms gap, 300 bytes), opened here with the relay AEAD derived from the server's
// private key: IV, share, then four records under nonces 1 to 4. The server's hello, with 100
// bytes of padding, is 1268 bytes in one write and its first 1136 bytes open under the same key
// with the all-ones nonce.
TEST(Handshake, HelloLayout) {
  auto ci = client("native", "1rtt", "x", "100-200-200.100-5-5.100-300-300");
  auto si = server("native", "0", "x", "100-100-100");
  auto s = run(ci, si, 10, 10);
  ASSERT_EQ(s.client.error, "");
  ASSERT_EQ(s.server.error, "");
  const auto& w = *s.clientWrites;
  ASSERT_GE(w.size(), 2u);
  // L is the length of one X25519 share and P the padding total, 200 + 300. The head is 16 bytes
  // of IV, 32 of share, an 18-byte length record and 1232 bytes of sealed keys: 1298.
  const size_t L = 32, P = 500;
  EXPECT_EQ(w[0].size(), 1298 + 200) << "the message and the first chunk";
  EXPECT_EQ(w[1].size(), 300u);
  std::vector<uint8_t> hello(w[0]);
  hello.insert(hello.end(), w[1].begin(), w[1].end());
  // 32 + 1266 + 500 = 1798, which is the 1498 of the first write plus the 300 of the second.
  ASSERT_EQ(hello.size(), L + 1266 + P);

  // The share follows the 16-byte IV. The same IV is the context of the key derivation below.
  auto secret = x25519::SharedSecret(keys().xPriv, std::span(hello).subspan(16, 32));
  ASSERT_TRUE(secret);
  std::array<uint8_t, 32> key;
  common::crypto::Blake3DeriveKey(std::string_view(reinterpret_cast<const char*>(hello.data()), 16), *secret, key);
  // Which cipher the client chose depends on its processor, so both are tried. Each try gets a new
  // Aead, because a failed opening also moves the counter.
  for (bool aes : {true, false}) {
    Aead a0(key, aes);
    std::array<uint8_t, 2> n{};
    if (!a0.Open(n, std::span(hello).subspan(16 + L, 18))) continue;  // the other cipher
    EXPECT_EQ(a0.nonce[11], 1);
    // 1232 is the sealed size: 1184 bytes of ML-KEM-768 key, 32 bytes of X25519 key and a 16-byte
    // tag.
    EXPECT_EQ(size_t(n[0]) << 8 | n[1], 1232u);
    std::vector<uint8_t> pfs(1216);
    // 34 + L is 66, right behind the IV, the share and the 18-byte length record.
    ASSERT_TRUE(a0.Open(pfs, std::span(hello).subspan(34 + L, 1232)));
    EXPECT_TRUE(mlkem::CheckEncapsulationKey(std::span(pfs).first(1184)));
    ASSERT_TRUE(a0.Open(n, std::span(hello).subspan(1266 + L, 18)));
    // The padding is itself a length record of 18 bytes and a sealed block of 482, so the record
    // announces P - 18.
    EXPECT_EQ(size_t(n[0]) << 8 | n[1], P - 18);
    // Filled with 0xaa first, so the zeros checked below must come from the opening. The block
    // opens to 482 - 16 = 466 bytes.
    std::vector<uint8_t> zeros(P - 34, 0xaa);
    ASSERT_TRUE(a0.Open(zeros, std::span(hello).subspan(1284 + L, P - 18)));
    EXPECT_EQ(zeros, std::vector<uint8_t>(P - 34, 0));
    EXPECT_EQ(a0.nonce[11], 4);

    const auto& sw = *s.serverWrites;
    ASSERT_GE(sw.size(), 1u);
    // 1168 is 1136 bytes of sealed public data plus 32 for a sealed 16-byte ticket. The 100
    // padding bytes share the write.
    EXPECT_EQ(sw[0].size(), 1168u + 100);
    Aead again(key, aes);
    std::vector<uint8_t> serverPublic(1120);
    // 1120 is the 1088-byte ML-KEM-768 ciphertext plus a 32-byte X25519 key. The explicit nonce
    // bypasses the counter.
    EXPECT_TRUE(again.Open(serverPublic, std::span(sw[0]).first(1136), {}, &kMaxNonce));
    return;
  }
  FAIL() << "the length record opened under neither cipher";
}

// Without padding settings every hello carries at least 111 padding bytes.
TEST(Handshake, DefaultPaddingIsAtLeast111) {
  auto ci = client("native", "1rtt", "x");
  auto si = server("native", "0", "x");
  // The padding is drawn anew for each hello, so a few runs are checked against the lower bound.
  for (int i = 0; i < 3; ++i) {
    auto s = run(ci, si, 10, 10);
    ASSERT_EQ(s.server.error, "");
    size_t hello = 0;
    // The client's writes before its first record: the hello's chunks.
    for (const auto& w : *s.clientWrites) {
      // A 10-byte message makes a record of 5 + 26 bytes that starts with 23 in native mode. The
      // first such write marks the end of the hello.
      if (w.size() == 5 + 26 && w[0] == 23) break;
      hello += w.size();
    }
    // 1298 is the message without padding for a single X25519 relay key.
    EXPECT_GE(hello, 1298u + 111);
  }
}

TEST(Handshake, TamperedBytesAreRefused) {
  struct Case {
    const char* name;
    std::string chain;
    std::optional<size_t> clientFlip, serverFlip;
    uint8_t flip;
    std::string serverError, clientError;  // a prefix of the failure, "" for any
  };
  const std::string hash = "unexpected hash32: [";
  const std::string auth = "cipher: message authentication failed";
  // In chain "xm" the IV fills bytes 0 to 15, the X25519 share 16 to 47, the chained hash 48 to
  // 79, and the ML-KEM share starts at 80. In chain "x" the length record starts at 48, the sealed
  // keys at 66, and the padding at 1298, its sealed block at 1316. In the server's hello the
  // sealed ticket starts at 1136, so offset 1140 lies inside it.
  const Case cases[] = {
      {"iv", "xm", 3, {}, 0x01, hash, ""},
      {"first share", "xm", 16 + 5, {}, 0x01, hash, ""},
      {"chained hash", "xm", 16 + 32 + 7, {}, 0x10, hash, ""},
      {"last share", "xm", 16 + 64 + 500, {}, 0x01, auth, ""},
      {"high bit", "x", 16 + 31, {}, 0x80, "the highest bit of the last byte of the peer-sent X25519 public key is not 0", ""},
      {"length record", "x", 16 + 32 + 4, {}, 0x01, auth, ""},
      {"forward-secret keys", "x", 16 + 32 + 18 + 600, {}, 0x01, auth, ""},
      {"client padding", "x", 16 + 32 + 1250 + 20, {}, 0x01, auth, ""},
      {"server public data", "x", {}, 100, 0x01, "", auth},
      {"ticket", "x", {}, 1140, 0x01, "", auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ci = client("native", "1rtt", c.chain);
    auto si = server("native", "0", c.chain);
    auto s = run(ci, si, 10, 10, Taps{c.clientFlip, c.serverFlip, c.flip});
    // A changed client hello must be refused by the server, and the client then fails for want of
    // an answer. When the server's hello is changed only the client's error is checked.
    if (c.clientFlip) {
      EXPECT_TRUE(s.server.error.starts_with(c.serverError) && !s.server.error.empty()) << s.server.error;
      EXPECT_NE(s.client.error, "") << "the client gets no answer";
    } else {
      EXPECT_TRUE(s.client.error.starts_with(c.clientError) && !s.client.error.empty()) << s.client.error;
    }
  }
}

TEST(Handshake, ModeMismatchFailsOnTheServer) {
  // Keys and bytes are all correct here; the two modes alone must be enough to make both sides
  // fail.
  auto s = run(client("xorpub", "1rtt", "x"), server("native", "0", "x"), 10, 10);
  EXPECT_NE(s.server.error, "");
  EXPECT_NE(s.client.error, "");
}

// A client without AES instructions seals with ChaCha20-Poly1305: the server's AES-256-GCM
// opening fails, its ChaCha20-Poly1305 opening succeeds, and both keep that cipher.
TEST(Handshake, ChaChaClientMeetsAESServer) {
  auto ci = client("random", "1rtt", "xm");
  // Set after construction, so the test takes the ChaCha20-Poly1305 path even on a processor with
  // AES instructions.
  ci->UseAES = false;
  // The default 70000 and 90000 bytes take at least 9 and 11 records of 8192, so the chosen cipher
  // is used well past the handshake.
  auto s = run(ci, server("random", "0", "xm"));
  ASSERT_EQ(s.server.error, "");
  ASSERT_EQ(s.client.error, "");
  EXPECT_FALSE(dynamic_cast<CommonConn*>(s.server.conn.get())->UseAES);
}

// A hello made here for one X25519 relay key: IV, share, and the length record announcing n,
// then extra.
std::vector<uint8_t> craftedHello(size_t n, std::span<const uint8_t> extra = {}) {
  std::vector<uint8_t> h = randomBytes(16, 5);
  auto priv = *x25519::GeneratePrivateKey();
  auto pub = *x25519::PublicKey(priv);
  // The client's private key with the server's public key gives the same secret that the server
  // computes from its private key and the share in the hello.
  auto s = *x25519::SharedSecret(priv, keys().xPub);
  h.insert(h.end(), pub.begin(), pub.end());
  auto a0 = NewAEAD(std::span(h).first(16), s, true);
  // n is sent as given, whatever really follows, so a test can announce any length.
  std::array<uint8_t, 2> len{uint8_t(n >> 8), uint8_t(n)};
  std::array<uint8_t, 18> sealed;
  EXPECT_TRUE(a0->Seal(sealed, len));
  h.insert(h.end(), sealed.begin(), sealed.end());
  if (!extra.empty()) {
    std::vector<uint8_t> more(extra.size() + 16);
    // Sealed under nonce 2, right after the length record. A 16-byte ticket becomes 32 bytes,
    // which is why the ticket cases pass n = 32.
    EXPECT_TRUE(a0->Seal(more, extra));
    h.insert(h.end(), more.begin(), more.end());
  }
  return h;
}

// Feeds a prepared byte string to a server handshake and collects what it sends back. Bytes are
// appended to written, so a caller that uses it twice has to clear it in between.
Task<void> serveBytes(ServerInstancePtr si, std::vector<uint8_t> in, std::vector<std::byte>* written, std::string* error) {
  auto f = std::make_unique<FuzzConn>(in, 0, DefaultRuntime().executor());
  FuzzConn* raw = f.get();
  // The handshake closes what it owns when it fails: keep the written bytes before that.
  auto keep = std::make_unique<Tap>(std::move(f));
  auto writes = keep->writes;
  auto h = co_await si->Handshake(std::move(keep));
  (void)raw;
  for (const auto& w : *writes) {
    for (auto b : w) written->push_back(std::byte(b));
  }
  *error = h ? "" : h.error().message();
}

TEST(Handshake, CraftedHellos) {
  struct Case {
    const char* name;
    std::string life;
    std::vector<uint8_t> hello;
    std::string error;
    bool noise;
  };
  const auto ticket = randomBytes(16, 9);
  // 1000 is neither the 32 of a ticket hello nor the 1232 of a full one. The second and third
  // cases send the same ticket, so only the server's lifetime setting decides between a plain
  // refusal and an answer of noise.
  const Case cases[] = {
      {"too short", "0", craftedHello(1000), "too short length", false},
      {"0-RTT without tickets", "0", craftedHello(32, ticket), "0-RTT is not allowed", false},
      {"unknown ticket", "600s", craftedHello(32, ticket), "expired ticket", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto si = server("native", c.life, "x");
    std::vector<std::byte> written;
    std::string error;
    RunSync(DefaultRuntime().executor(), serveBytes(si, c.hello, &written, &error));
    EXPECT_EQ(error, c.error);
    if (c.noise) {
      EXPECT_GE(written.size(), 1279u);
      EXPECT_LE(written.size(), 2278u);
      std::array<uint8_t, 5> h;
      std::memcpy(h.data(), written.data(), 5);
      // If the noise began with a valid record header, the client could take it for a record
      // instead of learning that a new handshake is needed.
      EXPECT_FALSE(DecodeHeader(h)) << "the noise never starts like a record";
    } else {
      EXPECT_TRUE(written.empty());
    }
    // Ends the server's cleanup task; the last test here waits until none is left running.
    si->Close();
  }
}

TEST(Tickets, LifetimeIsDrawnFromTheServerText) {
  struct Case {
    std::string life;
    int lo, hi, step;
  };
  // "600s" gives 300, 306 and so on up to 594, fifty values, and "300-600" leaves out 600. The
  // field has two bytes, so 70000 is stored as 70000 - 65536 = 4464.
  for (const auto& c : {Case{"600s", 300, 594, 6}, Case{"300-600", 300, 599, 1}, Case{"70000-70000", 70000 & 0xffff, 70000 & 0xffff, 1},
                        Case{"0", 0, 0, 1}}) {
    SCOPED_TRACE(c.life);
    auto si = server("native", c.life, "x");
    std::set<int> seen;
    // With at most 300 possible values, 3000 draws make it very unlikely that either end is
    // missed.
    for (int i = 0; i < 3000; ++i) {
      auto t = si->IssueTicket(PfsKey{});
      // The first two bytes of a ticket hold its lifetime in seconds, high byte first.
      const int life = t[0] << 8 | t[1];
      ASSERT_GE(life, c.lo);
      ASSERT_LE(life, c.hi);
      ASSERT_EQ((life - c.lo) % c.step, 0);
      seen.insert(life);
    }
    EXPECT_TRUE(seen.contains(c.lo) && seen.contains(c.hi)) << "both ends are drawn";
    std::shared_lock l(si->RWLock);
    // With a lifetime of 0 nothing is stored. Otherwise 3000 entries also mean that no two tickets
    // were equal.
    EXPECT_EQ(si->Sessions.size(), c.life == "0" ? 0u : 3000u);
    l.unlock();
    si->Close();
  }
}

// After one full handshake a "0rtt" client resumes: its handshake sends nothing, the hello leaves
// with the first data, and the server reads that data before it answers. Every resumption has
// its own relay share, so two of them with the same ticket are both accepted.
TEST(Tickets, ZeroRTTResumes) {
  for (const char* mode : {"native", "xorpub", "random"}) {
    SCOPED_TRACE(mode);
    auto ci = client(mode, "0rtt", "xm");
    auto si = server(mode, "600s", "xm");
    // The first run is a full handshake that leaves a ticket in ci, and the later runs depend on
    // it. Both instances must therefore be kept across the loop.
    auto first = run(ci, si);
    ASSERT_EQ(first.server.error, "");
    EXPECT_TRUE(first.client.wroteBeforeFirstWrite) << "a full handshake sends its hello at once";
    EXPECT_GT(ci->Expire, ProcessClock().Wall());
    for (int i = 0; i < 2; ++i) {
      auto again = run(ci, si);
      EXPECT_EQ(again.client.error, "");
      EXPECT_EQ(again.server.error, "");
      EXPECT_FALSE(again.client.wroteBeforeFirstWrite) << "0-RTT sends nothing before the first write";
      ASSERT_FALSE(again.clientWrites->empty());
      // 16 bytes of IV, the relay shares and 66 further bytes make the hello. The extra 5 is a
      // record header, so a first write of this size must reach into the record.
      EXPECT_GE((*again.clientWrites)[0].size(), 16 + ci->RelaysLength + 66 + 5) << "hello and first record in one write";
    }
    si->Close();
  }
}

// The connection has no input to offer, so only a 0-RTT handshake can succeed on it. If the client
// held no usable ticket, the handshake would fail and wire would stay empty, which the caller
// checks.
Task<void> captureZeroRTT(ClientInstancePtr ci, std::vector<uint8_t>* wire) {
  auto rec = std::make_unique<Tap>(std::make_unique<FuzzConn>(std::span<const uint8_t>(), 0, DefaultRuntime().executor()));
  auto writes = rec->writes;
  auto h = co_await ci->Handshake(std::move(rec));
  if (!h) co_return;
  const std::string data = "first data";
  (void)co_await (*h)->Write(std::as_bytes(std::span(data)));
  for (const auto& w : *writes) wire->insert(wire->end(), w.begin(), w.end());
}

TEST(Tickets, ReplayedHelloIsRefused) {
  auto ci = client("native", "0rtt", "x");
  auto si = server("native", "600s", "x");
  // A full handshake comes first to give the client its ticket.
  ASSERT_EQ(run(ci, si).server.error, "");
  std::vector<uint8_t> wire;
  RunSync(DefaultRuntime().executor(), captureZeroRTT(ci, &wire));
  ASSERT_GT(wire.size(), 16 + 32 + 66u);
  std::vector<std::byte> written;
  std::string error;
  // Both deliveries go to the same server, since it is the one that must remember having seen the
  // hello.
  RunSync(DefaultRuntime().executor(), serveBytes(si, wire, &written, &error));
  EXPECT_EQ(error, "") << "the first time is accepted";
  // Removes anything sent for the accepted hello, so the check below sees only the reply to the
  // replay.
  written.clear();
  RunSync(DefaultRuntime().executor(), serveBytes(si, wire, &written, &error));
  EXPECT_EQ(error, "replay detected");
  EXPECT_TRUE(written.empty()) << "a replay gets nothing back";
  si->Close();
}

// A ticket of another server is answered with noise: the client's first read fails with "new
// handshake needed", its ticket is dropped, and its next connection does a full handshake.
TEST(Tickets, UnknownTicketFallsBackToAFullHandshake) {
  auto ci = client("random", "0rtt", "x");
  auto a = server("random", "600s", "x");
  auto b = server("random", "600s", "x");
  // The client gets its ticket from a, and b has the same keys but does not know that ticket. Only
  // the ticket can therefore cause the refusal.
  ASSERT_EQ(run(ci, a).server.error, "");
  auto refused = run(ci, b);
  EXPECT_EQ(refused.server.error, "expired ticket");
  EXPECT_EQ(refused.client.error, "new handshake needed");
  // An expiry that is not in the future keeps the client from offering the ticket again.
  EXPECT_LE(ci->Expire, ProcessClock().Wall());
  auto full = run(ci, b);
  EXPECT_EQ(full.server.error, "");
  EXPECT_EQ(full.client.error, "");
  EXPECT_TRUE(full.client.wroteBeforeFirstWrite);
  a->Close();
  b->Close();
}

TEST(Tickets, ExpiryAndServersWithoutTickets) {
  auto clock = std::make_shared<FakeClock>(ProcessClock().Wall());
  // From here on the lifetimes are measured on the fake clock, so 595 seconds pass at once.
  ScopedClock scoped(clock);
  auto ci = client("native", "0rtt", "x");
  auto si = server("native", "600s", "x");
  ASSERT_EQ(run(ci, si).server.error, "");
  // Shows that the ticket works before the clock moves, so the full handshake afterwards is due to
  // expiry alone.
  EXPECT_FALSE(run(ci, si).client.wroteBeforeFirstWrite) << "resumed";
  clock->Advance(std::chrono::seconds(595));  // past every lifetime of 600s (at most 594)
  auto late = run(ci, si);
  EXPECT_EQ(late.server.error, "");
  EXPECT_TRUE(late.client.wroteBeforeFirstWrite) << "an expired ticket is not used";
  si->Close();

  auto fresh = client("native", "0rtt", "x");
  auto off = server("native", "0", "x");
  ASSERT_EQ(run(fresh, off).server.error, "");
  // The default value means that no expiry was ever set, so the next connection does a full
  // handshake again.
  EXPECT_EQ(fresh->Expire, WallTime{}) << "a lifetime of 0 is not cached";
  EXPECT_TRUE(run(fresh, off).client.wroteBeforeFirstWrite);
}

TEST(Tickets, SweepDropsTicketsOfTheirMinute) {
  // 1,800,000,000 is a multiple of 60, so t0 lies exactly on a minute and the arithmetic below has
  // no remainder.
  auto clock = std::make_shared<FakeClock>(WallTime(std::chrono::seconds(1'800'000'000)));
  ScopedClock scoped(clock);
  auto si = server("native", "600s", "x");
  const int64_t t0 = clock->UnixSeconds();
  auto early = si->IssueTicket(PfsKey{});
  clock->Advance(std::chrono::seconds(120));
  auto later = si->IssueTicket(PfsKey{});
  // One minute after the first ticket nothing is due; true only says that the server is still
  // open.
  EXPECT_TRUE(si->Sweep(t0 + 60));
  {
    std::shared_lock l(si->RWLock);
    EXPECT_EQ(si->Sessions.size(), 2u);
  }
  // (t0 + 600) / 60 + 2 minutes is t0 + 720 seconds. It uses the 600 of the server text, not the
  // lifetime drawn into the ticket, so the random draw does not matter. The second ticket, issued
  // 120 seconds later, is due at t0 + 840.
  const int64_t due = ((t0 + 600) / 60 + 2) * 60;
  EXPECT_TRUE(si->Sweep(due));
  {
    std::shared_lock l(si->RWLock);
    EXPECT_FALSE(si->Sessions.contains(early));
    EXPECT_TRUE(si->Sessions.contains(later));
    // Tickets and Sessions must lose the same entries, so both are checked.
    EXPECT_EQ(si->Tickets, std::vector<Ticket>{later});
  }
  si->Close();
  // due + 120 is the minute of the second ticket, so an open server would drop it now. After
  // Close, Sweep returns false and removes nothing.
  EXPECT_FALSE(si->Sweep(due + 120)) << "closed";
  std::shared_lock l(si->RWLock);
  EXPECT_TRUE(si->Sessions.contains(later)) << "Close keeps the store";
}

bool waitFor(size_t n) {
  return common::base::testing::Eventually([n] { return ServerInstance::RunningCleanups() == n; },
                                           std::chrono::seconds(2));
}

TEST(Tickets, CloseEndsTheCleanupTask) {
  // Every test here closes its servers with tickets; their tasks end on their own thread.
  ASSERT_TRUE(waitFor(0));
  const size_t base = 0;
  auto off = server("native", "0", "x");
  auto on = server("native", "600s", "x");
  // Both servers exist at this point, so a count of exactly one shows that the server with
  // lifetime 0 started no task.
  EXPECT_TRUE(waitFor(base + 1)) << "only a server with tickets cleans up";
  on->Close();
  EXPECT_TRUE(waitFor(base));
}

}  // namespace
}  // namespace lunvo::transport::vless::encryption

/*
 * Checks the AEAD framing from the bottom up: subkey derivation, nonce counting and cipher
 * construction first, then streams over real TCP pairs, single datagrams, the ChaCha construction
 * with a chosen round count, and the memory idle streams hold. Fixed vectors made elsewhere pin
 * the wire format, while round trips and size sums cover chunking and buffering. The stream tests
 * run each write to its end before the other side reads, so the data has to fit into the socket
 * buffers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "common/base/testing/testing.h"
#include "testing/sanitized.h"
#include "common/utils/hex.h"
#include "transport/shadowsocks/shadowaead/chacha_poly.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/shadowsocks/shadowaead/packet.h"

namespace lunvo::transport::shadowsocks::shadowaead {
namespace {

using common::base::testing::bytes;
using common::base::testing::tcpPair;
using common::base::testing::text;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// Takes the digits in pairs; a single digit left at the end is dropped.
std::vector<uint8_t> fromHex(std::string_view h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return v;
}
// Gives n consecutive byte values, wrapping after 255: seq(200, 16) runs from 200 to 215. Keys and
// salts built this way are easy to reproduce in another tool.
std::vector<uint8_t> seq(int from, int n) {
  std::vector<uint8_t> v;
  for (int i = 0; i < n; ++i) v.push_back(uint8_t(from + i));
  return v;
}
std::string hexOf(std::span<const uint8_t> b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x}", x);
  return s;
}

// Vectors made with python3-cryptography (HKDF with SHA-1, info "ss-subkey").
TEST(SubkeyTest, MatchesIndependentHkdf) {
  struct Case {
    std::vector<uint8_t> key, salt;
    std::string want;
  };
  for (const auto& c : {Case{seq(0, 32), seq(100, 32), "c4fcb37389adf73185507458e7c59d6ca2563b203873ef972bbf564228271643"},
                        Case{seq(0, 16), seq(200, 16), "0df83612f50df648f5a70070370a0445"}}) {
    auto sub = DeriveSubkey(c.key, c.salt);
    ASSERT_TRUE(sub);
    EXPECT_EQ(hexOf(*sub), c.want);
  }
}

TEST(NonceTest, IncrementCarriesLittleEndian) {
  struct Case {
    std::vector<uint8_t> in, out;
  };
  // The first byte is the lowest: {255, 255, 7} carries twice and becomes {0, 0, 8}. The last case
  // shows that a counter full of 255 wraps to zero without an error.
  for (const auto& c : {Case{{0, 0, 0}, {1, 0, 0}}, Case{{255, 0, 0}, {0, 1, 0}}, Case{{255, 255, 7}, {0, 0, 8}},
                        Case{{255, 255, 255}, {0, 0, 0}}}) {
    // Increment works in place and the case is const, so it gets a copy.
    auto v = c.in;
    Increment(v);
    EXPECT_EQ(v, c.out);
  }
}

TEST(ConstructorTest, KeySizesAndSaltSizes) {
  struct Case {
    std::string name;
    // The constructors share one signature, so a plain function pointer lets a single table drive
    // them all.
    Result<CipherPtr> (*make)(std::span<const uint8_t>);
    size_t key;
    std::string error;  // empty: built
    size_t salt = 0;
  };
  for (const auto& c : {Case{"gcm16", &AESGCM, 16, "", 16}, Case{"gcm24", &AESGCM, 24, "", 24},
                        Case{"gcm32", &AESGCM, 32, "", 32}, Case{"ccm16", &AESCCM, 16, "", 16},
                        Case{"gcm20", &AESGCM, 20, "crypto/aes: invalid key size 20"},
                        Case{"chacha32", &Chacha20Poly1305, 32, "", 32},
                        Case{"chacha16", &Chacha20Poly1305, 16, "key size error: need 32 bytes"},
                        Case{"xchacha16", &XChacha20Poly1305, 16, "key size error: need 32 bytes"}}) {
    SCOPED_TRACE(c.name);
    auto r = c.make(seq(1, int(c.key)));
    // A case with an error text must fail with exactly that text; its salt field stays 0 and is
    // not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->SaltSize(), c.salt);
    EXPECT_EQ((*r)->KeySize(), c.key);
  }
}

// A pair: our writer on one end, the raw bytes (or our reader) on the other.
struct Pair {
  NetConnPtr client;
  NetConnPtr server;
};
Pair pair() {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  return {std::move(a), std::move(b)};
}

// One Read of a stream may give fewer bytes than asked for, so this loops until n have come. Bytes
// after those n stay unread in the connection.
std::vector<std::byte> readExactly(NetConn& c, size_t n) {
  std::vector<std::byte> v(n);
  size_t got = 0;
  while (got < n) {
    auto r = RunSync(ex(), c.Read(std::span(v).subspan(got)));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one. The break below then ends the loop, and the missing bytes stay zero.
    EXPECT_TRUE(r && *r > 0);
    if (!r || *r == 0) break;
    got += *r;
  }
  return v;
}

TEST(ConnTest, ChunkBoundaries) {
  auto cipher = *AESGCM(seq(0, 16));
  struct Case {
    size_t write;
    size_t wire;  // bytes after the salt
  };
  // 16383 is one chunk; 16384 is two (16383 + 1); each chunk costs 2 + 16 + L + 16.
  for (const auto& c : {Case{1, 2 + 16 + 1 + 16}, Case{16383, 2 + 16 + 16383 + 16},
                        Case{16384, (2 + 16 + 16383 + 16) + (2 + 16 + 1 + 16)}, Case{0, 0}}) {
    SCOPED_TRACE(c.write);
    auto p = pair();
    Conn w(std::move(p.client), cipher);
    std::vector<std::byte> data(c.write, std::byte{0x5a});
    auto n = RunSync(ex(), w.Write(data));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.write);
    ASSERT_TRUE(RunSync(ex(), w.Write(bytes("!"))));  // a marker chunk ends what we measure
    (void)w.Close();
    std::vector<std::byte> all;
    std::array<std::byte, 65536> buf{};
    // Reads until the closed writer's end of stream, since the total is what gets measured;
    // without the Close above this loop would wait forever.
    for (;;) {
      auto r = RunSync(ex(), p.server->Read(buf));
      if (!r || *r == 0) break;
      all.insert(all.end(), buf.begin(), buf.begin() + long(*r));
    }
    // The salt is 16 bytes and the marker chunk 2 + 16 + 1 + 16 = 35. For the 16384-byte write
    // that makes 16 + 16452 + 35 = 16503; for the empty write it is 51, which shows that it added
    // nothing to the wire.
    EXPECT_EQ(all.size(), 16 + c.wire + (2 + 16 + 1 + 16));
  }
}

TEST(ConnTest, RoundTripThroughOurReaderWithSmallReads) {
  for (auto make : {&AESGCM, &AESCCM, &Chacha20Poly1305, &XChacha20Poly1305}) {
    // The two AES constructors get a 16-byte key here, while both ChaCha ones accept only 32
    // bytes.
    const size_t keyLen = make == &AESGCM || make == &AESCCM ? 16 : 32;
    auto cipher = *make(seq(3, int(keyLen)));
    auto p = pair();
    Conn w(std::move(p.client), cipher);
    Conn r(std::move(p.server), cipher);
    // 40000 bytes take three chunks: 16383 + 16383 + 7234.
    std::vector<std::byte> data(40000);
    // The pattern repeats every 256 bytes, and neither the chunk size nor the 1000-byte read size
    // is a multiple of that, so a lost or repeated piece shifts the pattern and shows in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i * 7);
    ASSERT_TRUE(RunSync(ex(), w.Write(data)));
    std::vector<std::byte> got;
    std::array<std::byte, 1000> small{};  // smaller than a chunk: the rest is kept for later reads
    while (got.size() < data.size()) {
      auto n = RunSync(ex(), r.Read(small));
      ASSERT_TRUE(n) << n.error().message();
      got.insert(got.end(), small.begin(), small.begin() + long(*n));
    }
    EXPECT_TRUE(got == data);
  }
}

TEST(ConnTest, ReadsAnIndependentlyMadeStream) {
  // salt, then the chunks "hello" and "world!" sealed with AES-128-GCM under the subkey of key
  // 00..0f and that salt (python3-cryptography).
  auto wire = fromHex(
      "c8c9cacbcccdcecfd0d1d2d3d4d5d6d7bae3d54626d0d658b23679715dad9be546ebc5ec06edecde58c961d2a51b4c9c8d2d5324e5481a9f"
      "035a7ed2e7122cc6cb798df485a6a3d5de47965a256a2f8cc0d00313b6282dc2783cad378714b4");
  // The stream is 16 (salt) + 18 + 21 + 18 + 22 = 95 bytes long. Cutting at 34 leaves only the
  // salt and the first length; cutting at 76 leaves "hello" whole, the second length, and 3 bytes
  // of the second payload.
  for (size_t cut : {wire.size(), size_t(16 + 18), size_t(16 + 18 + 21 + 18 + 3)}) {
    SCOPED_TRACE(cut);
    auto p = pair();
    Conn r(std::move(p.client), *AESGCM(seq(0, 16)));
    ASSERT_TRUE(RunSync(ex(), p.server->Write(std::as_bytes(std::span(wire).first(cut)))));
    (void)p.server->Close();
    std::array<std::byte, 64> buf{};
    std::string got;
    // Declared outside the loop because the error that ends the loop is what the checks below look
    // at.
    Result<size_t> n;
    while ((n = RunSync(ex(), r.Read(buf)))) got += text(std::span(buf).first(*n));
    if (cut == wire.size()) {
      EXPECT_EQ(got, "helloworld!");
      EXPECT_TRUE(n.error().Is(errors::EOF_())) << n.error().message();  // a clean end between chunks
    } else {
      // Cut after a complete header, or inside a payload: never a clean end.
      EXPECT_TRUE(n.error().Is(errors::UnexpectedEOF())) << n.error().message();
    }
  }
}

TEST(ConnTest, TamperedChunkFailsAuthentication) {
  auto cipher = *Chacha20Poly1305(seq(0, 32));
  auto p = pair();
  Conn w(std::move(p.client), cipher);
  ASSERT_TRUE(RunSync(ex(), w.Write(bytes("payload"))));
  // One chunk on the wire: a 32-byte salt, 18 bytes of sealed length, then the 7 bytes of
  // "payload" with their 16-byte tag.
  auto raw = readExactly(*p.server, 32 + 18 + 7 + 16);
  // Changes one bit in the third payload byte. Salt and length stay intact, so the reader gets as
  // far as the payload before it fails.
  raw[32 + 18 + 2] ^= std::byte{1};
  // The bytes were already taken out of the first pair, so the changed copy is played to a new
  // reader over a second one.
  auto q = pair();
  Conn r(std::move(q.client), cipher);
  ASSERT_TRUE(RunSync(ex(), q.server->Write(raw)));
  std::array<std::byte, 64> buf{};
  auto n = RunSync(ex(), r.Read(buf));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrOpen())) << n.error().message();
}

TEST(ConnTest, ZeroLengthChunkIsReportedAndTheReaderStaysInStep) {
  auto cipher = *AESGCM(seq(0, 16));
  auto salt = seq(50, 16);
  auto aead = *cipher->Encrypter(salt);
  // The stream is put together by hand because Write never produces a zero-length chunk. It starts
  // with the same salt the encrypter was made from, or the reader would derive another subkey.
  std::vector<std::byte> wire(std::as_bytes(std::span(salt)).begin(), std::as_bytes(std::span(salt)).end());
  std::array<uint8_t, 12> nonce{};
  auto seal = [&](std::span<const std::byte> in) {
    std::vector<std::byte> out(in.size() + 16);
    EXPECT_TRUE(aead->Seal(out, nonce, in));
    // Each sealed piece, whether length or payload, uses up one nonce, and the reader counts the
    // same way.
    Increment(nonce);
    wire.insert(wire.end(), out.begin(), out.end());
  };
  const std::byte zero[2] = {}, five[2] = {std::byte{0xC0}, std::byte{5}};  // top bits are ignored
  // Nothing follows a zero length: the next sealed piece is already the next chunk's length.
  seal(zero);
  // C0 05 reads as 0xC005, of which the lower 14 bits are 5, the size of "abcde".
  seal(five);
  seal(bytes("abcde"));
  auto p = pair();
  Conn r(std::move(p.client), cipher);
  ASSERT_TRUE(RunSync(ex(), p.server->Write(wire)));
  std::array<std::byte, 64> buf{};
  auto n = RunSync(ex(), r.Read(buf));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrZeroChunk()));
  // The second read succeeds on the same connection, so a zero-length chunk, unlike a failed
  // authentication, must not end the stream, and its nonce has to be counted.
  n = RunSync(ex(), r.Read(buf));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(text(std::span(buf).first(*n)), "abcde");
}

TEST(PacketTest, PackUnpackBounds) {
  auto gcm = *AESGCM(seq(0, 16));
  std::vector<std::byte> buf(65536);
  // 16 bytes of salt and 16 of tag bring 65504 to exactly 65536, which fills the buffer; one byte
  // more no longer fits.
  EXPECT_TRUE(Pack(buf, std::vector<std::byte>(65504), *gcm));
  auto big = Pack(buf, std::vector<std::byte>(65505), *gcm);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "short buffer");

  auto empty = Pack(buf, {}, *gcm);
  ASSERT_TRUE(empty);
  // An empty payload still costs the salt and the tag, so 32 bytes is the shortest valid datagram,
  // and the 31 bytes tried below are refused for their size alone.
  EXPECT_EQ(empty->size(), 32u);
  std::vector<std::byte> pkt(empty->begin(), empty->end());
  auto plain = Unpack(std::span(pkt).subspan(16), pkt, *gcm);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
  auto shorter = Unpack(std::span(pkt).subspan(16), std::span(pkt).first(31), *gcm);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "short packet");
}

TEST(PacketTest, OpensAnIndependentlyMadeDatagram) {
  // ChaCha20-Poly1305, key 00..1f, salt 64..83, zero nonce: a SOCKS address and "ping".
  auto pkt = fromHex(
      "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283d6bd182a8db23422078dba9e4e7f4561dadd28054432ace4"
      "204291");
  auto c = *Chacha20Poly1305(seq(0, 32));
  auto bytesOf = std::as_writable_bytes(std::span(pkt));
  // Opens the datagram within its own memory: the destination begins right after the 32-byte salt,
  // where the ciphertext lies.
  auto plain = Unpack(bytesOf.subspan(32), bytesOf, *c);
  ASSERT_TRUE(plain) << plain.error().message();
  // The datagram has 59 bytes, so 59 - 32 - 16 = 11 are plaintext: 7 of address and the 4 of
  // "ping".
  EXPECT_EQ(text(plain->subspan(7)), "ping");
  pkt.back() ^= 1;
  EXPECT_FALSE(Unpack(bytesOf.subspan(32), bytesOf, *c));
}

}  // namespace
}  // namespace lunvo::transport::shadowsocks::shadowaead

namespace lunvo::transport::shadowsocks::shadowaead {
namespace {

// With 20 rounds our construction must be RFC 8439's ChaCha20-Poly1305, which OpenSSL provides:
// the reduced-round method shares every line but the round count.
TEST(ChachaPolyTest, TwentyRoundsMatchTheLibrary) {
  const auto key = seq(9, 32);
  auto ours = NewChachaPoly(20, key);
  auto lib = *NewAead(Construction::Chacha20Poly1305, key);
  std::array<uint8_t, 12> nonce{};
  // The lengths surround the 16-byte block of Poly1305, where padding changes, and include nothing
  // at all, exactly one 64-byte ChaCha block, and a run of many blocks.
  for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(64), size_t(1000)}) {
    SCOPED_TRACE(len);
    std::vector<std::byte> plain(len);
    for (size_t i = 0; i < len; ++i) plain[i] = std::byte(i * 31 + 7);
    std::vector<std::byte> a(len + 16), b(len + 16);
    ASSERT_TRUE(ours->Seal(a, nonce, plain));
    ASSERT_TRUE(lib->Seal(b, nonce, plain));
    EXPECT_EQ(a, b);
    std::vector<std::byte> back(len);
    // Opens the library's output and not our own, so a mistake shared by our Seal and Open cannot
    // cancel itself out.
    ASSERT_TRUE(ours->Open(back, nonce, b));
    EXPECT_EQ(back, plain);
    Increment(nonce);
  }
}

// The ChaCha8 keystream itself. The all-zero case is the published ChaCha8 test vector (256-bit
// zero key, zero IV); the others come from an independent implementation whose 20-round output
// matches RFC 8439's block-function vector, so a wrong round count, counter or nonce placement
// shows here.
TEST(ChachaPolyTest, EightRoundKeystreamMatchesVectors) {
  struct Vec {
    std::string name;
    std::vector<uint8_t> key, nonce;
    uint32_t counter;
    std::string stream;
  };
  const auto rfcNonce = fromHex("000000090000004a00000000");
  for (const auto& v : std::vector<Vec>{
           {"zero key and IV", std::vector<uint8_t>(32), std::vector<uint8_t>(12), 0,
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"},
           {"counter 1", seq(0, 32), rfcNonce, 1,
            "eead9dfbbc60443e9d6811bab8e60a3ac6001e0dfb985f65efcb0ea42454411c"
            "64747ef73d4766e0c20e19208e5cb11777d487263152e65dc5ff947fcab23b2b"
            "44c429b0a1af2f89d77f155f2bd60db1b04f98160aa828a2aed9c4624db388bf"
            "1429b11c64489f3e3a8720bd577592511a1bed4f9b196e58cfcbc1899fe5c929"},
       }) {
    SCOPED_TRACE(v.name);
    // The data starts as zeros, so XOR leaves the bare keystream in it. The second vector is 128
    // bytes, two blocks, and so also shows that the counter advances from one block to the next.
    std::vector<std::byte> data(v.stream.size() / 2);
    ChachaXor(8, std::span<const uint8_t, 32>(v.key.data(), 32), std::span<const uint8_t, 12>(v.nonce.data(), 12), v.counter, data);
    std::vector<uint8_t> got(data.size());
    std::memcpy(got.data(), data.data(), data.size());
    EXPECT_EQ(hexOf(got), v.stream);
  }
}

TEST(ChachaPolyTest, EightRoundsRoundTripAndDifferFromTwenty) {
  auto c = *Chacha8Poly1305(seq(1, 32));
  auto salt = seq(5, 32);
  auto enc = *c->Encrypter(salt);
  auto dec = *c->Decrypter(salt);
  std::array<uint8_t, 12> nonce{};
  std::vector<std::byte> sealed(5 + 16), back(5);
  ASSERT_TRUE(enc->Seal(sealed, nonce, bytes("hello")));
  ASSERT_TRUE(dec->Open(back, nonce, sealed));
  EXPECT_EQ(text(back), "hello");
  // Key, salt, nonce and text are the same as above, which leaves the round count as the reason
  // for a different result.
  auto twenty = *Chacha20Poly1305(seq(1, 32));
  std::vector<std::byte> other(5 + 16);
  ASSERT_TRUE((*twenty->Encrypter(salt))->Seal(other, nonce, bytes("hello")));
  EXPECT_NE(sealed, other);
  // Must come after the comparison above: changed earlier, the two outputs would differ for this
  // reason alone.
  sealed[0] ^= std::byte{1};
  EXPECT_FALSE(dec->Open(back, nonce, sealed));
}

}  // namespace
}  // namespace lunvo::transport::shadowsocks::shadowaead

namespace lunvo::transport::shadowsocks::shadowaead {
namespace {

// The second number in statm is the resident size in pages; with 4096-byte pages each counts as 4
// KiB.
long residentKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Streams that exchanged a short message each and went quiet hold small buffers: a server with
// thousands of idle clients must not keep a bulk-sized buffer per direction for each.
TEST(ConnTest, QuietStreamsHoldSmallBuffers) {
#ifdef LUNVO_TESTING_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory and redzones count in the resident figure";
#endif
  auto c = AESGCM(std::vector<uint8_t>(32, 9));
  ASSERT_TRUE(c);
  // Many streams make the process's own memory noise small in the average: the limit below allows
  // 300 * 32 = 9600 KiB in total.
  constexpr int kStreams = 300;
  std::vector<std::pair<NetConnPtr, NetConnPtr>> keep;
  const std::vector<std::byte> hello(100, std::byte(1));
  // Taken before the first stream exists, so the difference at the end covers sockets and buffers
  // alike.
  const long before = residentKiB();
  for (int i = 0; i < kStreams; ++i) {
    auto [a, b] = tcpPair(DefaultRuntime().io());
    NetConnPtr w = std::make_unique<Conn>(std::move(a), *c);
    NetConnPtr r = std::make_unique<Conn>(std::move(b), *c);
    ASSERT_TRUE(RunSync(ex(), w->Write(hello)));
    ASSERT_EQ(readExactly(*r, hello.size()), hello);
    // The answer makes each end both write and read, so all the buffers of both ends have been
    // used before the measurement.
    ASSERT_TRUE(RunSync(ex(), r->Write(hello)));
    ASSERT_EQ(readExactly(*w, hello.size()), hello);
    // Keeps both ends alive until memory is measured; destroyed at the end of each round, they
    // would give their buffers back and the test would measure nothing.
    keep.emplace_back(std::move(w), std::move(r));
  }
  const double perStream = double(residentKiB() - before) / kStreams;
  // Two ends of a stream each with both directions' buffers: bulk-sized ones were 128 KiB.
  EXPECT_LT(perStream, 32.0);
}

}  // namespace
}  // namespace lunvo::transport::shadowsocks::shadowaead

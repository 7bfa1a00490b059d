/*
 * Checks the stream ciphers directly, then through Conn over a TCP pair, then as datagrams.
 * Expected values come from round trips, sizes and error texts, not from fixed ciphertexts, so
 * these tests show that the two directions agree with each other.
 */
#include "transport/shadowsocks/shadowstream/stream.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::transport::shadowsocks::shadowstream {
namespace {

using common::base::testing::bytes;
using common::base::testing::tcpPair;
using common::base::testing::text;

// The size is free so that the same helper also builds keys the factories must refuse.
std::vector<uint8_t> key(size_t n) { return std::vector<uint8_t>(n, 0x42); }

TEST(StreamCipherTest, IVSizesAndKeyChecks) {
  struct Case {
    std::string name;
    Result<CipherPtr> (*make)(std::span<const uint8_t>);
    size_t key;
    size_t iv;  // 0: construction fails
    std::string error;
  };
  for (const auto& c : {Case{"chacha20", &ChaCha20, 32, 8, ""}, Case{"ietf", &Chacha20IETF, 32, 12, ""},
                        Case{"xchacha", &Xchacha20, 32, 24, ""}, Case{"ctr", &AESCTR, 24, 16, ""},
                        Case{"cfb", &AESCFB, 16, 16, ""}, Case{"rc4", &RC4MD5, 16, 16, ""},
                        Case{"chacha16", &ChaCha20, 16, 0, "key size error: need 32 bytes"},
                        Case{"ctr20", &AESCTR, 20, 0, "crypto/aes: invalid key size 20"}}) {
    SCOPED_TRACE(c.name);
    // The key vector is a temporary that ends with this statement; the cipher stays usable because
    // it copied the bytes.
    auto r = c.make(key(c.key));
    if (c.iv == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->IVSize(), c.iv);
  }
}

// Enciphering the ciphertext again undoes just the first block, whose keystream depends on the IV
// alone. From byte 17 on the feedback is the wrong text, so the 31-byte message must be longer
// than 16 bytes for the last check to hold.
TEST(StreamCipherTest, CfbDeciphersWithItsOwnStream) {
  auto c = *AESCFB(key(16));
  std::vector<uint8_t> iv(16, 1);
  std::string plain = "a message longer than one block";
  std::vector<std::byte> ct(plain.size()), back(plain.size()), twice(plain.size());
  (*c->Encrypter(iv))->XOR(ct, bytes(plain));
  (*c->Decrypter(iv))->XOR(back, ct);
  EXPECT_EQ(text(back), plain);
  (*c->Encrypter(iv))->XOR(twice, ct);
  EXPECT_NE(text(twice), plain);
}

TEST(StreamCipherTest, Rc4KeysDependOnTheIV) {
  auto c = *RC4MD5(key(16));
  std::vector<std::byte> a(16), b(16);
  // XOR with zeros leaves the bare keystream, so comparing a and b compares the keystreams.
  const std::vector<std::byte> zeros(16);
  (*c->Encrypter(std::vector<uint8_t>(16, 1)))->XOR(a, zeros);
  (*c->Encrypter(std::vector<uint8_t>(16, 2)))->XOR(b, zeros);
  EXPECT_NE(a, b);
}

// A read that times out moves no byte, also inside the peer's IV: the next read deciphers the
// stream from where it stopped.
TEST(StreamConnTest, AReadThatTimesOutInsideTheIVLeavesTheStreamAsItWas) {
  using namespace std::chrono_literals;
  auto ex = DefaultRuntime().executor();
  auto c = *Chacha20IETF(key(32));
  auto [a, b] = tcpPair(DefaultRuntime().io());
  Conn w(std::move(a), c);
  ASSERT_TRUE(RunSync(ex, w.Write(bytes("hello world"))));
  // The wire bytes are captured once, a 12-byte IV and 11 of ciphertext, and replayed to a fresh
  // reader for each cut.
  std::array<std::byte, 12 + 11> raw{};
  size_t got = 0;
  while (got < raw.size()) {
    auto n = RunSync(ex, b->Read(std::span(raw).subspan(got)));
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  // The cuts stop the reader before the IV, inside it, and right after it. At 12 the IV is
  // complete and the decrypter exists when the read times out, so the next call must go on with
  // the payload and not look for an IV again.
  for (const size_t cut : {size_t(0), size_t(5), size_t(12)}) {
    SCOPED_TRACE(cut);
    auto [x, y] = tcpPair(DefaultRuntime().io());
    Conn r(std::move(x), c);
    if (cut > 0) {
      ASSERT_TRUE(RunSync(ex, y->Write(std::span(raw).first(cut))));
    }
    std::array<std::byte, 64> buf{};
    ASSERT_TRUE(r.SetReadDeadline(std::chrono::steady_clock::now() + 100ms));
    auto n = RunSync(ex, r.Read(buf));
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(errors::DeadlineExceeded())) << n.error().message();
    // The old deadline has passed, so it is moved ahead before reading again.
    ASSERT_TRUE(r.SetReadDeadline(std::chrono::steady_clock::now() + 3s));
    ASSERT_TRUE(RunSync(ex, y->Write(std::span(raw).subspan(cut))));
    std::string out;
    // TCP may hand over the 11 bytes in pieces, and each must continue the keystream where the
    // last one ended.
    while (out.size() < 11) {
      auto m = RunSync(ex, r.Read(buf));
      ASSERT_TRUE(m && *m > 0) << (m ? "end" : m.error().message());
      out += text(std::span(buf).first(*m));
    }
    EXPECT_EQ(out, "hello world");
  }
}

TEST(StreamConnTest, FirstWriteSendsTheObtainedIV) {
  auto c = *Chacha20IETF(key(32));
  auto [a, b] = tcpPair(DefaultRuntime().io());
  Conn w(std::move(a), c);
  auto iv1 = w.ObtainWriteIV();
  auto iv2 = w.ObtainWriteIV();
  ASSERT_TRUE(iv1 && iv2);
  EXPECT_EQ(*iv1, *iv2);
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), w.Write(bytes("x"))));
  // 12 bytes of IV and the one enciphered byte.
  std::array<std::byte, 13> raw{};
  size_t got = 0;
  while (got < raw.size()) {
    auto n = RunSync(DefaultRuntime().executor(), b->Read(std::span(raw).subspan(got)));
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  EXPECT_TRUE(std::equal(iv1->begin(), iv1->end(), reinterpret_cast<const uint8_t*>(raw.data())));
}

TEST(StreamPacketTest, PackAndUnpackBounds) {
  auto c = *AESCTR(key(16));
  std::vector<std::byte> buf(64);
  auto pkt = Pack(buf, bytes("hello"), *c);
  ASSERT_TRUE(pkt);
  std::vector<std::byte> p(pkt->begin(), pkt->end());
  auto plain = UnpackInplace(p, *c);
  ASSERT_TRUE(plain);
  EXPECT_EQ(text(*plain), "hello");
  // 16 bytes are an IV with nothing after it, which is valid; the 15 below cannot hold the IV.
  std::vector<std::byte> justIV(16);
  auto empty = UnpackInplace(justIV, *c);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::vector<std::byte> shortPkt(15);
  auto bad = UnpackInplace(shortPkt, *c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "short packet");
  // One byte less than the 21 that a 16-byte IV and "hello" take.
  std::vector<std::byte> small(20);
  auto sb = Pack(small, bytes("hello"), *c);
  ASSERT_FALSE(sb);
  EXPECT_EQ(sb.error().message(), "short buffer");
}

}  // namespace
}  // namespace lunvo::transport::shadowsocks::shadowstream

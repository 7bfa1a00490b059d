#include "common/crypto/blake3.h"

#include <gtest/gtest.h>

#include "common/crypto/test_vectors.h"

namespace lunvo::common::crypto {
namespace {

using testing::Bytes;

Bytes input(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i % 251);
  return b;
}

// Feeds the input in pieces of the given size, so buffering across blocks and chunks is
// exercised as well as the one-piece path.
Bytes run(Blake3 h, const Bytes& in, size_t piece, size_t outLen) {
  for (size_t off = 0; off < in.size(); off += piece) h.Update(std::span(in).subspan(off, std::min(piece, in.size() - off)));
  Bytes out(outLen);
  h.Finalize(out);
  return out;
}

// The published vectors: every input length, the three modes, the full extended output and its
// 32-byte prefix (the default output), fed whole and in odd-sized pieces.
TEST(Blake3, PublishedVectors) {
  const auto v = testing::LoadVectors("blake3.json");
  ASSERT_TRUE(v.contains("cases"));
  const std::string keyText = v["key"];
  ASSERT_EQ(keyText.size(), 32u);
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), keyText.data(), 32);
  const std::string context = v["context_string"];
  ASSERT_EQ(v["cases"].size(), 35u);
  for (const auto& c : v["cases"]) {
    const size_t n = c["input_len"];
    SCOPED_TRACE(n);
    const Bytes in = input(n);
    const Bytes hash = testing::Hex(c["hash"]), keyed = testing::Hex(c["keyed_hash"]), derived = testing::Hex(c["derive_key"]);
    ASSERT_EQ(hash.size(), 131u);
    for (size_t piece : {size_t(1) << 20, size_t(1), size_t(63), size_t(1025)}) {
      if (piece == 1 && n > 4097) continue;  // byte-at-a-time on the big inputs adds nothing
      SCOPED_TRACE(piece);
      EXPECT_EQ(run(Blake3(), in, piece, 131), hash);
      EXPECT_EQ(run(Blake3{std::span<const uint8_t, 32>(key)}, in, piece, 131), keyed);
      EXPECT_EQ(run(Blake3::DeriveKey(context), in, piece, 131), derived);
    }
    const auto h32 = Blake3Hash(in);
    EXPECT_EQ(Bytes(h32.begin(), h32.end()), Bytes(hash.begin(), hash.begin() + 32));
    const auto k32 = Blake3KeyedHash(std::span<const uint8_t, 32>(key), in);
    EXPECT_EQ(Bytes(k32.begin(), k32.end()), Bytes(keyed.begin(), keyed.begin() + 32));
    Bytes d32(32);
    Blake3DeriveKey(context, in, d32);
    EXPECT_EQ(d32, Bytes(derived.begin(), derived.begin() + 32));
  }
}

// Finalize leaves the hasher as it was: more input can follow and a second output agrees.
TEST(Blake3, FinalizeKeepsState) {
  const Bytes in = input(3000);
  Blake3 h;
  h.Update(std::span(in).first(1500));
  Bytes mid(32);
  h.Finalize(mid);
  const auto wantMid = Blake3Hash(std::span(in).first(1500));
  EXPECT_EQ(mid, Bytes(wantMid.begin(), wantMid.end()));
  h.Update(std::span(in).subspan(1500));
  Bytes all(32);
  h.Finalize(all);
  const auto want = Blake3Hash(in);
  EXPECT_EQ(all, Bytes(want.begin(), want.end()));
}

}  // namespace
}  // namespace lunvo::common::crypto

#include "component/tlsclient/cert_compression.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zlib.h>

namespace lunvo::component::tlsclient {
namespace {

Bytes sample() {
  Bytes b(3000);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 7) % 251);
  return b;
}

Bytes brotli(const Bytes& in) {
  Bytes out(BrotliEncoderMaxCompressedSize(in.size()));
  size_t n = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &n,
                        out.data());
  out.resize(n);
  return out;
}

Bytes zlib(const Bytes& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  Bytes out(n);
  compress(out.data(), &n, in.data(), static_cast<uLong>(in.size()));
  out.resize(n);
  return out;
}

struct Case {
  std::string name;
  uint16_t alg;
  Bytes data;
  size_t stated;
  bool ok;
};
class DecompressTest : public ::testing::TestWithParam<Case> {};

TEST_P(DecompressTest, GivesExactlyTheStatedBytes) {
  const Case& c = GetParam();
  auto got = DecompressCertificate(c.alg, c.data, c.stated);
  ASSERT_EQ(got.has_value(), c.ok) << (got ? "accepted" : got.error().message());
  if (c.ok) {
    EXPECT_EQ(*got, sample());
  }
}

// 1 MiB of zeros compresses to a few hundred bytes: stated small, it must not expand past it.
Bytes bomb() { return brotli(Bytes(1 << 20, 0)); }

INSTANTIATE_TEST_SUITE_P(
    Table, DecompressTest,
    ::testing::Values(Case{"brotli", kCertCompressionBrotli, brotli(sample()), 3000, true},
                      Case{"zlib", kCertCompressionZlib, zlib(sample()), 3000, true},
                      Case{"brotli_stated_longer", kCertCompressionBrotli, brotli(sample()), 3001, false},
                      Case{"brotli_stated_shorter", kCertCompressionBrotli, brotli(sample()), 2999, false},
                      Case{"zlib_stated_longer", kCertCompressionZlib, zlib(sample()), 3001, false},
                      Case{"zlib_stated_shorter", kCertCompressionZlib, zlib(sample()), 2999, false},
                      Case{"brotli_garbage", kCertCompressionBrotli, Bytes(40, 0xee), 3000, false},
                      Case{"zlib_garbage", kCertCompressionZlib, Bytes(40, 0xee), 3000, false},
                      Case{"brotli_bomb", kCertCompressionBrotli, bomb(), 4096, false},
                      Case{"zstd_not_spoken", 3, brotli(sample()), 3000, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::component::tlsclient

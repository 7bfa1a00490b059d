/*
 * Checks the PEM and Base64 functions, then the certificate pool built on them. A table drives
 * PemDecode through accepted and refused blocks and compares type, contents and remaining text.
 * The pool tests feed freshly issued certificates through PEM text and expect DER strings back in
 * order, with repeats and unfit blocks left out.
 */
#include "component/tls/pem.h"

#include <gtest/gtest.h>

#include "component/tls/cert_pool.h"
#include "component/tls/tls_testing.h"

namespace lunvo::component::tls {
namespace {

// One row of the table: input goes to PemDecode, the other fields are what must come back. When
// type is nullopt, bytes and rest are not looked at, since a failed decode must hand back the
// input itself.
struct DecodeCase {
  std::string name;
  std::string input;
  std::optional<std::string> type;  // nullopt: no block found
  std::string bytes;
  std::string rest;
};

class PemDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(PemDecodeTest, MatchesTable) {
  const auto& c = GetParam();
  std::string_view rest;
  auto block = PemDecode(c.input, &rest);
  // Must stop the test on a mismatch, because the lines below dereference both optionals.
  ASSERT_EQ(block.has_value(), c.type.has_value());
  if (!block) {
    EXPECT_EQ(rest, c.input);
    return;
  }
  EXPECT_EQ(block->Type, *c.type);
  EXPECT_EQ(block->Bytes, c.bytes);
  EXPECT_EQ(rest, c.rest);
}

// The refused rows break one rule each: END names another type, text follows the END marker, or
// padding is missing. In bad_block_then_good the X block fails in Base64 and the search finds Y,
// whose type and contents are the ones reported.
INSTANTIATE_TEST_SUITE_P(
    Pem, PemDecodeTest,
    testing::Values(
        DecodeCase{"plain", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", "X", "hello", ""},
        DecodeCase{"no_final_newline", "-----BEGIN X-----\naGVsbG8=\n-----END X-----", "X", "hello", ""},
        DecodeCase{"crlf_and_blanks", "-----BEGIN X-----\r\naGVs bG8=\r\n-----END X-----  \r\nnext", "X", "hello",
                   "next"},
        DecodeCase{"text_before_is_skipped", "junk\n-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", "X", "hello", ""},
        DecodeCase{"text_after_is_rest", "-----BEGIN X-----\naGk=\n-----END X-----\n\n-----BEGIN Y-----\n", "X", "hi",
                   "\n-----BEGIN Y-----\n"},
        DecodeCase{"empty_block", "-----BEGIN X-----\n-----END X-----\n", "X", "", ""},
        DecodeCase{"headers", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END X-----\n", "X", "hi", ""},
        DecodeCase{"end_type_differs", "-----BEGIN X-----\naGk=\n-----END Y-----\n", std::nullopt, "", ""},
        DecodeCase{"junk_after_end_marker", "-----BEGIN X-----\naGk=\n-----END X----- z\n", std::nullopt, "", ""},
        DecodeCase{"bad_base64", "-----BEGIN X-----\naGk\n-----END X-----\n", std::nullopt, "", ""},
        DecodeCase{"bad_block_then_good", "-----BEGIN X-----\n!!!!\n-----END X-----\n-----BEGIN Y-----\naGk=\n-----END Y-----\n",
                   "Y", "hi", ""},
        DecodeCase{"no_block", "just text", std::nullopt, "", ""}),
    [](const auto& info) { return info.param.name; });

// Padding must be present, complete and at the very end: "aGVsbG8" lacks it, "aG=sbG8=" has it in
// the middle, and "aGVsbG8=aGk=" joins two encodings.
TEST(Base64Test, StrictPadding) {
  EXPECT_EQ(Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(Base64Decode("aGVs\nbG8="), "hello");
  EXPECT_EQ(Base64Decode(""), "");
  EXPECT_EQ(Base64Decode("aGVsbG8"), std::nullopt);
  EXPECT_EQ(Base64Decode("aG=sbG8="), std::nullopt);
  EXPECT_EQ(Base64Decode("aGVsbG8=aGk="), std::nullopt);
  EXPECT_EQ(Base64Decode("a==="), std::nullopt);
  // Lengths 0 to 4 cover each padding case; the last string needs its explicit size because it
  // starts with a zero byte.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  const std::string long_text(100, 'x');
  const std::string pem = PemEncode("T", long_text);
  // The first line end must come right after the 17 characters of the BEGIN line.
  EXPECT_EQ(pem.find('\n'), std::string("-----BEGIN T-----").size());
  EXPECT_EQ(PemDecode(pem)->Bytes, long_text);
}

// The text holds five blocks: a's certificate, one whose contents are not DER, a's key, b's
// certificate under a header, and b's certificate plain. The expected list has a and b once each.
TEST(CertPoolTest, ParsesOnlyPlainCertificateBlocks) {
  const auto a = tlstest::IssueSelfSigned("a");
  const auto b = tlstest::IssueSelfSigned("b");
  const std::string text = a.cert_pem + PemEncode("CERTIFICATE", "not der") + a.key_pem +
                           "-----BEGIN CERTIFICATE-----\nX: y\n\n" + Base64Encode(b.der) +
                           "\n-----END CERTIFICATE-----\n" + b.cert_pem;
  EXPECT_EQ(ParseCertificatesPEM(text), (std::vector<std::string>{a.der, b.der}));
  EXPECT_TRUE(IsCertificateDER(a.der));
  EXPECT_FALSE(IsCertificateDER(a.der + "x"));
  EXPECT_FALSE(IsCertificateDER(""));
}

TEST(CertPoolTest, ImmutableWithDuplicatesDropped) {
  const auto a = tlstest::IssueSelfSigned("a");
  const auto b = tlstest::IssueSelfSigned("b");
  auto pool = std::make_shared<const CertPool>(std::vector<std::string>{a.der, a.der});
  EXPECT_EQ(pool->Size(), 1u);
  // With gives a new pool: b is added after a, the repeated a is dropped, and the old pool still
  // holds one entry.
  auto bigger = pool->With(std::vector<std::string>{b.der, a.der});
  EXPECT_EQ(pool->Size(), 1u);
  EXPECT_EQ(bigger->DER(), (std::vector<std::string>{a.der, b.der}));
  EXPECT_TRUE(bigger->Contains(b.der));
  EXPECT_FALSE(pool->Contains(b.der));
  EXPECT_EQ(ParseCertificatesPEM(bigger->PEM()), bigger->DER());
  EXPECT_NE(bigger->Store(), nullptr);
  // Two calls must give the same pointer, so the store is not rebuilt on each call.
  EXPECT_EQ(bigger->Store(), bigger->Store());
}

}  // namespace
}  // namespace lunvo::component::tls

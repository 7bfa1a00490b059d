/*
 * Pins down the exact results and error texts of the config checks, table type parsing, key seeds,
 * curve points and scalars, and the address encoding. The config cases start from one passing
 * config and spoil it in a single respect. The seed tests compare with points computed by
 * libsodium, and point decoding is also held against a separate OpenSSL calculation. The address
 * tests work on spans and on a scripted stream, and cut encodings short to see which end-of-data
 * error comes back.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <sodium.h>

#include "common/utils/hex.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/config.h"
#include "transport/sudoku/edwards.h"
#include "transport/sudoku/mode.h"
#include "transport/sudoku/table.h"
#include "transport/sudoku/test_conns.h"

namespace lunvo::transport::sudoku {
namespace {

using common::utils::HexEncode;

// A config that passes every check; each case changes one field.
ProtocolConfig okConfig() {
  ProtocolConfig c;
  // Built on the first call and shared by every config after it; the table is const, so one case
  // cannot alter it for the next.
  static const TablePtr table = *NewTableWithCustom("k", "prefer_ascii", "");
  c.Tables.push_back(table);
  c.Key = "secret";
  c.AEADMethod = "chacha20-poly1305";
  c.ServerAddress = "example.com:443";
  c.TargetAddress = "1.1.1.1:53";
  return c;
}

TEST(SudokuConfig, ValidateTable) {
  struct Case {
    std::string name;
    std::function<void(ProtocolConfig&)> change;
    std::string want;  // empty: passes
  };
  // okConfig already fills slot 0, so the added null is reported as tables[1]. The mode_http case
  // shows that the mode is checked even while the mask is disabled.
  const std::vector<Case> cases = {
      {"ok", [](ProtocolConfig&) {}, ""},
      {"no_table", [](ProtocolConfig& c) { c.Tables.clear(); }, "table cannot be nil (or provide tables)"},
      {"nil_entry", [](ProtocolConfig& c) { c.Tables.push_back(nullptr); }, "tables[1] cannot be nil"},
      {"empty_key", [](ProtocolConfig& c) { c.Key = ""; }, "key cannot be empty"},
      {"blank_key", [](ProtocolConfig& c) { c.Key = " \t "; }, "key cannot be empty"},
      {"aead_case", [](ProtocolConfig& c) { c.AEADMethod = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {"aead_none", [](ProtocolConfig& c) { c.AEADMethod = "none"; }, ""},
      {"pad_0_100", [](ProtocolConfig& c) { c.PaddingMin = 0; c.PaddingMax = 100; }, ""},
      {"pad_min_neg", [](ProtocolConfig& c) { c.PaddingMin = -1; }, "padding-min must be between 0 and 100, got -1"},
      {"pad_max_101", [](ProtocolConfig& c) { c.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
      {"pad_order", [](ProtocolConfig& c) { c.PaddingMin = 60; c.PaddingMax = 40; },
       "padding-max (40) must be >= padding-min (60)"},
      {"timeout", [](ProtocolConfig& c) { c.HandshakeTimeoutSeconds = -1; }, "handshake-timeout must be >= 0, got -1"},
      {"mode_legacy", [](ProtocolConfig& c) { c.HTTPMaskMode = "Legacy"; }, ""},
      {"mode_ws_blanks", [](ProtocolConfig& c) { c.HTTPMaskMode = "  WS "; }, ""},
      {"mode_http", [](ProtocolConfig& c) { c.HTTPMaskMode = "http"; c.DisableHTTPMask = true; },
       "invalid http-mask-mode: http, must be one of: legacy, stream, poll, auto, ws"},
      {"root_api", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/api/"; }, ""},
      {"root_blank", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "   "; }, ""},
      {"root_two", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/a/b/"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {"root_slashes", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "//"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {"root_dot", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a.b"; },
       "invalid http-mask-path-root: contains invalid character '.'"},
      {"mux_on", [](ProtocolConfig& c) { c.HTTPMaskMultiplex = " ON "; }, ""},
      {"mux_bad", [](ProtocolConfig& c) { c.HTTPMaskMultiplex = "yes"; },
       "invalid http-mask-multiplex: yes, must be one of: off, auto, on"},
      {"no_server", [](ProtocolConfig& c) { c.ServerAddress.clear(); }, "server address cannot be empty"},
      {"no_target", [](ProtocolConfig& c) { c.TargetAddress.clear(); }, "target address cannot be empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = okConfig();
    tc.change(c);
    auto r = c.ValidateClient();
    if (tc.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      // Whole texts are compared, so rewording a message in the checks means changing the case
      // list as well.
      EXPECT_EQ(r.error().message(), tc.want);
    }
  }
  // Validate alone does not ask for the addresses.
  auto c = okConfig();
  c.ServerAddress.clear();
  EXPECT_TRUE(c.Validate().has_value());
}

TEST(SudokuConfig, TableTypes) {
  // Input, then the expected up and down modes. An empty text or an empty half counts as entropy,
  // so "up__down_" gives entropy both ways.
  const std::vector<std::tuple<std::string, std::string, std::string>> ok = {
      {"  PREFER_ASCII ", "ascii", "ascii"},
      {"", "entropy", "entropy"},
      {"ascii", "ascii", "ascii"},
      {"up__down_", "entropy", "entropy"},
      {"up_ascii_down_entropy", "ascii", "entropy"},
      {"up_prefer_entropy_down_ascii", "entropy", "ascii"},
  };
  for (const auto& [in, up, down] : ok) {
    auto r = ParseASCIIMode(in);
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_EQ(r->first, up) << in;
    EXPECT_EQ(r->second, down) << in;
  }
  // A missing down half, a repeated one and unknown words are refused. The message repeats the
  // input untrimmed, as the leading blank of the last entry shows.
  for (std::string bad : {"up_ascii", "up_ascii_down_entropy_down_ascii", "ASCI", " up_x_down_ascii"}) {
    auto r = ParseASCIIMode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid ascii mode: " + bad);
  }
  // A single mode comes back with the prefer_ prefix, while a name with two directions loses it.
  EXPECT_EQ(*NormalizeTableType("ASCII"), "prefer_ascii");
  EXPECT_EQ(*NormalizeTableType(""), "prefer_entropy");
  EXPECT_EQ(*NormalizeTableType("up_entropy_down_prefer_ascii"), "up_entropy_down_ascii");
  EXPECT_EQ(NormalizeTableType("bogus").error().message(),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
}

// Scalars are little-endian: v lands in the lowest byte and the other 31 are zero, so the number
// is v itself.
std::array<uint8_t, 32> scalar(uint8_t v) { return {v}; }

std::string baseTimes(const std::array<uint8_t, 32>& s) {
  std::array<uint8_t, 32> p{};
  // The noclamp call is needed because clamping changes bits of the scalar, and the result would
  // no longer be 7 times the base point for the scalar 7.
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()), 0);
  return HexEncode(p);
}

TEST(SudokuSeed, KeyForms) {
  // sodium_init gives 1 when the library was already set up, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  const auto sk = scalar(7);
  const std::string skHex = HexEncode(sk);
  const std::string pub = baseTimes(sk);
  // Private key, its public point (either case), and a split key all give the same seed.
  EXPECT_EQ(ClientAEADSeed(skHex), pub);
  EXPECT_EQ(ServerAEADSeed(pub), pub);
  std::string upper = pub;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ServerAEADSeed("  " + upper + "\n"), pub);
  EXPECT_EQ(ClientAEADSeed(HexEncode(scalar(3)) + HexEncode(scalar(4))), pub);  // r + k = 7
  // Split key whose halves wrap past the group order: r = L - 1, k = 8 → 7.
  auto lm1 = std::array<uint8_t, 32>{0xec, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  EXPECT_EQ(ClientAEADSeed(HexEncode(lm1) + HexEncode(scalar(8))), pub);
  // Text and other forms stay as trimmed text.
  EXPECT_EQ(ClientAEADSeed("  my password "), "my password");
  EXPECT_EQ(ClientAEADSeed("   "), "");
  EXPECT_EQ(ClientAEADSeed("abc"), "abc");  // odd length
  // Neither a point (no x for that y) nor a scalar below the order (top bit set).
  std::array<uint8_t, 32> neither{};
  // Takes the smallest y from 2 up that the decoder refuses; the loop stops as soon as byte 0 is
  // filled.
  for (uint8_t y = 2; y < 40 && neither[0] == 0; ++y) {
    if (!DecodePoint(std::array<uint8_t, 32>{y})) neither[0] = y;
  }
  ASSERT_NE(neither[0], 0);
  // For a point, bit 255 is only the sign of x, so a y without an x stays without one. As a scalar
  // the value is now at least 2^255, far above the order near 2^252.
  neither[31] = 0x80;
  ASSERT_FALSE(DecodePoint(neither));
  const std::string notCanonical = HexEncode(neither);
  EXPECT_EQ(ClientAEADSeed(notCanonical), notCanonical);
  // 2^255 - 1 reads as y = 18 with the sign bit: a point, given in its canonical form.
  EXPECT_EQ(ClientAEADSeed(std::string(64, 'f')), "12" + std::string(60, '0') + "80");
  // The first half is a good scalar and the second is not, so the key as a whole falls back to its
  // text.
  const std::string split = HexEncode(scalar(1)) + std::string(64, 'f');
  EXPECT_EQ(ClientAEADSeed(split), split);
  EXPECT_EQ(ClientAEADSeed("00112233"), "00112233");  // hex of another length
}

// Whether (y^2 - 1) / (d y^2 + 1) is a square mod p (Euler's criterion), for a reduced y.
bool onCurve(uint64_t yv) {
  // Works the curve equation out with OpenSSL big numbers and without calling DecodePoint, so the
  // expectation does not depend on the code under test.
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *d = BN_new(), *y = BN_new(), *u = BN_new(), *v = BN_new(), *e = BN_new(), *t = BN_new();
  // p = 2^255 - 19, the field prime.
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  BN_set_word(t, 121666);
  // d = -121665 / 121666 mod p: the inverse is taken first, then multiplied by p - 121665, which
  // stands for the negative.
  BN_mod_inverse(d, t, p, ctx);
  BN_set_word(t, 121665);
  BN_sub(t, p, t);
  BN_mod_mul(d, d, t, p, ctx);
  BN_set_word(y, yv);
  BN_mod_sqr(t, y, p, ctx);
  // From -x^2 + y^2 = 1 + d x^2 y^2 follows x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1, so y
  // belongs to a point exactly when that quotient is a square.
  BN_mod_sub(u, t, BN_value_one(), p, ctx);
  BN_mod_mul(v, d, t, p, ctx);
  BN_mod_add(v, v, BN_value_one(), p, ctx);
  BN_mod_inverse(v, v, p, ctx);
  BN_mod_mul(u, u, v, p, ctx);
  // The exponent is (p - 1) / 2; p is odd, so the shift loses nothing.
  BN_copy(e, p);
  BN_sub_word(e, 1);
  BN_rshift1(e, e);
  BN_mod_exp(t, u, e, p, ctx);
  // Zero needs its own test: it is a square (x = 0), yet its power is 0 and not 1.
  const bool square = BN_is_zero(u) || BN_is_one(t);
  // BN_value_one returns a constant owned by the library, so it is not among the numbers freed.
  for (BIGNUM* b : {p, d, y, u, v, e, t}) BN_free(b);
  BN_CTX_free(ctx);
  return square;
}

TEST(SudokuSeed, PointDecoding) {
  ASSERT_GE(sodium_init(), 0);
  // Public keys decode to themselves.
  for (uint8_t k = 1; k < 20; ++k) {
    std::array<uint8_t, 32> pt{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(pt.data(), scalar(k).data()), 0);
    auto d = DecodePoint(pt);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, pt);
  }
  const std::string identity = "01" + std::string(62, '0');
  // The neutral element is a point (also the scalar 1): the point reading wins.
  EXPECT_EQ(ClientAEADSeed(identity), identity);
  // y = p + 1 is y = 1 written unreduced; x = 0 with the sign bit set is x = 0.
  std::array<uint8_t, 32> pPlus1;
  // Little-endian 2^255 - 18: p itself is ed, thirty times ff, then 7f, so p + 1 starts with ee.
  pPlus1.fill(0xff);
  pPlus1[0] = 0xee;
  pPlus1[31] = 0x7f;
  EXPECT_EQ(EncodePoint(*DecodePoint(pPlus1)), identity);
  EXPECT_EQ(ServerAEADSeed(HexEncode(pPlus1)), identity);
  std::array<uint8_t, 32> signedIdentity{1};
  signedIdentity[31] = 0x80;
  EXPECT_EQ(EncodePoint(*DecodePoint(signedIdentity)), identity);
  // (0, -1), of order 2: y = p - 1.
  std::array<uint8_t, 32> minus1 = pPlus1;
  minus1[0] = 0xec;
  EXPECT_EQ(*DecodePoint(minus1), minus1);
  // A y with no x on the curve.
  int checked = 0;
  // The sign bit is left clear here; whether a point exists depends on y alone.
  for (uint64_t y = 2; y < 40; ++y) {
    std::array<uint8_t, 32> enc{static_cast<uint8_t>(y)};
    EXPECT_EQ(DecodePoint(enc).has_value(), onCurve(y)) << y;
    checked += !onCurve(y);
  }
  // Makes sure the range held several y values without a point, otherwise the agreement above
  // would say little about refusals.
  EXPECT_GT(checked, 5);
  EXPECT_FALSE(DecodePoint(std::span(minus1).first(31)));
}

TEST(SudokuSeed, RecoverPublicKeyErrors) {
  auto r = RecoverPublicKey("zz");
  ASSERT_FALSE(r);
  // Only the start is compared; what follows the prefix is left open.
  EXPECT_TRUE(r.error().message().starts_with("invalid hex: ")) << r.error().message();
  // 96 digits are 48 bytes, between the two accepted lengths.
  EXPECT_EQ(RecoverPublicKey(std::string(96, '0')).error().message(),
            "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  EXPECT_TRUE(RecoverPublicKey(std::string(64, 'f')).error().message().starts_with("invalid scalar: "));
  // The zero half is a valid scalar, so only the half of all ff can fail, and the message has to
  // name it as r here and as k in the next check.
  EXPECT_TRUE(RecoverPublicKey(std::string(64, 'f') + std::string(64, '0')).error().message().starts_with("invalid scalar r: "));
  EXPECT_TRUE(RecoverPublicKey(std::string(64, '0') + std::string(64, 'f')).error().message().starts_with("invalid scalar k: "));
  // The zero scalar gives the neutral element.
  EXPECT_EQ(EncodePoint(*RecoverPublicKey(std::string(64, '0'))), "01" + std::string(62, '0'));
  // The order itself is not canonical.
  auto order = std::array<uint8_t, 32>{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  EXPECT_FALSE(IsCanonicalScalar(order));
  // L - 1 is the largest canonical scalar, so the two checks sit on either side of the limit.
  order[0] = 0xec;
  EXPECT_TRUE(IsCanonicalScalar(order));
}

// Takes ints so that characters and numbers mix in one list without casts; each value is cut to
// its low byte.
std::vector<uint8_t> v(std::initializer_list<int> l) {
  std::vector<uint8_t> out;
  for (int x : l) out.push_back(static_cast<uint8_t>(x));
  return out;
}

TEST(SudokuAddress, Encode) {
  auto zone = EncodeAddress("[fe80::1%eth0]:443");
  ASSERT_TRUE(zone);
  // The zone %eth0 is gone, and port 443 is 0x01bb, high byte first.
  EXPECT_EQ(*zone, v({4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}));
  // An IPv4-mapped IPv6 host is written in the four-byte IPv4 form.
  EXPECT_EQ(*EncodeAddress("[::ffff:1.2.3.4]:80"), v({1, 1, 2, 3, 4, 0, 80}));
  EXPECT_EQ(*EncodeAddress("10.0.0.1:65535"), v({1, 10, 0, 0, 1, 0xff, 0xff}));
  // An empty host is a domain of length zero, not an error.
  EXPECT_EQ(*EncodeAddress(":80"), v({3, 0, 0, 80}));
  // A zone is cut from a name too, leaving six bytes, and the case of the letters is kept.
  EXPECT_EQ(*EncodeAddress("Ex.COM%x:1"), v({3, 6, 'E', 'x', '.', 'C', 'O', 'M', 0, 1}));
  const std::string h255(255, 'a');
  auto ok = EncodeAddress(h255 + ":1");
  ASSERT_TRUE(ok);
  // Type, length byte, 255 host bytes and the port make 259, the longest encoding, because the
  // length has a single byte.
  EXPECT_EQ(ok->size(), 1 + 1 + 255 + 2u);
  EXPECT_EQ(EncodeAddress(h255 + "a:1").error().message(), "domain too long");
  EXPECT_EQ(EncodeAddress("a:65536").error().message(), "strconv.ParseUint: parsing \"65536\": value out of range");
  EXPECT_EQ(EncodeAddress("a:-1").error().message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_FALSE(EncodeAddress("nohost"));
}

TEST(SudokuAddress, DecodeRoundTripAndErrors) {
  for (std::string a : {"1.2.3.4:5", "[2001:db8::1]:443", "example.com:80", ":7"}) {
    auto e = EncodeAddress(a);
    ASSERT_TRUE(e) << a;
    auto withTail = *e;
    // A foreign byte after the address must neither change the text nor be counted in size.
    withTail.push_back(0x99);
    auto d = DecodeAddress(withTail);
    ASSERT_TRUE(d) << a;
    EXPECT_EQ(d->hostport, a);
    EXPECT_EQ(d->size, e->size());
    // Every cut of the encoding is an end-of-data error of the right kind.
    for (size_t n = 0; n < e->size(); ++n) {
      auto cut = DecodeAddress(std::span(*e).first(n));
      ASSERT_FALSE(cut) << a << " " << n;
      EXPECT_TRUE(cut.error().Is(errors::EOF_()) || cut.error().Is(errors::UnexpectedEOF())) << a << " " << n;
    }
  }
  // A mapped address sent as type 4 is read back as plain IPv4 text, so encoding that text again
  // gives type 1.
  EXPECT_EQ(DecodeAddress(v({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 9}))->hostport, "1.2.3.4:9");
  EXPECT_EQ(DecodeAddress(v({2, 1, 2})).error().message(), "unknown address type: 2");
  // Two of four address bytes are a partial field. With the address whole and the port absent the
  // next check expects EOF, and a single port byte is partial again.
  EXPECT_TRUE(DecodeAddress(v({1, 1, 2})).error().Is(errors::UnexpectedEOF()));
  EXPECT_TRUE(DecodeAddress(v({1, 1, 2, 3, 4})).error().Is(errors::EOF_()));
  EXPECT_TRUE(DecodeAddress(v({3, 5})).error().Is(errors::EOF_()));
  EXPECT_TRUE(DecodeAddress(v({1, 1, 2, 3, 4, 0})).error().Is(errors::UnexpectedEOF()));
}

TEST(SudokuAddress, ReadFromStream) {
  using testing::ScriptConn;
  using testing::Wire;
  for (std::string a : {"1.2.3.4:5", "[2001:db8::1]:443", "example.com:80", ":7"}) {
    auto in = std::make_shared<Wire>();
    auto e = *EncodeAddress(a);
    e.push_back(0x42);  // the next message's first byte stays unread
    in->Feed(e, 1);
    ScriptConn c(in);
    auto got = RunSync(testing::ex(), ReadAddress(c));
    ASSERT_TRUE(got) << a << ": " << got.error().message();
    EXPECT_EQ(*got, a);
    // One entry is left on the wire and it holds only 0x42, so the reader took no byte beyond the
    // port.
    ASSERT_EQ(in->reads.size(), 1u);
    EXPECT_EQ(in->reads.front(), std::vector<uint8_t>{0x42});
  }
  struct Bad {
    std::vector<uint8_t> in;
    std::string want;
  };
  // {3} ends where the length byte should come, so nothing of that field is there; the last case
  // has the whole name but one of two port bytes.
  for (const auto& [in, want] : std::vector<Bad>{{{}, "EOF"},
                                                 {{9}, "unknown address type: 9"},
                                                 {{1, 1, 2}, "unexpected EOF"},
                                                 {{3}, "EOF"},
                                                 {{3, 2, 'a', 'b', 0}, "unexpected EOF"}}) {
    auto w = std::make_shared<Wire>();
    w->Feed(in, 1);
    ScriptConn c(w);
    auto got = RunSync(testing::ex(), ReadAddress(c));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
  }
}

}  // namespace
}  // namespace lunvo::transport::sudoku

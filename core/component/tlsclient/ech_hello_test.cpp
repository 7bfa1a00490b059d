// The encrypted hello's wire forms: padding, the encoded inner hello with shared extensions
// compressed, its decoding against an outer hello (and every malformed form refused), the
// sealed outer hello and the configuration choice.
#include "component/tlsclient/ech_hello.h"

#include <gtest/gtest.h>

#include "component/tlsclient/hello_test_util.h"

namespace lunvo::component::tlsclient {
namespace {

namespace hpke = common::crypto::hpke;

struct PaddingCase {
  std::string name;
  size_t encoded;
  std::optional<size_t> name_len;
  uint8_t max_name;
  size_t want;
};
class PaddingTest : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(PaddingTest, FillsToTheLongestNameThenToThirtyTwo) {
  const auto& c = GetParam();
  const size_t p = ECHInnerPadding(c.encoded, c.name_len, c.max_name);
  EXPECT_EQ(p, c.want);
  EXPECT_EQ((c.encoded + p) % 32, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PaddingTest,
    ::testing::Values(PaddingCase{"short_name", 100, 11, 64, 60},           // 53 for the name, 7 to 160
                      PaddingCase{"no_name", 100, std::nullopt, 64, 92},    // 9 + 64, then 19 to 192
                      PaddingCase{"name_at_limit_aligned", 128, 32, 32, 0},
                      PaddingCase{"name_over_limit", 129, 70, 64, 31},      // nothing for the name
                      PaddingCase{"zero_max_name", 96, 5, 0, 0},
                      PaddingCase{"zero_max_no_name", 96, std::nullopt, 0, 32}),  // 9, then 23
    [](const auto& info) { return info.param.name; });

// A configuration (and its list) with the given fields, as a server publishes it.
Bytes makeConfig(uint8_t id, uint16_t kem, std::span<const uint8_t> pub, std::vector<std::pair<uint16_t, uint16_t>> suites,
                 uint8_t max_name, std::string_view public_name) {
  Writer w;
  w.u16(0xfe0d);
  const size_t l = w.Open(2);
  w.u8(id);
  w.u16(kem);
  w.u16(static_cast<uint16_t>(pub.size()));
  w.raw(pub);
  w.u16(static_cast<uint16_t>(suites.size() * 4));
  for (auto [k, a] : suites) {
    w.u16(k);
    w.u16(a);
  }
  w.u8(max_name);
  w.u8(static_cast<uint8_t>(public_name.size()));
  w.raw(public_name);
  w.u16(0);
  w.Close(l);
  return w.take();
}
Bytes listOf(std::initializer_list<Bytes> configs) {
  Writer w;
  const size_t l = w.Open(2);
  for (const auto& c : configs) w.raw(c);
  w.Close(l);
  return w.take();
}

TEST(ECHConfigChoiceTest, TakesTheFirstConfigurationWeCanEncryptTo) {
  const Bytes key(32, 7);
  const Bytes other_kem = makeConfig(1, 0x0010, Bytes(65, 4), {{1, 1}}, 0, "p256.example");
  const Bytes no_suite = makeConfig(2, 0x0020, key, {{1, 2} /*AES-256-GCM*/, {2, 1} /*HKDF-SHA384*/}, 0, "nosuite.example");
  const Bytes short_key = makeConfig(3, 0x0020, Bytes(31, 1), {{1, 1}}, 0, "short.example");
  const Bytes good = makeConfig(4, 0x0020, key, {{1, 2}, {1, 3}, {1, 1}}, 32, "good.example");
  auto t = ChooseECHConfig(listOf({other_kem, no_suite, short_key, good}));
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ((*t)->config.ConfigID, 4);
  EXPECT_EQ((*t)->aead, 3);  // the first suite of the entry we offer
  EXPECT_EQ((*t)->suite.aead, hpke::Aead::ChaCha20Poly1305);

  auto none = ChooseECHConfig(listOf({other_kem, no_suite}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(ChooseECHConfig(Bytes{0x00, 0x05, 0xfe, 0x0d}));
}

// A Chrome hello for the inner name, with the ECH extension in its inner form, and an outer
// hello made from it as SealClientHello makes it.
struct Pair {
  Bytes inner, outer, encoded;
};
Pair makePair(uint8_t max_name, std::string name = "secret.example") {
  auto st = BuildHello(*TemplateFor({"Chrome", "133"}), name, {"h2"});
  EXPECT_TRUE(st);
  const Bytes key(32, 9);
  auto target = ChooseECHConfig(listOf({makeConfig(5, 0x0020, key, {{1, 1}}, max_name, "public.example")}));
  EXPECT_TRUE(target && *target);
  auto s = SealClientHello(*st, **target);
  EXPECT_TRUE(s) << s.error().message();
  Pair p{s->inner_msg, st->raw, {}};
  auto enc = EncodeClientHelloInner(s->inner_msg, kECHCompressed, max_name);
  EXPECT_TRUE(enc);
  p.encoded = *enc;
  return p;
}

TEST(ECHEncodingTest, CompressesSharedExtensionsAndDecodesBack) {
  const Pair p = makePair(64);
  auto inner = testutil::ParseHello(p.inner);
  auto outer = testutil::ParseHello(p.outer);
  ASSERT_TRUE(inner && outer);
  // The inner hello: the real name, the inner marker, no padding extension; the outer: the
  // public name, the same session id and key shares, a different random.
  const auto name_of = [](const testutil::ParsedHello& h) {
    const auto* e = h.find(kExtServerName);
    return e ? std::string(e->body.begin() + 5, e->body.end()) : std::string();
  };
  EXPECT_EQ(name_of(*inner), "secret.example");
  EXPECT_EQ(name_of(*outer), "public.example");
  ASSERT_NE(inner->find(kExtECH), nullptr);
  EXPECT_EQ(inner->find(kExtECH)->body, Bytes{kECHInner});
  EXPECT_EQ(inner->find(kExtPadding), nullptr);
  EXPECT_EQ(inner->session_id, outer->session_id);
  EXPECT_NE(inner->random, outer->random);
  for (uint16_t code : kECHCompressed) {
    ASSERT_NE(inner->find(code), nullptr) << code;
    EXPECT_EQ(inner->find(code)->body, outer->find(code)->body) << code;
  }

  // The encoding: no session id, one reference list in place of the three extensions, padded.
  Reader r(p.encoded), sid;
  std::span<const uint8_t> skip;
  ASSERT_TRUE(r.bytes(34, skip) && r.block(1, sid));
  EXPECT_TRUE(sid.empty());
  EXPECT_EQ(p.encoded.size() % 32, 0u);
  EXPECT_EQ(p.encoded.size() + hpke::kTagSize,
            ParseECHExt(*ParseRawHello(p.outer)->Find(kExtECH)).value()->payload.size());

  auto decoded = DecodeClientHelloInner(p.encoded, p.outer);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, p.inner);
}

TEST(ECHEncodingTest, NameLengthDoesNotShowInTheEncodingSize) {
  // Names of different lengths under the configuration's limit encode to the same size.
  EXPECT_EQ(makePair(64, "a.example").encoded.size(), makePair(64, "a-much-longer-name.example").encoded.size());
}

// Edits of an encoded inner hello (or the outer one) that a server must refuse.
struct DecodeCase {
  std::string name;
  std::function<void(RawHello& inner_fields, std::vector<std::pair<uint16_t, Bytes>>& exts, Bytes& sid, Bytes& padding,
                     Bytes& outer)>
      edit;
  std::string want;
};
class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, RefusesMalformedInnerHellos) {
  const Pair p = makePair(32);
  auto inner = ParseRawHello(p.inner);
  ASSERT_TRUE(inner);
  // Rebuild the encoding from parts so each case changes one thing: the reference list where
  // the first shared extension stands (they stand together, in the outer hello's order).
  std::vector<std::pair<uint16_t, Bytes>> exts;
  Bytes refs{0};
  for (auto [c, b] : inner->extensions) {
    if (std::ranges::find(kECHCompressed, c) == std::end(kECHCompressed)) {
      exts.emplace_back(c, Bytes(b.begin(), b.end()));
      continue;
    }
    if (refs.size() == 1) exts.emplace_back(kExtECHOuterExtensions, Bytes{});
    refs.push_back(static_cast<uint8_t>(c >> 8));
    refs.push_back(static_cast<uint8_t>(c));
  }
  refs[0] = static_cast<uint8_t>(refs.size() - 1);
  auto refs_at = std::ranges::find_if(exts, [](auto& x) { return x.first == kExtECHOuterExtensions; });
  ASSERT_NE(refs_at, exts.end());
  const size_t refs_pos = static_cast<size_t>(refs_at - exts.begin());
  refs_at->second = refs;
  std::rotate(exts.begin(), refs_at, refs_at + 1);  // cases edit it as the first entry
  Bytes sid, padding(20, 0), outer = p.outer;
  RawHello fields = *inner;
  GetParam().edit(fields, exts, sid, padding, outer);
  if (!exts.empty() && exts.front().first == kExtECHOuterExtensions && refs_pos < exts.size()) {
    std::rotate(exts.begin(), exts.begin() + 1, exts.begin() + static_cast<std::ptrdiff_t>(refs_pos) + 1);
  }
  Writer w;
  w.u16(fields.legacy_version);
  w.raw(fields.random);
  w.u8(static_cast<uint8_t>(sid.size()));
  w.raw(sid);
  w.u16(static_cast<uint16_t>(fields.cipher_suites.size()));
  w.raw(fields.cipher_suites);
  w.u8(1);
  w.u8(0);
  const size_t el = w.Open(2);
  for (auto& [c, b] : exts) {
    w.u16(c);
    w.u16(static_cast<uint16_t>(b.size()));
    w.raw(b);
  }
  w.Close(el);
  w.raw(padding);
  auto got = DecodeClientHelloInner(w.bytes(), outer);
  if (GetParam().want.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, p.inner);
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find(GetParam().want), std::string::npos) << got.error().message();
}

using Exts = std::vector<std::pair<uint16_t, Bytes>>;
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(
        DecodeCase{"well_formed", [](RawHello&, Exts&, Bytes&, Bytes&, Bytes&) {}, ""},
        DecodeCase{"nonzero_padding", [](RawHello&, Exts&, Bytes&, Bytes& pad, Bytes&) { pad.back() = 1; }, "padding"},
        DecodeCase{"session_id_sent", [](RawHello&, Exts&, Bytes& sid, Bytes&, Bytes&) { sid = Bytes(32, 1); }, "malformed"},
        DecodeCase{"reference_to_missing_extension",
                   [](RawHello&, Exts& e, Bytes&, Bytes&, Bytes&) { e.front().second = {2, 0x12, 0x34}; }, "lacks"},
        DecodeCase{"reference_to_ech",
                   [](RawHello&, Exts& e, Bytes&, Bytes&, Bytes&) { e.front().second = {2, 0xfe, 0x0d}; }, "names encrypted_client_hello"},
        DecodeCase{"references_out_of_outer_order",
                   [](RawHello&, Exts& e, Bytes&, Bytes&, Bytes&) {
                     auto& r = e.front().second;
                     std::swap(r[1], r[3]);
                     std::swap(r[2], r[4]);
                   },
                   "lacks"},
        DecodeCase{"two_reference_lists",
                   [](RawHello&, Exts& e, Bytes&, Bytes&, Bytes&) { e.push_back(e.front()); }, "repeated"},
        DecodeCase{"odd_reference_list",
                   [](RawHello&, Exts& e, Bytes&, Bytes&, Bytes&) { e.front().second = {3, 0, 0x0a, 0}; }, "malformed"},
        DecodeCase{"no_inner_marker",
                   [](RawHello&, Exts& e, Bytes&, Bytes&, Bytes&) {
                     std::erase_if(e, [](auto& x) { return x.first == kExtECH; });
                   },
                   "no inner ECH"},
        DecodeCase{"outer_marker_inside",
                   [](RawHello&, Exts& e, Bytes&, Bytes&, Bytes&) {
                     for (auto& x : e) {
                       if (x.first == kExtECH) x.second = {0};
                     }
                   },
                   "not an inner"},
        DecodeCase{"duplicate_of_a_referenced_extension",
                   [](RawHello&, Exts& e, Bytes&, Bytes&, Bytes&) { e.push_back({kExtKeyShare, Bytes{0, 0}}); }, "duplicate"},
        DecodeCase{"empty_reference_list",
                   [](RawHello&, Exts& e, Bytes&, Bytes&, Bytes&) { e.front().second = {0}; }, "malformed"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::component::tlsclient

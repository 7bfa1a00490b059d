/*
 * Checks the ECHConfigList reader against bytes assembled by hand. Contents holds a well-formed
 * entry body, entry puts the version and length before it, and list adds the outer length, so a
 * case can break one layer while the others stay consistent. The malformed inputs share one
 * parameterised test that compares the whole message, which pins both the wording and the field
 * that is blamed. The last test calls ParseECHConfig directly for results the list reader does not
 * expose.
 */
#include "component/ech/echparser/echparser.h"

#include <functional>

#include <gtest/gtest.h>

namespace lunvo::component::ech::echparser {
namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Contents of a 0xFE0D entry, field by field, so a case can cut or change one.
struct Contents {
  // The length prefixes below are written by hand, so a change to a field's bytes must also change
  // its prefix. With these defaults the fields add up to 39 bytes.
  Bytes config_id = {7};
  Bytes kem_id = {0x00, 0x20};
  Bytes public_key = {0x00, 0x03, 0xaa, 0xbb, 0xcc};
  // The prefix 8 covers two suites of 4 bytes, (1, 1) and (1, 3); they differ only in the second
  // id.
  Bytes cipher_suites = {0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03};
  Bytes max_name_length = {64};
  Bytes public_name = {11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'};
  // The area's 6 bytes are the type 0xface, the data length 2 and the two data bytes.
  Bytes extensions = {0x00, 0x06, 0xfa, 0xce, 0x00, 0x02, 0x01, 0x02};
  Bytes all() const {
    return cat({config_id, kem_id, public_key, cipher_suites, max_name_length, public_name, extensions});
  }
};

// Passing declared makes the header disagree with the contents; without it the length is the real
// size.
Bytes entry(uint16_t version, const Bytes& contents, std::optional<size_t> declared = std::nullopt) {
  Bytes b;
  put16(b, version);
  put16(b, declared.value_or(contents.size()));
  return cat({b, contents});
}

// The outer length is always taken from the entries given, so a case built on this gets past the
// list check and fails inside an entry, unless it edits the result.
Bytes list(const Bytes& entries) {
  Bytes b;
  put16(b, entries.size());
  return cat({b, entries});
}

TEST(ParseECHConfigListTest, ReadsEveryField) {
  const Contents c;
  const Bytes e = entry(kVersionDraft13, c.all());
  auto got = ParseECHConfigList(list(e));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const ECHConfig& ec = got->front();
  EXPECT_EQ(ec.Raw, e);
  EXPECT_EQ(ec.Version, kVersionDraft13);
  EXPECT_EQ(ec.Length, c.all().size());
  EXPECT_EQ(ec.ConfigID, 7);
  EXPECT_EQ(ec.KemID, 0x20);
  EXPECT_EQ(ec.PublicKey, (Bytes{0xaa, 0xbb, 0xcc}));
  ASSERT_EQ(ec.SymmetricCipherSuite.size(), 2u);
  // Checking the second suite shows that the loop advances: a reader stuck on the first would give
  // AEADID 1, not 3.
  EXPECT_EQ(ec.SymmetricCipherSuite[1].KDFID, 1);
  EXPECT_EQ(ec.SymmetricCipherSuite[1].AEADID, 3);
  EXPECT_EQ(ec.MaxNameLength, 64);
  EXPECT_EQ(std::string(ec.PublicName.begin(), ec.PublicName.end()), "example.com");
  ASSERT_EQ(ec.Extensions.size(), 1u);
  EXPECT_EQ(ec.Extensions[0].Type, 0xface);
  EXPECT_EQ(ec.Extensions[0].Data, (Bytes{1, 2}));
}

TEST(ParseECHConfigListTest, OtherVersionsAreSkipped) {
  Contents second;
  second.config_id = {9};
  // The skipped entry's contents would fail if they were read: 1 is a config id, 2 and 3 a kem id,
  // and nothing is left for the public key. Success therefore shows that only its header was used.
  auto got = ParseECHConfigList(list(cat({entry(0xfe0c, {1, 2, 3}), entry(kVersionDraft13, second.all())})));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().ConfigID, 9);
  // A zero length with nothing after it is a valid, empty list, unlike input with no length field
  // at all.
  got = ParseECHConfigList(Bytes{0, 0});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// The name becomes part of the gtest test name, so it must be unique and limited to letters,
// digits and underscores. The input is a function, so its bytes are built when the case runs.
struct BadCase {
  std::string name;
  std::function<Bytes()> input;
  std::string error;
};

class MalformedTest : public testing::TestWithParam<BadCase> {};

TEST_P(MalformedTest, ExactError) {
  auto got = ParseECHConfigList(GetParam().input());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), GetParam().error);
}

// An entry that ends with the given field (set to value): the fields after it are left out.
Bytes withField(Bytes Contents::*field, Bytes value) {
  Contents c;
  c.*field = std::move(value);
  // Repeats the wire order of Contents::all; the two must change together, or a case would fail at
  // a different field from the one it names.
  const Bytes Contents::*order[] = {&Contents::config_id,       &Contents::kem_id,      &Contents::public_key,
                                    &Contents::cipher_suites,   &Contents::max_name_length,
                                    &Contents::public_name,     &Contents::extensions};
  Bytes contents;
  for (auto f : order) {
    contents.insert(contents.end(), (c.*f).begin(), (c.*f).end());
    // Stops after the changed field is added, so a length prefix that is too large finds no later
    // field to borrow bytes from.
    if (f == field) break;
  }
  return list(entry(kVersionDraft13, contents));
}

const std::string kList = "tls: malformed ECHConfigList";
// Spells the message out instead of calling EchConfigErr, so a change of wording there fails these
// cases.
std::string field(const std::string& f) { return "tls: malformed ECHConfig, invalid " + f + " field"; }

INSTANTIATE_TEST_SUITE_P(
    Ech, MalformedTest,
    testing::Values(
        BadCase{"empty", [] { return Bytes{}; }, kList},
        BadCase{"one_byte", [] { return Bytes{0}; }, kList},
        BadCase{"length_one_less",
                [] {
                  Bytes b = list(entry(kVersionDraft13, Contents().all()));
                  // The list length is 43, the 4 header bytes plus 39 of contents, so the low byte
                  // drops to 42 without a borrow and one byte is left uncounted.
                  b[1] -= 1;
                  return b;
                },
                kList},
        BadCase{"length_low_16_bits_only",
                [] {
                  Bytes b(65538, 0);  // length field 0 describes 65536 bytes only in 16 bits
                  return b;
                },
                kList},
        BadCase{"short_entry_header", [] { return list({0xfe, 0x0d, 0x00}); }, "tls: malformed ECHConfig"},
        BadCase{"declared_length_past_end", [] { return list(entry(kVersionDraft13, {1, 2}, 3)); }, field("length")},
        BadCase{"no_config_id", [] { return list(entry(kVersionDraft13, {})); }, field("config_id")},
        BadCase{"short_kem_id", [] { return withField(&Contents::kem_id, {0x00}); }, field("kem_id")},
        BadCase{"public_key_past_end", [] { return withField(&Contents::public_key, {0x00, 0x09, 1}); },
                field("public_key")},
        BadCase{"cipher_suites_past_end", [] { return withField(&Contents::cipher_suites, {0x00, 0x10, 0, 1}); },
                field("cipher_suites")},
        BadCase{"cipher_suite_half_kdf", [] { return withField(&Contents::cipher_suites, {0x00, 0x01, 0}); },
                field("cipher_suites kdf_id")},
        BadCase{"cipher_suite_without_aead",
                [] { return withField(&Contents::cipher_suites, {0x00, 0x03, 0x00, 0x01, 0x00}); },
                field("cipher_suites aead_id")},
        BadCase{"no_maximum_name_length",
                [] {
                  // A one-byte field cannot be cut short, only left out, so the entry ends just
                  // before it.
                  Contents c;
                  return list(entry(kVersionDraft13, cat({c.config_id, c.kem_id, c.public_key, c.cipher_suites})));
                },
                field("maximum_name_length")},
        BadCase{"public_name_past_end", [] { return withField(&Contents::public_name, {20, 'a', 'b'}); },
                field("public_name")},
        BadCase{"no_extensions",
                [] {
                  // Leaves out even the two-byte length. An entry without extensions would still
                  // carry a zero length there, and would parse.
                  Contents c;
                  return list(entry(kVersionDraft13, cat({c.config_id, c.kem_id, c.public_key, c.cipher_suites,
                                                          c.max_name_length, c.public_name})));
                },
                field("extensions")},
        BadCase{"extension_type_cut", [] { return withField(&Contents::extensions, {0x00, 0x01, 0xfa}); },
                field("extensions type")},
        BadCase{"extension_data_past_area",
                [] { return withField(&Contents::extensions, {0x00, 0x04, 0xfa, 0xce, 0x00, 0x05}); },
                field("extensions data")},
        // The declared length ends inside the extensions; the next entry's bytes would complete
        // them, but fields are read within the entry only.
        BadCase{"fields_beyond_declared_length",
                [] {
                  const Bytes contents = Contents().all();
                  // Declares 36 of the 39 bytes. The extensions prefix ends at byte 33 and asks
                  // for 6 more, but only 3 remain inside the entry.
                  Bytes b = entry(kVersionDraft13, contents, contents.size() - 3);
                  return list(cat({b, entry(0xfe0c, {})}));
                },
                field("extensions")}),
    [](const auto& info) { return info.param.name; });

TEST(ParseECHConfigTest, HeaderAndErrorKind) {
  // The list reader rejects fewer than 4 remaining bytes itself, so the version error and this
  // cut-length error can be reached only by a direct call.
  auto got = ParseECHConfig(Bytes{0xfe});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), field("version"));
  EXPECT_TRUE(IsEchConfigErr(got.error()));
  got = ParseECHConfig(Bytes{0xfe, 0x0d, 0x00});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), field("length"));
  got = ParseECHConfig(entry(0x0001, {5, 5}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Skip);
  EXPECT_EQ(EchConfigErr("").message(), "tls: malformed ECHConfig");
  // The text equals that of the tagged error above, which proves that recognition goes by the tag.
  EXPECT_FALSE(IsEchConfigErr(Error::New("tls: malformed ECHConfig")));
  // Bytes after the entry belong to the next one.
  const Bytes e = entry(kVersionDraft13, Contents().all());
  got = ParseECHConfig(cat({e, Bytes{0xff, 0xff}}));
  ASSERT_TRUE(got) << got.error().message();
  // Raw ends where the header's length says, so the two trailing 0xff bytes are left out.
  EXPECT_EQ(got->Config.Raw, e);
}

}  // namespace
}  // namespace lunvo::component::ech::echparser

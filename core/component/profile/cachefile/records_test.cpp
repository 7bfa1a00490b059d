/*
 * Pins the exact bytes of encoded timestamps and records, and checks what the decoders accept,
 * refuse and leave in the record after a failure. Wire data is written as hex text: hex() turns
 * encoder output into it for comparison, and unhex() turns it into decoder input. Most cases are
 * table rows run by a parameterised test, so a new case usually needs only a new row. Where a hex
 * literal is split, the pieces mark boundaries in the encoding and simply join up.
 */
#include "component/profile/cachefile/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace lunvo::component::cachefile {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Iterating as unsigned char matters: a signed byte of 80 or more would give a negative index into
// digits.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Takes two digits per byte and drops an odd last one. std::stoi throws when a pair does not start
// with a hex digit, so a typing error in a table shows up as an exception. Empty text gives empty
// output.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The two parts are simply added, so nsec may be negative: at(0, -1) is one nanosecond before the
// epoch, and at(-2, 500'000'000) is one and a half seconds before it.
WallTime at(int64_t sec, int64_t nsec = 0) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(seconds(sec) + nanoseconds(nsec)));
}

// The three forms of the timestamp extension, chosen by the shortest that holds the value:
// 32 bits (whole seconds below 2^32), 64 bits (nanoseconds, seconds below 2^34), else 96 bits.
struct TimestampCase {
  // Becomes part of the test's name, so it must be unique in its table and use only letters,
  // digits and underscores.
  std::string_view name;
  WallTime time;
  std::string_view wire;
};

class TimestampTest : public testing::TestWithParam<TimestampCase> {};

// Decoding starts from the expected bytes, not from the encoder's output, so matching mistakes in
// the two directions cannot cancel out.
TEST_P(TimestampTest, EncodesShortestFormAndReadsBack) {
  const auto& c = GetParam();
  EXPECT_EQ(hex(EncodeTimestamp(c.time)), c.wire);
  auto back = DecodeTimestamp(unhex(c.wire));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c.time);
}

// The rows sit on the borders between forms. Second 2^32 sets a bit in the upper half of the
// packed value and so needs 64 bits. A single nanosecond does too, showing as 4 in the upper half
// because it is shifted by 34. Times before the epoch need 96 bits: -1.5 seconds is stored as
// second -2 plus 500000000 nanoseconds, hex 1dcd6500.
INSTANTIATE_TEST_SUITE_P(
    Records, TimestampTest,
    testing::Values(
        TimestampCase{"epoch", at(0), "d6ff00000000"},
        TimestampCase{"whole_seconds_32", at(1'700'000'000), "d6ff6553f100"},
        TimestampCase{"last_32_bit_second", at(0xffffffffLL), "d6ffffffffff"},
        TimestampCase{"first_second_past_32_bits", at(0x100000000LL), "d7ff0000000100000000"},
        TimestampCase{"nanoseconds_need_64", at(1, 1), "d7ff0000000400000001"},
        TimestampCase{"max_nanos_64", at(1'700'000'000, 999'999'999), "d7ffee6b27fc6553f100"},
        TimestampCase{"before_epoch_with_nanos", at(-2, 500'000'000), "c70cff1dcd6500" "fffffffffffffffe"},
        TimestampCase{"before_epoch", at(-1), "c70cff00000000" "ffffffffffffffff"},
        TimestampCase{"one_ns_before_epoch", at(0, -1), "c70cff3b9ac9ff" "ffffffffffffffff"}),
    [](const auto& info) { return std::string(info.param.name); });

// 100 seconds fits the 32-bit form, which is what the encoder would write. The decoder must take
// the same time from the 64-bit and 96-bit forms as well.
TEST(TimestampFormsTest, LongerFormsThanNeededStillRead) {
  for (std::string_view wire : {"d7ff0000000000000064", "c70cff00000000" "0000000000000064"}) {
    auto t = DecodeTimestamp(unhex(wire));
    ASSERT_TRUE(t) << wire;
    EXPECT_EQ(*t, at(100)) << wire;
  }
}

struct BadTimestampCase {
  std::string_view name;
  std::string_view wire;
};

class BadTimestampTest : public testing::TestWithParam<BadTimestampCase> {};

TEST_P(BadTimestampTest, Fails) {
  auto r = DecodeTimestamp(unhex(GetParam().wire));
  EXPECT_FALSE(r) << "decoded a broken timestamp";
}

// The two nanosecond rows hold exactly 1000000000, one above the largest valid value: 3b9aca00 as
// it stands in the 96-bit form, ee6b2800 once shifted into the 64-bit one. The seconds row is well
// formed but past what the clock can hold, and a3616263 is the string "abc".
INSTANTIATE_TEST_SUITE_P(
    Records, BadTimestampTest,
    testing::Values(
        BadTimestampCase{"other_extension_type", "d60100000000"},
        BadTimestampCase{"truncated_32", "d6ff0000"},
        BadTimestampCase{"nanoseconds_too_large_64", "d7ffee6b2800" "00000000"},
        BadTimestampCase{"nanoseconds_too_large_96", "c70cff3b9aca00" "0000000000000000"},
        BadTimestampCase{"length_not_a_timestamp", "c705ff0000000000"},
        BadTimestampCase{"seconds_beyond_clock", "c70cff00000000" "7fffffffffffffff"},
        BadTimestampCase{"not_an_extension", "a3616263"},
        BadTimestampCase{"empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Sixteen bytes counting up from first, so a shifted or reordered hash would not compare equal.
common::utils::HashType hashOf(uint8_t first) {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return common::utils::HashType(b);
}

TEST(EtagWithHashTest, WireFormIsMapInFieldOrder) {
  const EtagWithHash record{hashOf(0), "\"abc\"", at(1'700'000'000)};
  // map of 3; "Hash": bin 16; "ETag": fixstr; "Time": 32-bit timestamp.
  const std::string expected = std::string("83") + "a448617368" + "c410" + "000102030405060708090a0b0c0d0e0f" +
                               "a445546167" + "a5" + "2261626322" + "a454696d65" + "d6ff6553f100";
  EXPECT_EQ(hex(EncodeEtagWithHash(record)), expected);

  EtagWithHash back;
  ASSERT_TRUE(DecodeEtagWithHash(unhex(expected), back));
  EXPECT_EQ(back, record);
}

// 40 characters is past the 31 that fit in a one-byte header, so the value starts with d9 and the
// length 28 in hex. The key is part of the search text, which ties the match to this field.
TEST(EtagWithHashTest, LongETagUsesStr8) {
  const EtagWithHash record{hashOf(0), std::string(40, 'x'), at(0)};
  const std::string wire = hex(EncodeEtagWithHash(record));
  EXPECT_NE(wire.find("a445546167" "d928" + hex(std::string(40, 'x'))), std::string::npos) << wire;
}

struct EtagDecodeCase {
  std::string_view name;
  std::string wire;
  bool ok;
  std::string_view error;  // expected text when not ok (empty: any)
  EtagWithHash want;       // what the record holds afterwards, ok or not
};

class EtagDecodeTest : public testing::TestWithParam<EtagDecodeCase> {};

TEST_P(EtagDecodeTest, FillsWhatDecodes) {
  const auto& c = GetParam();
  EtagWithHash got;
  auto r = DecodeEtagWithHash(unhex(c.wire), got);
  EXPECT_EQ(r.has_value(), c.ok) << (r ? "decoded" : r.error().message());
  if (!r && !c.error.empty()) {
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Compared after failures too, since callers can see the fields filled in before the fault.
  EXPECT_EQ(got, c.want);
}

// Key and value pairs without a map header. Each case puts its own count in front, such as 83 for
// three pairs, and can then reorder, drop or replace pairs. kTime holds 64 in hex, which is 100
// seconds.
const std::string kHash16 = "a448617368c410000102030405060708090a0b0c0d0e0f";
const std::string kETag = "a445546167a3616263";
const std::string kTime = "a454696d65d6ff00000064";

// The unknown keys carry nested values, an array of nil and 258 and a map from "a" to true, so
// skipping must get past whole containers to reach the next key. The truncated row promises three
// pairs and holds two. The forged header claims 2147483647 pairs, but decoding ends at the second
// key, where the input runs out.
INSTANTIATE_TEST_SUITE_P(
    Records, EtagDecodeTest,
    testing::Values(
        EtagDecodeCase{"any_key_order", "83" + kTime + kETag + kHash16, true, "", {hashOf(0), "abc", at(100)}},
        EtagDecodeCase{"unknown_keys_skipped",
                       "85" + kHash16 + "a3787878" "92c0cd0102" + kETag + "a179" "81a161c3" + kTime, true, "",
                       {hashOf(0), "abc", at(100)}},
        EtagDecodeCase{"short_hash", "83" "a448617368c40f000102030405060708090a0b0c0d0e" + kETag + kTime, false,
                       "invalid hash length", {}},
        EtagDecodeCase{"nil_hash", "83" "a448617368c0" + kETag + kTime, false, "invalid hash length", {}},
        EtagDecodeCase{"broken_time_keeps_earlier_fields", "83" + kHash16 + kETag + "a454696d65a3616263", false, "",
                       {hashOf(0), "abc", WallTime{}}},
        EtagDecodeCase{"truncated_after_etag", "83" + kHash16 + kETag, false, "", {hashOf(0), "abc", WallTime{}}},
        EtagDecodeCase{"not_a_map", "93c0c0c0", false, "", {}},
        EtagDecodeCase{"forged_huge_map", "df7fffffff" + kHash16, false, "", {hashOf(0), "", WallTime{}}},
        EtagDecodeCase{"empty", "", false, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

StorageData storageData(std::optional<std::vector<uint8_t>> data, WallTime time) {
  StorageData d;
  d.Data = std::move(data);
  d.Time = time;
  return d;
}

TEST(StorageDataTest, WireForms) {
  struct Case {
    std::string_view name;
    StorageData record;
    std::string prefix;  // the encoding up to the time
  };
  std::vector<Case> cases;
  cases.push_back({"absent_data_is_nil", storageData(std::nullopt, at(5)), "82a444617461c0"});
  cases.push_back({"empty_data_is_empty_bin", storageData(std::vector<uint8_t>{}, at(5)), "82a444617461c400"});
  cases.push_back({"short_bin8", storageData(std::vector<uint8_t>{1, 2, 3}, at(5)), "82a444617461c403010203"});
  // 300 bytes is more than one length byte can express, so the header is c5 with the length 01 2c.
  cases.push_back({"long_bin16", storageData(std::vector<uint8_t>(300, 7), at(5)), "82a444617461c5012c" + hex(std::string(300, '\x07'))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = hex(EncodeStorageData(c.record));
    EXPECT_EQ(wire, c.prefix + "a454696d65d6ff00000005");
    // Starts with other contents in both fields, so the test also shows that decoding overwrites
    // them and that nil clears old data.
    StorageData back{std::vector<uint8_t>{9}, at(1)};
    ASSERT_TRUE(DecodeStorageData(unhex(wire), back));
    EXPECT_EQ(back, c.record);
  }
}

TEST(StorageDataTest, StringDataAndBinaryKeysRead) {
  // Data written as a string value and keys written as binary still read.
  StorageData back;
  // Both keys are 4-byte binaries (c4 04), and the data is the two-character string a2 68 69.
  ASSERT_TRUE(DecodeStorageData(unhex("82c40444617461a26869c40454696d65d6ff00000001"), back));
  EXPECT_EQ(back.Data, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(back.Time, at(1));
}

TEST(StorageDataTest, DeepNestingIsRefused) {
  // An unknown key whose value nests arrays far deeper than any record: refused, not a crash.
  std::string nested;
  // 91 is an array of one element, so each byte adds a level. The closing c0 makes the whole input
  // well formed, which leaves the depth limit as the only reason to refuse it.
  for (int i = 0; i < 100000; ++i) nested += "91";
  StorageData back;
  EXPECT_FALSE(DecodeStorageData(unhex("81a178" + nested + "c0"), back));
}

}  // namespace
}  // namespace lunvo::component::cachefile

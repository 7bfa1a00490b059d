// The option texts, the padding settings and the drawing of padding.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/base/base64.h"
#include "transport/vless/encryption/instance.h"
#include "transport/vless/encryption/settings.h"

namespace lunvo::transport::vless::encryption {
namespace {

// Unpadded Base64 of n bytes takes n * 4 / 3 characters, rounded up: 32 gives 43, 33 gives 44, 64
// gives 86 and 1184 gives 1579, the lengths in the redacted errors below. The fill of 7 also makes
// an ML-KEM-768 key that parses: its 12-bit coefficients are 0x707 (1799) and 0x070 (112), both
// below q = 3329.
std::string key(size_t n, uint8_t fill = 7) {
  return EncodeBase64(std::string(n, char(fill)), Base64Alphabet::URL, false);
}

const std::string kPrefix = "mlkem768x25519plus.";

// With no error, layer = false stands for an accepted text that gives no instance, and the fields
// after it are then not compared.
struct ClientCase {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted
  bool layer = true;
  XorMode mode = XorMode::Native;
  bool zeroRTT = false;
  size_t keys = 0;
  std::string padding = {};
};

// Each text goes through ParseClientText and NewClient, so the rows cover the grammar and the
// checks made after it. "padding only" and "bad padding" fit the grammar, as splitKeys accepts a
// text without keys and leaves the padding unread; they fail later, hence their other error
// prefix.
TEST(ClientText, Table) {
  const std::string x = key(32), m = key(1184);
  const ClientCase cases[] = {
      {"empty", "", "", false},
      {"none", "none", "", false},
      {"three parts", kPrefix + "native.0rtt", "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"other name", "mlkem768x25519.native.0rtt." + x, "invaild vless encryption value: mlkem768x25519.native.0rtt.43"},
      {"bad mode", kPrefix + "fast.0rtt." + x, "invaild vless encryption value: mlkem768x25519plus.fast.0rtt.43"},
      {"bad rtt", kPrefix + "native.2rtt." + x, "invaild vless encryption value: mlkem768x25519plus.native.2rtt.43"},
      {"not base64", kPrefix + "native.1rtt.!!!!!!!!!!!!!!!!!!!!", "invaild vless encryption value: mlkem768x25519plus.native.1rtt.20"},
      {"33 bytes", kPrefix + "native.1rtt." + key(33), "invaild vless encryption value: mlkem768x25519plus.native.1rtt.44"},
      {"private length", kPrefix + "native.1rtt." + key(64), "invaild vless encryption value: mlkem768x25519plus.native.1rtt.86"},
      {"padding only", kPrefix + "native.1rtt.100-35-35", "failed to use encryption: empty nfsPKeysBytes"},
      {"bad padding", kPrefix + "native.1rtt.99-35-35." + x,
       "failed to use encryption: first padding length must not be smaller than 35"},
      {"x25519", kPrefix + "native.0rtt." + x, "", true, XorMode::Native, true, 1, ""},
      {"mlkem and padding", kPrefix + "xorpub.1rtt.100-35-35." + m + ".0-1-2", "", true, XorMode::Xorpub, false, 1,
       "100-35-35.0-1-2"},
      {"two keys", kPrefix + "random.0rtt." + x + "." + m, "", true, XorMode::Random, true, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseClientText(c.text);
    auto inst = NewClient(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(inst);
      EXPECT_EQ(inst.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(inst) << inst.error().message();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->has_value(), c.layer);
    EXPECT_EQ(*inst != nullptr, c.layer);
    if (!c.layer) continue;
    EXPECT_EQ((*t)->mode, c.mode);
    EXPECT_EQ((*t)->zeroRTT, c.zeroRTT);
    EXPECT_EQ((*t)->keys.size(), c.keys);
    EXPECT_EQ((*t)->padding, c.padding);
    EXPECT_EQ((*inst)->Mode, c.mode);
    EXPECT_EQ((*inst)->ZeroRTT, c.zeroRTT);
  }
}

// An ML-KEM-768 encapsulation key whose coefficients are not all below q does not parse.
TEST(ClientText, EncapsulationKeyIsChecked) {
  // Bytes of 0xff make every 12-bit coefficient 4095, above the largest allowed 3328. The length
  // is right, so the text itself parses and the key is refused after that.
  auto inst = NewClient(kPrefix + "native.1rtt." + key(1184, 0xff));
  ASSERT_FALSE(inst);
  EXPECT_TRUE(inst.error().message().starts_with("failed to use encryption: ")) << inst.error().message();
}

// The relay section's length follows the keys: 32 for one X25519 key, 1088 for one ML-KEM-768
// key, 32 + 32 + 1088 for the two in that order.
TEST(ClientText, RelaysLength) {
  // The zero fill gives coefficients of 0, so this ML-KEM-768 key passes the range check.
  const std::string x = key(32), m = key(1184, 0);
  for (auto [keys, want] : {std::pair{x, size_t(32)}, {m, size_t(1088)}, {x + "." + m, size_t(1152)}}) {
    auto inst = NewClient(kPrefix + "native.1rtt." + keys);
    ASSERT_TRUE(inst) << inst.error().message();
    EXPECT_EQ((*inst)->RelaysLength, want);
    EXPECT_EQ((*inst)->Hash32s.size(), (*inst)->NfsPKeys.size());
  }
  // Init succeeds once per instance: a second call fails even with the very same arguments.
  ClientInstance twice;
  ASSERT_TRUE(twice.Init({std::string(32, '\x09')}, XorMode::Native, false, ""));
  auto again = twice.Init({std::string(32, '\x09')}, XorMode::Native, false, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already initialized");
}

// to stays 0 when the text gives a single number; from and to are compared only in rows without an
// error.
struct ServerCase {
  const char* name;
  std::string text;
  std::string error;
  int64_t from = 0, to = 0;
};

TEST(ServerText, Table) {
  const std::string x = key(32), seed = key(64);
  // The first four rows show that the s is optional and ends the whole part, after a range too. In
  // "padding total" the lengths add up to 1111 + 65553 = 66664, past 65553; the gap's 3333 isn't
  // counted.
  const ServerCase cases[] = {
      {"600s", kPrefix + "native.600s." + x, "", 600, 0},
      {"range", kPrefix + "native.300-600." + x, "", 300, 600},
      {"range with s", kPrefix + "random.300-600s." + seed, "", 300, 600},
      {"off", kPrefix + "xorpub.0." + x, "", 0, 0},
      {"not a number", kPrefix + "native.soon." + x, "invaild vless decryption value: mlkem768x25519plus.native.soon.43"},
      {"bad upper", kPrefix + "native.300-x." + x, "invaild vless decryption value: mlkem768x25519plus.native.300-x.43"},
      {"three parts", kPrefix + "native.600s", "invaild vless decryption value: mlkem768x25519plus.native.600s"},
      {"public key length", kPrefix + "native.600s." + key(1184),
       "invaild vless decryption value: mlkem768x25519plus.native.600s.1579"},
      {"padding only", kPrefix + "native.600s.100-35-35", "failed to use decryption: empty nfsSKeysBytes"},
      {"padding total", kPrefix + "native.0." + x + ".100-111-1111.50-0-3333.100-60000-65553",
       "failed to use decryption: total padding length must not be larger than 65553"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = NewServer(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(inst);
      EXPECT_EQ(inst.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(inst) << inst.error().message();
    ASSERT_TRUE(*inst);
    EXPECT_EQ((*inst)->SecondsFrom, c.from);
    EXPECT_EQ((*inst)->SecondsTo, c.to);
    (*inst)->Close();
  }
  // No layer is a success that holds a null pointer, so a caller needs two tests: one for the
  // error and one for the instance.
  for (const char* none : {"", "none"}) {
    auto inst = NewServer(none);
    ASSERT_TRUE(inst);
    EXPECT_FALSE(*inst);
  }
}

// The decryption text holds private keys and its error is logged: the error keeps the fixed
// text and shows every key part as its length, never the key.
TEST(ServerText, ErrorsNeverShowKeys) {
  const std::string secret = key(32, 0x5a), seed = key(64, 0x33);
  // The three texts fail at different steps: the lifetime, the mode, and the decoding of a key cut
  // to 25 characters, a length unpadded Base64 can't have (25 mod 4 is 1). The first two stop
  // before a key is decoded, so redaction must not depend on decoding.
  for (const std::string& text : {kPrefix + "native.later." + secret + "." + seed, kPrefix + "nope.600s." + secret,
                                  "mlkem768x25519plus.native.600s." + secret.substr(0, 25) + "." + seed}) {
    SCOPED_TRACE(text);
    auto inst = NewServer(text);
    ASSERT_FALSE(inst);
    const std::string msg = inst.error().message();
    EXPECT_TRUE(msg.starts_with("invaild vless decryption value: ")) << msg;
    // Searching for the first 20 characters also catches a key that is printed only up to some
    // point.
    EXPECT_EQ(msg.find(secret.substr(0, 20)), std::string::npos) << msg;
    EXPECT_EQ(msg.find(seed.substr(0, 20)), std::string::npos) << msg;
  }
  EXPECT_EQ(RedactKeys(kPrefix + "native.600s." + secret + ".100-35-35." + seed),
            kPrefix + "native.600s.43.100-35-35.86");
  // The first three parts are never keys, however long.
  EXPECT_EQ(RedactKeys("mlkem768x25519plus.aaaaaaaaaaaaaaaaaaaaaaaa.b"), "mlkem768x25519plus.aaaaaaaaaaaaaaaaaaaaaaaa.b");
}

struct PaddingCase {
  const char* name;
  std::string text;
  std::string error;
  std::vector<PaddingTriple> lens = {}, gaps = {};
};

TEST(ParsePadding, Table) {
  // In "at the limit" 35 + 65518 is exactly 65553, the largest total allowed, and the gap with P =
  // 0 is still stored. "empty piece" splits 50--5 into "50", "" and "5", so a doubled dash is an
  // error, not a minus sign.
  const PaddingCase cases[] = {
      {"empty", "", "", {}, {}},
      {"smallest first", "100-35-35", "", {{100, 35, 35}}, {}},
      {"alternating", "100-111-1111.75-0-111.50-0-3333", "", {{100, 111, 1111}, {50, 0, 3333}}, {{75, 0, 111}}},
      {"extra pieces ignored", "100-35-40-9-9", "", {{100, 35, 40}}, {}},
      {"first chance below 100", "99-111-1111", "first padding length must not be smaller than 35"},
      {"first length below 35", "100-34-1111", "first padding length must not be smaller than 35"},
      {"first upper below 35", "100-111-34", "first padding length must not be smaller than 35"},
      {"two pieces", "100-35", "invalid padding lenth/gap parameter: 100-35"},
      {"empty piece", "100-35-35.50--5", "invalid padding lenth/gap parameter: 50--5"},
      {"empty part", "100-35-35.", "invalid padding lenth/gap parameter: "},
      {"not a number", "100-35-35.50-a-5", "parsing \"a\": invalid syntax"},
      {"at the limit", "100-35-35.0-0-0.100-0-65518", "", {{100, 35, 35}, {100, 0, 65518}}, {{0, 0, 0}}},
      // 1111 + 65553: the gap triple between them does not count.
      {"above the limit", "100-111-1111.50-0-3333.100-60000-65553", "total padding length must not be larger than 65553"},
      {"gaps do not count", "100-35-35.100-99999-99999", "", {{100, 35, 35}}, {{100, 99999, 99999}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ParsePadding appends, so each row needs fresh lists.
    std::vector<PaddingTriple> lens, gaps;
    auto r = ParsePadding(c.text, lens, gaps);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(lens, c.lens);
    EXPECT_EQ(gaps, c.gaps);
  }
}

TEST(RandBetween, NeverTheUpperBound) {
  EXPECT_EQ(randBetween(42, 42), 42);
  for (auto [a, b] : {std::pair<int64_t, int64_t>{5, 7}, {7, 5}}) {
    std::set<int64_t> seen;
    // With two possible values, 1000 draws miss one of them with a chance of about 2 to the power
    // of -999, so comparing whole sets doesn't make the test flaky.
    for (int i = 0; i < 1000; ++i) seen.insert(randBetween(a, b));
    EXPECT_EQ(seen, (std::set<int64_t>{5, 6}));
  }
}

TEST(CreatPadding, DefaultsAndChances) {
  for (int i = 0; i < 500; ++i) {
    // Empty lists select the defaults. The first length has P = 100, so it never falls to 0; the
    // second has P = 50 and a range that starts at 0, so a 0 can come from either draw.
    auto p = CreatPadding({}, {});
    ASSERT_EQ(p.lens.size(), 2u);
    ASSERT_EQ(p.gaps.size(), 1u);
    EXPECT_GE(p.lens[0], 111);
    EXPECT_LT(p.lens[0], 1111);
    EXPECT_GE(p.lens[1], 0);
    EXPECT_LT(p.lens[1], 3333);
    EXPECT_EQ(p.total, p.lens[0] + p.lens[1]);
    EXPECT_LT(p.gaps[0].count(), 111);
  }
  // Chance 100 always applies, 0 applies when the draw is 0 (1 in 100), 50 in 51 of 100.
  const std::vector<PaddingTriple> lens{{100, 40, 40}, {0, 7, 7}, {50, 9, 9}};
  std::map<int64_t, int> zero, half;
  const int rounds = 20000;
  for (int i = 0; i < rounds; ++i) {
    auto p = CreatPadding(lens, {{100, 3, 3}});
    ASSERT_EQ(p.lens[0], 40);
    ASSERT_EQ(p.gaps.size(), 1u);
    ASSERT_EQ(p.gaps[0].count(), 3);
    ++zero[p.lens[1]];
    ++half[p.lens[2]];
  }
  EXPECT_GT(zero[7], 100);  // about 200
  EXPECT_LT(zero[7], 320);
  // 51 of 100 in 20000 rounds is 10200, so the count must lie between 9600 and 10800. One standard
  // deviation is about 71, so chance alone hardly ever breaks the margin of 600.
  EXPECT_GT(half[9], rounds * 51 / 100 - 600);
  EXPECT_LT(half[9], rounds * 51 / 100 + 600);
  // Two keys in each map: 0 and 7 in zero, 0 and 9 in half.
  EXPECT_EQ(zero.size() + half.size(), 4u) << "only the value or 0";
}

}  // namespace
}  // namespace lunvo::transport::vless::encryption

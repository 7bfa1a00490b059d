// The traffic-pattern codec: base64 and protocol-buffer decoding with its errors, and the checks
// a decoded pattern must pass.
#include "transport/mieru/pattern.h"

#include <gtest/gtest.h>

namespace lunvo::transport::mieru {
namespace {

TEST(MieruPattern, DecodesTheWireForm) {
  // seed 1, unlock_all: the pattern profiles carry most often.
  auto p = DecodeTrafficPattern("CAEQAQ==");
  // Asserts rather than expects, so that a failed decode ends the test before p is dereferenced.
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->seed, 1);
  EXPECT_TRUE(p->unlock_all);
  EXPECT_FALSE(p->tcp_fragment);
  EXPECT_FALSE(p->nonce);

  // unlock_all stays false and is therefore not written, so the round trip also covers a field
  // restored from its default.
  TrafficPattern full;
  full.seed = -5;  // negative int32: ten-byte varint
  full.tcp_fragment = TCPFragment{true, 30};
  full.nonce = NoncePattern{3, true, 2, 8, {"00ff", "abcdef"}};
  auto back = DecodeTrafficPattern(EncodeTrafficPattern(full));
  ASSERT_TRUE(back) << back.error().message();
  // The defaulted comparison covers every member, including the order of the custom strings and
  // whether the optional parts are present.
  EXPECT_EQ(*back, full);
}

TEST(MieruPattern, DecodeErrors) {
  // The first two inputs fail in the base64 stage, the others in the wire reader. Messages are
  // compared whole, so a reworded error in the codec must be changed here too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "illegal base64 data: length is not a multiple of 4"},
      {"a*b=", "illegal base64 data at input byte 1"},
      {"CA==", "invalid protobuf message: truncated varint"},         // tag 1, no value
      {"Ggo=", "invalid protobuf message: truncated field"},           // field 3, length 10, no bytes
      {"AAA=", "invalid protobuf message: field number 0"},
      {"Dw==", "invalid protobuf message: wire type 7"},
      {"GgIQ", "invalid protobuf message: truncated field"},          // field 3 holding 2 bytes, 1 given
  };
  for (const auto& [in, err] : cases) {
    auto p = DecodeTrafficPattern(in);
    ASSERT_FALSE(p) << in;
    EXPECT_EQ(p.error().message(), err) << in;
  }
  // Unknown fields are skipped: field 9 (varint) then seed 2.
  auto p = DecodeTrafficPattern("SAEIAg==");
  ASSERT_TRUE(p) << p.error().message();
  // Reaching the seed shows that skip consumed exactly the unknown value; one byte too many or too
  // few would misread the next tag.
  EXPECT_EQ(p->seed, 2);
}

TEST(MieruPattern, Validation) {
  struct Case {
    std::string name;
    TrafficPattern p;
    std::string error;  // "" for valid
  };
  // Leaves the other parts at their defaults, so an error can come only from the nonce checks.
  auto withNonce = [](NoncePattern n) {
    TrafficPattern p;
    p.nonce = std::move(n);
    return p;
  };
  auto withFragment = [](int32_t sleep) {
    TrafficPattern p;
    p.tcp_fragment = TCPFragment{true, sleep};
    return p;
  };
  // Limits are tested on both sides: a sleep of 100 passes and 101 fails, a 12-byte custom string
  // passes and a 13-byte one fails. Where two checks could fire, the expected text fixes their
  // order: with lengths 13 and 13 the minimum is reported first.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"fragment_max", withFragment(100), ""},
      {"fragment_over", withFragment(101), "TCP fragment max sleep 101 is out of range [0, 100]"},
      {"fragment_negative", withFragment(-1), "TCP fragment max sleep -1 is out of range [0, 100]"},
      {"nonce_ok", withNonce({1, false, 0, 12, {}}), ""},
      {"nonce_type", withNonce({4, false, 0, 0, {}}), "invalid nonce type 4"},
      {"nonce_min", withNonce({0, false, 13, 13, {}}), "nonce min length 13 is out of range [0, 12]"},
      {"nonce_max", withNonce({0, false, 0, 13, {}}), "nonce max length 13 is out of range [0, 12]"},
      {"nonce_order", withNonce({0, false, 5, 4, {}}), "nonce min length 5 is larger than max length 4"},
      {"custom_hex", withNonce({3, false, 0, 0, {"0g"}}), "custom nonce \"0g\" is not valid hex"},
      {"custom_odd", withNonce({3, false, 0, 0, {"abc"}}), "custom nonce \"abc\" is not valid hex"},
      {"custom_long", withNonce({3, false, 0, 0, {"00112233445566778899aabbcc"}}),
       "custom nonce \"00112233445566778899aabbcc\" is longer than 12 bytes"},
      {"custom_none", withNonce({3, false, 0, 0, {}}), "custom nonce type needs at least one custom hex string"},
      {"custom_ok", withNonce({3, false, 0, 0, {"00112233445566778899aabb"}}), ""},
  };
  for (const auto& c : cases) {
    auto v = ValidateTrafficPattern(c.p);
    // Turns success into an empty message so that valid and invalid cases share one comparison;
    // the case name tells which row failed.
    EXPECT_EQ(v ? std::string() : v.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace lunvo::transport::mieru

// Variable-length integers, capsules and the streaming capsule reader, checked against the
// published integer examples and worked capsule bytes, with split, over-long and cut-off input.
#include "component/h3/capsule.h"

#include <gtest/gtest.h>

#include "component/h3/hex_testing.h"

#include "component/h3/varint.h"

namespace lunvo::component::h3 {
namespace {

using component::h3::testing::hex;

// Takes a by value, so a temporary such as the result of hex can be extended and returned while b
// is left alone.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct VarintCase {
  const char* bytes;
  uint64_t value;
  // When false, the row is only read: 40 25 is a two-byte spelling of 37, which AppendVarint
  // writes as the single byte 25.
  bool shortest;  // the form a writer produces
};

// The rows sit on both sides of the points where the encoding grows: 63 fits one byte and 64 needs
// two, 16383 fits two and 16384 needs four, and 2^30 - 1 fits four while 2^30 needs eight.
TEST(VarintTest, ReadsAndWritesTable) {
  const VarintCase cases[] = {
      {"25", 37, true},
      {"40 25", 37, false},
      {"7b bd", 15293, true},
      {"9d 7f 3e 7d", 494878333, true},
      {"c2 19 7c 5e ff 14 e8 8c", 151288809941952652ull, true},
      {"3f", 63, true},
      {"40 40", 64, true},
      {"7f ff", 16383, true},
      {"80 00 40 00", 16384, true},
      {"bf ff ff ff", (1ull << 30) - 1, true},
      {"c0 00 00 00 40 00 00 00", 1ull << 30, true},
      {"ff ff ff ff ff ff ff ff", kMaxVarint, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto b = hex(c.bytes);
    size_t used = 0;
    auto v = ReadVarint(b, &used);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.value);
    // The reader reports how far it got, and callers step over the integer by that count, so a
    // right value with a wrong length would still misplace what follows.
    EXPECT_EQ(used, b.size());
    if (c.shortest) {
      std::vector<uint8_t> out;
      AppendVarint(out, c.value);
      EXPECT_EQ(out, b);
      EXPECT_EQ(VarintLen(c.value), b.size());
    }
    // Every cut-off prefix asks for more bytes.
    for (size_t n = 0; n < b.size(); ++n) {
      // Length 0 is included: an empty span must also read as incomplete, which is what
      // CapsuleReader::Next relies on when its buffer is drained.
      EXPECT_FALSE(ReadVarint(std::span(b).first(n), &used).has_value()) << n;
    }
  }
}

// The heads follow from the two top bits of the first length byte, which give the integer's size.
// 1500 is 0x5dc, and the two-byte form adds 0x4000, giving 45 dc; 16384 is 0x4000, one past the
// two-byte range, so it becomes 80 00 40 00.
TEST(CapsuleTest, EncodesLengthsInShortestForm) {
  struct Case {
    size_t valueLen;
    const char* head;
  } cases[] = {{0, "00 00"}, {63, "00 3f"}, {64, "00 40 40"}, {1500, "00 45 dc"}, {16384, "00 80 00 40 00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.valueLen);
    std::vector<uint8_t> value(c.valueLen, 0xab);
    EXPECT_EQ(EncodeCapsule(kCapsuleDatagram, value), cat(hex(c.head), value));
  }
}

TEST(CapsuleTest, DatagramWithContextIdMatchesWorkedBytes) {
  // A 1500-byte IPv4 packet behind context id 0: the value is 1501 bytes, the length 45 dd.
  std::vector<uint8_t> packet(1500, 0x45);
  std::vector<uint8_t> value = cat(hex("00"), packet);
  // The context id is part of the capsule's value, so it follows the length and is counted by it:
  // 1 + 1500 = 1501, or 0x5dd.
  EXPECT_EQ(EncodeCapsule(kCapsuleDatagram, value), cat(hex("00 45 dd 00"), packet));
}

// Three capsules, one of a long type, one empty and one with a two-byte length.
std::vector<uint8_t> threeCapsules(std::vector<Capsule>* want) {
  *want = {{0x00, hex("45 00 00 14")}, {0x2575d601, {}}, {0x03, std::vector<uint8_t>(300, 0x07)}};
  std::vector<uint8_t> wire;
  for (const auto& c : *want) AppendCapsule(wire, c.type, c.value);
  return wire;
}

// Takes records until the reader wants more bytes. A framing error fails the test but still
// returns what was read, so the loop ends either way.
std::vector<Capsule> drain(CapsuleReader& r) {
  std::vector<Capsule> got;
  for (;;) {
    auto c = r.Next();
    // The message is built only when the expectation fails, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c || !*c) return got;
    got.push_back(std::move(**c));
  }
}

TEST(CapsuleReaderTest, SameCapsulesForEverySplit) {
  std::vector<Capsule> want;
  const auto wire = threeCapsules(&want);
  // Byte by byte, and every two-piece split.
  {
    CapsuleReader r;
    std::vector<Capsule> got;
    for (uint8_t b : wire) {
      // The span covers a loop variable that is gone after this pass, which works because Feed
      // copies the bytes into its own buffer.
      r.Feed(std::span(&b, 1));
      auto more = drain(r);
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(r.Finish().has_value());
  }
  // Both ends are included, so one of the two pieces is empty at cut 0 and at the full length; an
  // empty Feed must change nothing.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    CapsuleReader r;
    r.Feed(std::span(wire).first(cut));
    auto got = drain(r);
    r.Feed(std::span(wire).subspan(cut));
    auto rest = drain(r);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got, want) << "cut at " << cut;
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

TEST(CapsuleReaderTest, RefusesOverLongLengthBeforeItsValue) {
  // Exactly the limit is taken; one more is refused from its header alone, and the refusal
  // stays: a valid capsule fed afterwards is not read.
  std::vector<uint8_t> atLimit(kMaxCapsuleValue, 1);
  CapsuleReader ok;
  ok.Feed(EncodeCapsule(kCapsuleDatagram, atLimit));
  auto c = ok.Next();
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->value.size(), kMaxCapsuleValue);

  const struct {
    const char* name;
    std::vector<uint8_t> head;
  } cases[] = {
      {"limit plus one", [] {
         std::vector<uint8_t> h{0x00};
         AppendVarint(h, kMaxCapsuleValue + 1);
         return h;
       }()},
      {"largest varint", hex("00 ff ff ff ff ff ff ff ff")},
      {"four-byte length", hex("01 bf ff ff ff")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CapsuleReader r;
    // No value bytes are fed, so the error can only come from the announced length. A reader that
    // waited for the value first would return an empty optional here instead.
    r.Feed(k.head);
    auto got = r.Next();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrCapsuleTooLong()));
    r.Feed(EncodeCapsule(0, hex("01")));
    auto again = r.Next();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().Is(ErrCapsuleTooLong()));
    EXPECT_FALSE(r.Finish().has_value());
  }
}

// The first capsule holds exactly 4 bytes and comes out whole, though the same Feed also brought
// the bad head behind it. The second announces 5 and fails on the next call, so an error does not
// swallow records that came before it.
TEST(CapsuleReaderTest, HonoursASmallerLimit) {
  CapsuleReader r(4);
  r.Feed(hex("00 04 01 02 03 04 00 05"));
  auto first = r.Next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = r.Next();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrCapsuleTooLong()));
}

TEST(CapsuleReaderTest, StreamEndingInsideACapsuleIsTruncated) {
  // The cuts fall after the type, inside a two-byte length, after a head announcing 1501 bytes,
  // one byte short of a 3-byte value, and inside an eight-byte type.
  const char* cuts[] = {"00", "00 45", "00 45 dd", "00 03 01 02", "c0 00"};
  for (const char* cut : cuts) {
    SCOPED_TRACE(cut);
    CapsuleReader r;
    r.Feed(hex(cut));
    auto c = r.Next();
    ASSERT_TRUE(c.has_value());
    // Short input is not an error for Next, as more could still come; only Finish knows that the
    // stream is over.
    EXPECT_FALSE(c->has_value());
    auto end = r.Finish();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(ErrCapsuleTruncated()));
  }
  CapsuleReader clean;
  clean.Feed(hex("00 01 aa"));
  ASSERT_EQ(drain(clean).size(), 1u);
  // Finish accepts this because it counts unread bytes, even though the taken record may still lie
  // in the buffer until a later Feed drops it.
  EXPECT_TRUE(clean.Finish().has_value());
}

}  // namespace
}  // namespace lunvo::component::h3

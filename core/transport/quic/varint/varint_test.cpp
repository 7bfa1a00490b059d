/*
 * Checks the varint functions against a table of encodings and values, then at the edges: values
 * too large to encode and streams that stop early. Each table row goes through two tests, one
 * parsing and encoding in memory, the other reading from a fake connection that limits the bytes
 * per read. RunSync drives the coroutine reads, on a Runtime local to the test.
 */
#include "transport/quic/varint/varint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/testing/testing.h"

namespace lunvo::transport::quic {
namespace {

// Takes two digits at a time; an odd last digit is dropped silently, so "7bb" gives only 7b.
std::vector<std::byte> hex(std::string_view h) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Serves its bytes `step` at a time, then ends the stream.
class ChunkConn final : public common::base::testing::InertConn<> {
public:
  // step must not be 0, or reads would return no bytes without ever reaching the end.
  ChunkConn(std::vector<std::byte> in, size_t step) : in_(std::move(in)), step_(step) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // The end shows only on a read after the last byte, so a cut varint first yields the bytes it
    // has.
    if (pos_ >= in_.size()) co_return Fail(errors::EOF_());
    const size_t n = std::min({b.size(), in_.size() - pos_, step_});
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // Public so that a test can check how many bytes the reader took.
  size_t pos_ = 0;

private:
  std::vector<std::byte> in_;
  size_t step_;
};

struct VarintCase {
  std::string_view name;
  std::string_view wire;
  uint64_t value;
  bool shortest;  // whether encoding value gives wire back
};

// The worked values of RFC 9000 appendix A.1, the two-byte form of 37 it also shows, and the edges
// of each length.
const VarintCase kCases[] = {
    {"rfc_one_byte", "25", 37, true},
    {"rfc_two_byte_form_of_37", "4025", 37, false},
    {"rfc_two_bytes", "7bbd", 15293, true},
    {"rfc_four_bytes", "9d7f3e7d", 494878333, true},
    {"rfc_eight_bytes", "c2197c5eff14e88c", 151288809941952652ull, true},
    {"largest_one_byte", "3f", 63, true},
    {"smallest_two_bytes", "4040", 64, true},
    {"largest_two_bytes", "7fff", 16383, true},
    {"smallest_four_bytes", "80004000", 16384, true},
    {"largest_four_bytes", "bfffffff", (1u << 30) - 1, true},
    {"smallest_eight_bytes", "c000000040000000", 1u << 30, true},
    {"largest", "ffffffffffffffff", kMaxVarint, true},
};

class VarintTableTest : public testing::TestWithParam<VarintCase> {};

TEST_P(VarintTableTest, ParsesAndEncodes) {
  const auto& c = GetParam();
  const auto wire = hex(c.wire);
  std::vector<std::byte> padded = wire;
  padded.push_back(std::byte{0xee});  // what follows is not taken
  const auto got = ParseVarint(padded);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, c.value);
  EXPECT_EQ(got->len, wire.size());
  // Every shorter prefix is a truncation.
  for (size_t n = 0; n < wire.size(); ++n) EXPECT_FALSE(ParseVarint(std::span(wire).first(n))) << n;
  std::vector<std::byte> out;
  ASSERT_TRUE(AppendVarint(out, c.value));
  EXPECT_EQ(out.size(), VarintLen(c.value));
  // The row that is not shortest, 4025 for 37, encodes again as the single byte 25, hence the
  // smaller size.
  if (c.shortest) EXPECT_EQ(out, wire);
  else EXPECT_LT(out.size(), wire.size());
}

TEST_P(VarintTableTest, ReadsFromAStreamOneByteAtATime) {
  const auto& c = GetParam();
  Runtime rt{1};
  auto wire = hex(c.wire);
  wire.push_back(std::byte{0x01});
  // At one byte per read the eight-byte rows need eight reads, so the reader must gather the rest
  // over several of them.
  ChunkConn conn(wire, 1);
  const auto got = RunSync(rt.executor(), ReadVarint(conn));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.value);
  EXPECT_EQ(conn.pos_, wire.size() - 1);  // the next byte stays in the stream
}

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Quic, VarintTableTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VarintTest, RefusesValuesPastTheLargest) {
  // Starts with one byte in place, so that a refusal which cleared the vector would show as well
  // as one which appended.
  std::vector<std::byte> out{std::byte{7}};
  EXPECT_FALSE(AppendVarint(out, kMaxVarint + 1));
  EXPECT_FALSE(AppendVarint(out, ~uint64_t{0}));
  EXPECT_EQ(out.size(), 1u);  // nothing appended
  EXPECT_EQ(VarintLen(kMaxVarint + 1), 0u);
}

TEST(VarintTest, StreamEndsAreTold) {
  Runtime rt{1};
  ChunkConn empty({}, 1);
  const auto atStart = RunSync(rt.executor(), ReadVarint(empty));
  ASSERT_FALSE(atStart);
  EXPECT_TRUE(atStart.error().Is(errors::EOF_()));
  // Each cut has fewer bytes than its first byte announces: c2 asks for 8 and gets 7 or 1, 9d asks
  // for 4 and gets 2, 7b asks for 2 and gets 1.
  for (std::string_view cut : {"c2197c5eff14e8", "c2", "9d7f", "7b"}) {
    ChunkConn truncated(hex(cut), 3);
    const auto inside = RunSync(rt.executor(), ReadVarint(truncated));
    ASSERT_FALSE(inside) << cut;
    EXPECT_TRUE(inside.error().Is(errors::UnexpectedEOF())) << cut << ": " << inside.error().message();
  }
}

}  // namespace
}  // namespace lunvo::transport::quic

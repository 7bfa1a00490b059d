// Vision's frame layout, padding lengths, the cutting of long writes and the inspection of the
// inner traffic, each against tables worked out here from the format's rules.
#include "transport/vless/vision/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lunvo::transport::vless::vision {
namespace {

// Takes ints because std::byte has no implicit conversion from number or character literals, which
// lets the tables mix both.
std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}

// draw is passed in rather than generated, which makes each expected length exact.
struct PaddingCase {
  const char* name;
  size_t content;
  bool longPadding;
  uint32_t draw;
  uint16_t want;
};

class PaddingTest : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(PaddingTest, MatchesTable) {
  const auto& c = GetParam();
  EXPECT_EQ(PaddingLength(c.content, c.longPadding, c.draw), c.want);
}

// Long padding brings content plus padding to 900 + (draw mod 500); short padding is draw mod
// 256; 900 content bytes or more get none.
INSTANTIATE_TEST_SUITE_P(
    Vision, PaddingTest,
    ::testing::Values(PaddingCase{"EmptyLowestDraw", 0, true, 0, 900}, PaddingCase{"EmptyHighestDraw", 0, true, 499, 1399},
                      PaddingCase{"EmptyDrawWraps", 0, true, 500, 900},
                      PaddingCase{"HundredBytes", 100, true, 37, 837},
                      PaddingCase{"JustBelowFloor", 899, true, 0, 1},
                      PaddingCase{"AtFloorNone", 900, true, 499, 0},
                      PaddingCase{"ThousandBytesHandshake", 1000, true, 123, 0},
                      PaddingCase{"ShortPadding", 5, false, 300, 44},
                      PaddingCase{"ShortPaddingBig", 5, false, 255, 255},
                      PaddingCase{"ShortPaddingLargeContentNone", 900, false, 7, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// Uses one slot for two frames: the first must send and empty it, the second must then begin
// directly with its command byte.
TEST(VisionFrame, FirstFrameCarriesTheUUIDOnce) {
  std::vector<std::byte> slot(16);
  for (size_t i = 0; i < 16; ++i) slot[i] = std::byte(0xa0 + i);
  const auto want_uuid = slot;
  std::vector<std::byte> out;
  AppendFrame(out, kCommandContinue, B({'h', 'i'}), 3, slot);
  std::vector<std::byte> want = want_uuid;
  // Command 0, content length 2, padding length 3, the two content bytes, then three zero bytes of
  // padding.
  for (auto b : B({0, 0, 2, 0, 3, 'h', 'i', 0, 0, 0})) want.push_back(b);
  EXPECT_EQ(out, want);
  EXPECT_TRUE(slot.empty());
  out.clear();
  // The two bytes of 0x0102 differ, so swapping them in either AppendFrame or ParseHeader would
  // show up in the checks below.
  AppendFrame(out, kCommandDirect, B({'x'}), 0x0102, slot);
  ASSERT_EQ(out.size(), 5u + 1 + 0x0102);
  EXPECT_EQ(std::vector<std::byte>(out.begin(), out.begin() + 6), B({2, 0, 1, 1, 2, 'x'}));
  const auto h = ParseHeader(std::span<const std::byte, 5>(out.data(), 5));
  EXPECT_EQ(h.command, 2);
  EXPECT_EQ(h.content, 1);
  EXPECT_EQ(h.padding, 0x0102);
}

// A buffer of n bytes with application-data record headers at the given positions.
std::vector<std::byte> withHeaders(size_t n, std::vector<size_t> at) {
  // The filler 0x41 occurs in no searched pattern, so headers exist only where they are placed.
  // Each position needs two more bytes behind it within n.
  std::vector<std::byte> b(n, std::byte{0x41});
  for (size_t p : at) {
    b[p] = std::byte{0x17};
    b[p + 1] = std::byte{0x03};
    b[p + 2] = std::byte{0x03};
  }
  return b;
}

// The pieces of a case add up to its size, since cutting drops nothing.
struct ReshapeCase {
  const char* name;
  size_t size;
  std::vector<size_t> headers;
  std::vector<size_t> pieces;
};

class ReshapeTest : public ::testing::TestWithParam<ReshapeCase> {};

// Only the lengths are compared; the content matters solely through the positions of the headers.
TEST_P(ReshapeTest, MatchesTable) {
  const auto& c = GetParam();
  EXPECT_EQ(ReshapeLengths(withHeaders(c.size, c.headers)), c.pieces);
}

// The limit is 8192 - 21 = 8171. In LongRunOfRecords the header at 16000 is out of reach twice, at
// 16000 and then at 11904, so 4096 bytes go each time; it then lies at 7808 in the remaining 11808
// bytes and is cut there, leaving 4000. In HeaderAt21 the rest starts with the header itself, at
// offset 0, which is below 21, so the next cut falls back to 4096.
INSTANTIATE_TEST_SUITE_P(
    Vision, ReshapeTest,
    ::testing::Values(ReshapeCase{"Small", 100, {}, {100}}, ReshapeCase{"JustBelowLimit", 8170, {5000}, {8170}},
                      ReshapeCase{"AtLimitNoHeader", 8171, {}, {4096, 4075}},
                      ReshapeCase{"TenThousandHeaderAt5000", 10000, {5000}, {5000, 5000}},
                      ReshapeCase{"LastHeaderCounts", 10000, {3000, 6000}, {6000, 4000}},
                      ReshapeCase{"HeaderTooEarly", 10000, {20}, {4096, 5904}},
                      ReshapeCase{"HeaderAt21", 10000, {21}, {21, 4096, 5883}},
                      ReshapeCase{"HeaderPastLimit", 10000, {9000}, {4096, 5904}},
                      ReshapeCase{"LongRunOfRecords", 20000, {16000}, {4096, 4096, 7808, 4000}}),
    [](const auto& i) { return std::string(i.param.name); });

// A TLS server hello record: session id of sidLen bytes, the cipher suite, and the TLS 1.3
// supported_versions extension when tls13.
std::vector<std::byte> serverHello(uint16_t suite, bool tls13, size_t sidLen = 32) {
  // With the default session id and tls13 set, the body has 118 bytes, the message 122 and the
  // record 127, with the suite at offsets 76 and 77 of the record. The split cases further down
  // depend on these positions.
  std::vector<std::byte> body = B({0x03, 0x03});
  body.resize(body.size() + 32, std::byte{0x55});  // random
  body.push_back(std::byte(sidLen));
  body.resize(body.size() + sidLen, std::byte{0x66});
  body.push_back(std::byte(suite >> 8));
  body.push_back(std::byte(suite));
  body.push_back(std::byte{0});  // compression
  std::vector<std::byte> ext = B({0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20});  // key_share
  ext.resize(ext.size() + 32, std::byte{0x77});
  // Added last, so the extension fills the record's final six bytes, offsets 121 to 126, and any
  // shorter first part leaves at least some of it for the next packet.
  if (tls13) {
    for (auto b : B({0x00, 0x2b, 0x00, 0x02, 0x03, 0x04})) ext.push_back(b);
  }
  body.push_back(std::byte(ext.size() >> 8));
  body.push_back(std::byte(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<std::byte> msg = {std::byte{2}, std::byte(body.size() >> 16), std::byte(body.size() >> 8), std::byte(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  std::vector<std::byte> rec = B({0x16, 0x03, 0x03});
  rec.push_back(std::byte(msg.size() >> 8));
  rec.push_back(std::byte(msg.size()));
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

// Only the start of a hello: the record header announces 64 bytes, but the filter needs no more
// than the type byte at offset 5. Version bytes 03 01 keep it from matching the server pattern, so
// the client branch is the one tested.
std::vector<std::byte> clientHello() { return B({0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00, 0x3c, 0x03, 0x03}); }

// packetsLeft tells the two endings apart: 0 when a verdict stopped the inspection, otherwise 8
// less the number of packets fed.
struct FilterCase {
  const char* name;
  std::vector<std::vector<std::byte>> packets;
  bool isTLS, tls12orAbove, enableXTLS;
  uint16_t cipher;
  int packetsLeft;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

// Each case gets a fresh filter and feeds its packets in order; only the state after the last one
// is checked.
TEST_P(FilterTest, MatchesTable) {
  const auto& c = GetParam();
  TLSFilter f;
  for (const auto& p : c.packets) f.Filter(p);
  const auto s = f.Get();
  EXPECT_EQ(s.isTLS, c.isTLS);
  EXPECT_EQ(s.isTLS12orAbove, c.tls12orAbove);
  EXPECT_EQ(s.enableXTLS, c.enableXTLS);
  EXPECT_EQ(s.cipher, c.cipher);
  EXPECT_EQ(s.packetsToFilter, c.packetsLeft);
}

// to is clamped to the end, so a large value such as 1000 means the rest; from is not clamped and
// must lie within b.
std::vector<std::byte> part(const std::vector<std::byte>& b, size_t from, size_t to) {
  return std::vector<std::byte>(b.begin() + long(from), b.begin() + long(std::min(to, b.size())));
}

const auto kHello13 = serverHello(0x1301, true);

// SplitServerHello: the first 90 bytes include the suite and leave 127 - 90 = 37 to come, and the
// second part holds exactly those 37 with the extension at its end. CutBeforeSuite: 60 bytes are
// under the 79 needed to read the suite, so cipher stays 0 although the extension is still found
// in the remaining 67. Tls12 ends at 0 packets as well, because the whole record was searched
// without finding the extension.
INSTANTIATE_TEST_SUITE_P(
    Vision, FilterTest,
    ::testing::Values(
        FilterCase{"ClientHelloOnly", {clientHello()}, true, false, false, 0, 7},
        FilterCase{"Tls13Aes128Gcm", {clientHello(), kHello13}, true, true, true, 0x1301, 0},
        FilterCase{"Tls13Chacha", {serverHello(0x1303, true)}, true, true, true, 0x1303, 0},
        FilterCase{"Tls13Ccm8IsNotDirect", {serverHello(0x1305, true)}, true, true, false, 0x1305, 0},
        FilterCase{"Tls13UnknownSuite", {serverHello(0x00ff, true)}, true, true, false, 0x00ff, 0},
        FilterCase{"Tls12", {serverHello(0xc02f, false)}, true, true, false, 0xc02f, 0},
        FilterCase{"ShortSessionId", {serverHello(0x1302, true, 0)}, true, true, true, 0x1302, 0},
        // The supported_versions extension arrives in the second read: judged there.
        FilterCase{"SplitServerHello", {part(kHello13, 0, 90), part(kHello13, 90, 1000)}, true, true, true, 0x1301, 0},
        // Cut before the cipher suite: no suite is known, so no direct mode even for TLS 1.3.
        FilterCase{"CutBeforeSuite", {part(kHello13, 0, 60), part(kHello13, 60, 1000)}, true, true, false, 0, 0},
        FilterCase{"NotTls", {B({'G', 'E', 'T', ' ', '/', ' ', 'H'}), B({'x'})}, false, false, false, 0, 6}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(VisionFilter, InspectsAtMostEightPackets) {
  TLSFilter f;
  // Two bytes match neither handshake pattern, so each call only uses up one packet of the budget.
  for (int i = 0; i < 8; ++i) f.Filter(B({'x', 'y'}));
  EXPECT_EQ(f.Get().packetsToFilter, 0);
  // This hello alone would set isTLS if it were inspected, so the flag staying false shows that
  // the call returned early.
  f.Filter(kHello13);
  EXPECT_FALSE(f.Get().isTLS) << "a ninth packet is not looked at";
}

}  // namespace
}  // namespace lunvo::transport::vless::vision

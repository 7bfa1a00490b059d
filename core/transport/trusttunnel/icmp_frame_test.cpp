// The ICMP tunnel's echo records: bytes built by hand from the field table, both address
// families, and records read from every split.
#include "transport/trusttunnel/icmp_frame.h"

#include <gtest/gtest.h>

namespace lunvo::transport::trusttunnel {
namespace {

// Reads pairs of lower-case digits: "c0" gives 12 << 4 | 0 = 192. Spaces may stand between bytes
// but not inside one.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') continue;
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    ++i;
  }
  return out;
}

IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

TEST(IcmpFrameTest, EncodesTheFieldTables) {
  std::vector<uint8_t> req;
  AppendIcmpRequest(req, {0x1234, ip("192.0.2.1"), 7, 64, 56});
  // The IPv4 address sits behind twelve zero bytes; 64 and 56 appear as 40 and 0038.
  EXPECT_EQ(req, hex("1234 000000000000000000000000c0000201 0007 40 0038"));
  std::vector<uint8_t> reply;
  AppendIcmpReply(reply, {0x1234, ip("2001:db8::1"), 3, 1, 0xfffe});
  EXPECT_EQ(reply, hex("1234 20010db8000000000000000000000001 03 01 fffe"));
  EXPECT_EQ(ParseIcmpRequest(std::span<const uint8_t, kIcmpRequestSize>(req.data(), kIcmpRequestSize)),
            (IcmpEchoRequest{0x1234, ip("192.0.2.1"), 7, 64, 56}));
  EXPECT_EQ(ParseIcmpReply(std::span<const uint8_t, kIcmpReplySize>(reply.data(), kIcmpReplySize)),
            (IcmpEchoReply{0x1234, ip("2001:db8::1"), 3, 1, 0xfffe}));
}

template <class Record, class Append>
void readsEverySplit(const std::vector<Record>& want, Append append) {
  std::vector<uint8_t> wire;
  for (const auto& r : want) append(wire, r);
  // Both ends are included: two requests make 46 bytes and 47 cuts, and at 0 and 46 one piece is
  // empty. A cut at 30 leaves 7 bytes of the second record waiting for the second Feed.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    IcmpReader<Record> r;
    std::vector<Record> got;
    r.Feed(std::span(wire).first(cut));
    while (auto x = r.Next()) got.push_back(*x);
    r.Feed(std::span(wire).subspan(cut));
    while (auto x = r.Next()) got.push_back(*x);
    ASSERT_EQ(got, want) << cut;
    EXPECT_TRUE(r.Finish().has_value());
  }
  IcmpReader<Record> cutShort;
  cutShort.Feed(std::span(wire).first(wire.size() - 1));
  // Finish also fails on whole records still buffered, so they are taken out first; the 22 bytes
  // left of the last request are then the only cause.
  while (cutShort.Next()) {
  }
  auto end = cutShort.Finish();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(errors::UnexpectedEOF()));
}

TEST(IcmpReaderTest, ReadsRequestsAndRepliesForEverySplit) {
  readsEverySplit<IcmpEchoRequest>({{1, ip("192.0.2.1"), 1, 64, 56}, {2, ip("2001:db8::2"), 2, 1, 0}},
                                   [](auto& out, const auto& r) { AppendIcmpRequest(out, r); });
  // In the 16-byte form ::1 starts with twelve zero bytes, as a padded IPv4 address does, and must
  // still come back as IPv6.
  readsEverySplit<IcmpEchoReply>({{1, ip("192.0.2.1"), 0, 0, 1}, {1, ip("::1"), 3, 3, 2}},
                                 [](auto& out, const auto& r) { AppendIcmpReply(out, r); });
}

}  // namespace
}  // namespace lunvo::transport::trusttunnel

// The UDP multiplexing records: the worked bytes of both directions, the 16-byte address form,
// records read back from every split, and the framing errors that end the tunnel's reading.
#include "transport/trusttunnel/udp_frame.h"

#include <gtest/gtest.h>

namespace lunvo::transport::trusttunnel {
namespace {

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

Addr udp(std::string_view text) { return Addr::Udp(*AddrPort::Parse(text)); }
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

std::vector<uint8_t> record(const std::vector<uint8_t>& header, const std::vector<uint8_t>& payload) {
  auto r = header;
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

TEST(UdpFrameTest, ClientHeaderMatchesWorkedBytes) {
  // Ten payload bytes to 192.0.2.1:53 under our own name: 57 bytes in all, length field 53.
  auto h = ClientDatagramHeader(udp("192.0.2.1:53"), 10);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, hex("00 00 00 35 000000000000000000000000000000000000 000000000000000000000000c0000201 0035 06 "
                    "6f7276616e65"));
  EXPECT_EQ(h->size() + 10, 57u);
  // The public example: the name "demo" gives the length 51.
  auto demo = ClientDatagramHeader(udp("192.0.2.1:53"), 10, "demo");
  ASSERT_TRUE(demo.has_value());
  EXPECT_EQ(*demo, hex("00 00 00 33 000000000000000000000000000000000000 000000000000000000000000c0000201 0035 04 "
                       "64656d6f"));
}

TEST(UdpFrameTest, ServerHeaderMatchesWorkedBytes) {
  auto h = ServerDatagramHeader(udp("[2001:db8::7]:4500"), 0);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, hex("00 00 00 24 20010db8000000000000000000000007 1194 000000000000000000000000000000000000"));
  EXPECT_EQ(h->size(), kServerHeaderSize);
}

TEST(UdpFrameTest, PaddedAddressForm) {
  struct Case {
    const char* addr;
    const char* bytes;
    const char* readBack;
  } cases[] = {
      {"192.0.2.1", "000000000000000000000000c0000201", "192.0.2.1"},
      {"2001:db8::1", "20010db8000000000000000000000001", "2001:db8::1"},
      {"::1", "00000000000000000000000000000001", "::1"},
      {"0.0.0.0", "00000000000000000000000000000000", "0.0.0.0"},
      // IPv4 0.0.0.1 cannot travel: it reads back as the IPv6 loopback.
      {"0.0.0.1", "00000000000000000000000000000001", "::1"},
      // The mapped form is an IPv6 address here, not IPv4.
      {"::ffff:192.0.2.1", "00000000000000000000ffffc0000201", "::ffff:192.0.2.1"},
      {"::", "00000000000000000000000000000000", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::vector<uint8_t> out;
    AppendPaddedIp(out, ip(c.addr));
    EXPECT_EQ(out, hex(c.bytes));
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(ParsePaddedIp(std::span<const uint8_t, 16>(out.data(), 16)), ip(c.readBack));
  }
}

TEST(UdpFrameTest, RefusesDomainsAndOverLongPayloads) {
  const Addr domain = Addr::Socks("example.com", 53, "udp");
  const Addr unset = Addr::Udp(AddrPort());
  for (auto got : {ClientDatagramHeader(domain, 1), ServerDatagramHeader(domain, 1), ClientDatagramHeader(unset, 1),
                   ServerDatagramHeader(unset, 1)}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "only support IP");
  }
  EXPECT_TRUE(ClientDatagramHeader(udp("192.0.2.1:53"), kMaxUdpPayload).has_value());
  for (auto got : {ClientDatagramHeader(udp("192.0.2.1:53"), kMaxUdpPayload + 1),
                   ServerDatagramHeader(udp("192.0.2.1:53"), kMaxUdpPayload + 1)}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrUdpPayloadTooLong()));
  }
}

TEST(UdpFrameTest, LongNameIsCutTo255) {
  const std::string name(300, 'x');
  auto h = ClientDatagramHeader(udp("192.0.2.1:53"), 3, name);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->size(), kClientFrontHeadroom);
  EXPECT_EQ((*h)[40], 255);
  EXPECT_EQ((*h)[3], 37 + 255 + 3 - 256);  // length 295 = 0x127
  EXPECT_EQ((*h)[2], 1);
}

struct Stream {
  std::vector<uint8_t> wire;
  std::vector<UdpDatagram> want;
};

Stream clientStream() {
  Stream s;
  const std::pair<const char*, std::string> sends[] = {
      {"192.0.2.1:53", "demo"}, {"[2001:db8::1]:443", ""}, {"0.0.0.1:7", std::string(255, 'n')}};
  uint8_t fill = 1;
  for (const auto& [dest, name] : sends) {
    std::vector<uint8_t> payload(fill * 5u, fill);
    auto h = ClientDatagramHeader(udp(dest), payload.size(), name);
    auto r = record(*h, payload);
    s.wire.insert(s.wire.end(), r.begin(), r.end());
    auto ap = *AddrPort::Parse(dest);
    if (ap.Addr() == ip("0.0.0.1")) ap = AddrPort(ip("::1"), ap.Port());
    s.want.push_back({ap, payload});
    ++fill;
  }
  return s;
}

Stream serverStream() {
  Stream s;
  const char* sources[] = {"192.0.2.1:53", "[2001:db8::1]:443", "10.1.2.3:65535"};
  uint8_t fill = 0;
  for (const char* src : sources) {
    std::vector<uint8_t> payload(fill * 7u, fill);
    auto r = record(*ServerDatagramHeader(udp(src), payload.size()), payload);
    s.wire.insert(s.wire.end(), r.begin(), r.end());
    s.want.push_back({*AddrPort::Parse(src), payload});
    ++fill;
  }
  return s;
}

std::vector<UdpDatagram> drain(DatagramReader& r) {
  std::vector<UdpDatagram> got;
  for (;;) {
    auto d = r.Next();
    EXPECT_TRUE(d.has_value()) << d.error().message();
    if (!d || !*d) return got;
    got.push_back(std::move(**d));
  }
}

TEST(DatagramReaderTest, ReadsBothDirectionsForEverySplit) {
  for (Sender from : {Sender::Client, Sender::Server}) {
    const Stream s = from == Sender::Client ? clientStream() : serverStream();
    SCOPED_TRACE(from == Sender::Client ? "from client" : "from server");
    for (size_t cut = 0; cut <= s.wire.size(); ++cut) {
      DatagramReader r(from);
      r.Feed(std::span(s.wire).first(cut));
      auto got = drain(r);
      r.Feed(std::span(s.wire).subspan(cut));
      auto rest = drain(r);
      got.insert(got.end(), rest.begin(), rest.end());
      ASSERT_EQ(got, s.want) << "cut at " << cut;
      EXPECT_TRUE(r.Finish().has_value());
    }
    DatagramReader bytewise(from);
    std::vector<UdpDatagram> got;
    for (uint8_t b : s.wire) {
      bytewise.Feed(std::span(&b, 1));
      auto more = drain(bytewise);
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, s.want);
  }
}

TEST(DatagramReaderTest, FramingErrorsAreFinal) {
  auto withLength = [](std::vector<uint8_t> rec, uint32_t length) {
    for (int i = 0; i < 4; ++i) rec[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    return rec;
  };
  const auto toServer = *ClientDatagramHeader(udp("192.0.2.1:53"), 0, "");  // N = 0
  const auto toClient = *ServerDatagramHeader(udp("192.0.2.1:53"), 0);
  const auto named = *ClientDatagramHeader(udp("192.0.2.1:53"), 0, "demo");
  struct Case {
    const char* name;
    Sender from;
    std::vector<uint8_t> wire;
    const char* text;  // nullptr: ErrUdpPayloadTooLong
  } cases[] = {
      {"server reads 30 with no name", Sender::Client, withLength(toServer, 30), "invalid udp length: 30"},
      {"server reads 36 with no name", Sender::Client, withLength(toServer, 36), "invalid udp length: 36"},
      {"server reads 40 with a 4-byte name", Sender::Client, withLength(named, 40), "invalid udp length: 40"},
      {"client reads 35", Sender::Server, withLength(toClient, 35), "invalid udp length: 35"},
      {"client reads 0", Sender::Server, withLength(toClient, 0), "invalid udp length: 0"},
      {"client reads a 4 GiB record", Sender::Server, withLength(toClient, 0xffffffff), nullptr},
      {"server reads one byte too many", Sender::Client, withLength(toServer, 37 + 65536), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramReader r(c.from);
    r.Feed(c.wire);
    auto got = r.Next();
    ASSERT_FALSE(got.has_value());
    if (c.text) {
      EXPECT_EQ(got.error().message(), c.text);
      EXPECT_TRUE(got.error().Is(ErrInvalidUdpLength()));
    } else {
      EXPECT_TRUE(got.error().Is(ErrUdpPayloadTooLong()));
    }
    // The position is lost: a good record afterwards is not read.
    auto good = c.from == Sender::Client ? *ClientDatagramHeader(udp("192.0.2.1:53"), 0) : toClient;
    r.Feed(good);
    auto again = r.Next();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().SameAs(got.error()));
    EXPECT_FALSE(r.Finish().has_value());
  }
  // The largest payload is still a record.
  DatagramReader big(Sender::Server);
  big.Feed(record(*ServerDatagramHeader(udp("192.0.2.1:53"), kMaxUdpPayload), std::vector<uint8_t>(kMaxUdpPayload, 3)));
  auto d = big.Next();
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->payload.size(), kMaxUdpPayload);
}

TEST(DatagramReaderTest, BodyEndingInsideARecord) {
  const auto s = serverStream();
  for (size_t cut : {size_t{1}, size_t{39}, size_t{41}, s.wire.size() - 1}) {
    SCOPED_TRACE(cut);
    DatagramReader r(Sender::Server);
    r.Feed(std::span(s.wire).first(cut));
    drain(r);
    auto end = r.Finish();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(errors::UnexpectedEOF()));
  }
}

}  // namespace
}  // namespace lunvo::transport::trusttunnel

#include "transport/hysteria/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "common/base/testing/testing.h"

namespace lunvo::transport::hysteria {
namespace {

using common::base::testing::InertConn;

Bytes hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string clean;
  for (char c : h)
    if (c != ' ') clean += c;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(std::byte((nib(clean[i]) << 4) | nib(clean[i + 1])));
  return out;
}
Bytes raw(std::string_view s) { return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A stream that gives its bytes `step` at a time (0: as much as asked), counts what was taken,
// and records every write.
struct ScriptedConn final : InertConn<> {
  Bytes in;
  size_t pos = 0;
  size_t step = 0;
  std::vector<Bytes> writes;
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (pos == in.size()) co_return std::unexpected(errors::EOF_());
    size_t n = std::min(b.size(), in.size() - pos);
    if (step) n = std::min(n, step);
    std::memcpy(b.data(), in.data() + pos, n);
    pos += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
};

template <typename T>
T run(Task<T> t) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

TEST(HysteriaHello, ClientHelloBytes) {
  struct Case {
    uint64_t send, recv;
    std::string auth;
    std::string want;
  } cases[] = {
      // The reference's worked value: 19 bytes.
      {0, 0, "", "03 0000000000000000 0000000000000000 0000"},
      {0x0102030405060708, 12'500'000, "pw", "03 0102030405060708 0000000000bebc20 0002 7077"},
      {~uint64_t(0), 1, "", "03 ffffffffffffffff 0000000000000001 0000"},
  };
  for (const auto& c : cases) {
    auto enc = EncodeClientHello(c.send, c.recv, raw(c.auth));
    ASSERT_TRUE(enc) << c.want;
    EXPECT_EQ(*enc, hex(c.want)) << c.want;
    ScriptedConn w;
    ASSERT_TRUE(run(WriteClientHello(w, c.send, c.recv, raw(c.auth))));
    ASSERT_EQ(w.writes.size(), 1u) << "one write of the whole hello";
    EXPECT_EQ(w.writes[0], hex(c.want));
    // And the server side reads back what was sent, from any cut of the stream.
    for (size_t step : {0, 1, 5}) {
      ScriptedConn r;
      r.in = *enc;
      r.step = step;
      auto h = run(ReadClientHello(r));
      ASSERT_TRUE(h) << h.error().message();
      EXPECT_EQ(h->SendBPS, c.send);
      EXPECT_EQ(h->RecvBPS, c.recv);
      EXPECT_EQ(h->Auth, raw(c.auth));
    }
  }
  EXPECT_FALSE(EncodeClientHello(0, 0, Bytes(65536)));
  EXPECT_TRUE(EncodeClientHello(0, 0, Bytes(65535)));
}

TEST(HysteriaHello, ClientHelloOfAnotherVersionIsRefused) {
  ScriptedConn r;
  r.in = hex("02 0000000000000000 0000000000000000 0000");
  auto h = run(ReadClientHello(r));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "hysteria: unsupported protocol version 2");
}

TEST(HysteriaHello, ServerHelloReadsExactlyItsBytes) {
  struct Case {
    std::string wire;
    bool ok;
    uint64_t send, recv;
    std::string msg;
  } cases[] = {
      {"01 0000000000000064 00000000000000c8 0007 77656c636f6d65", true, 100, 200, "welcome"},
      // Any first byte but 1 refuses.
      {"02 0000000000000000 0000000000000000 0003 626164", false, 0, 0, "bad"},
      {"00 0000000000000001 0000000000000002 0000", false, 1, 2, ""},
  };
  for (const auto& c : cases) {
    for (size_t step : {0, 1, 3}) {
      ScriptedConn r;
      // Bytes behind the hello belong to the stream's next reader.
      r.in = cat({hex(c.wire), raw("NEXT")});
      r.step = step;
      auto h = run(ReadServerHello(r));
      ASSERT_TRUE(h) << c.wire;
      EXPECT_EQ(h->OK, c.ok);
      EXPECT_EQ(h->SendBPS, c.send);
      EXPECT_EQ(h->RecvBPS, c.recv);
      EXPECT_EQ(h->Message, c.msg);
      EXPECT_EQ(r.pos, hex(c.wire).size()) << "read past the hello, step " << step;
    }
    ServerHello back{c.ok, c.send, c.recv, c.msg};
    // Our server writes a refusal as 0.
    Bytes want = hex(c.wire);
    want[0] = std::byte(c.ok ? 1 : 0);
    EXPECT_EQ(*EncodeServerHello(back), want);
  }
}

TEST(HysteriaHello, TruncatedMessagesFailWithTheShortReadError) {
  const Bytes serverHello = hex("01 0000000000000064 00000000000000c8 0007 77656c636f6d65");
  const Bytes response = hex("01 0000002a 0002 6f6b");
  const Bytes request = cat({hex("00 000b"), raw("example.com"), hex("01bb")});
  struct Case {
    const char* name;
    const Bytes* full;
    int which;
  } cases[] = {{"server hello", &serverHello, 0}, {"response", &response, 1}, {"request", &request, 2}};
  for (const auto& c : cases) {
    for (size_t len = 0; len < c.full->size(); ++len) {
      ScriptedConn r;
      r.in = Bytes(c.full->begin(), c.full->begin() + long(len));
      Error err;
      if (c.which == 0) err = run(ReadServerHello(r)).error();
      if (c.which == 1) err = run(ReadServerResponse(r)).error();
      if (c.which == 2) err = run(ReadClientRequest(r)).error();
      const Error& want = len == 0 ? errors::EOF_() : errors::UnexpectedEOF();
      EXPECT_TRUE(err.Is(want)) << c.name << " cut at " << len << ": " << err.message();
    }
  }
}

TEST(HysteriaRequest, RequestAndResponseBytes) {
  struct Case {
    bool udp;
    std::string host;
    uint16_t port;
    Bytes want;
  } cases[] = {
      {false, "example.com", 443, cat({hex("00 000b"), raw("example.com"), hex("01bb")})},
      {false, "2001:db8::1", 53, cat({hex("00 000b"), raw("2001:db8::1"), hex("0035")})},
      // A UDP session names no target.
      {true, "", 0, hex("01 0000 0000")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*EncodeClientRequest(c.udp, c.host, c.port), c.want) << c.host;
    ScriptedConn w;
    ASSERT_TRUE(run(WriteClientRequest(w, c.udp, c.host, c.port)));
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(w.writes[0], c.want);
    ScriptedConn r;
    r.in = c.want;
    r.step = 2;
    auto got = run(ReadClientRequest(r));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->UDP, c.udp);
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
  }
  EXPECT_FALSE(EncodeClientRequest(false, std::string(65536, 'a'), 1));

  struct RespCase {
    std::string wire;
    bool ok;
    uint32_t id;
    std::string msg;
  } resps[] = {
      {"01 deadbeef 0000", true, 0xdeadbeef, ""},
      {"00 00000000 0006 726566757365", false, 0, "refuse"},
      {"07 00000001 0000", false, 1, ""},
  };
  for (const auto& c : resps) {
    ScriptedConn r;
    r.in = cat({hex(c.wire), raw("data")});
    r.step = 1;
    auto got = run(ReadServerResponse(r));
    ASSERT_TRUE(got) << c.wire;
    EXPECT_EQ(got->OK, c.ok);
    EXPECT_EQ(got->UDPSessionID, c.id);
    EXPECT_EQ(got->Message, c.msg);
    EXPECT_EQ(r.pos, hex(c.wire).size());
  }
  EXPECT_EQ(*EncodeServerResponse({true, 0xdeadbeef, ""}), hex("01 deadbeef 0000"));
}

TEST(HysteriaUdpMessage, PackMatchesTheLayoutAndUnpacksInPlace) {
  const Bytes payload = raw("hello");
  UdpMessage m;
  m.SessionID = 0x01020304;
  m.Host = "1.2.3.4";
  m.Port = 53;
  m.MsgID = 0x1234;
  m.FragID = 1;
  m.FragCount = 3;
  m.Data = payload;
  const Bytes want = cat({hex("01020304 0007"), raw("1.2.3.4"), hex("0035 1234 01 03 0005"), payload});
  auto packed = Pack(m);
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, want);
  EXPECT_EQ(m.Size(), want.size());

  auto u = Unpack(want);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->SessionID, m.SessionID);
  EXPECT_EQ(u->Host, m.Host);
  EXPECT_EQ(u->Port, 53);
  EXPECT_EQ(u->MsgID, 0x1234);
  EXPECT_EQ(u->FragID, 1);
  EXPECT_EQ(u->FragCount, 3);
  EXPECT_EQ(u->Data.data(), want.data() + want.size() - payload.size()) << "data decoded without a copy";
  EXPECT_EQ(Bytes(u->Data.begin(), u->Data.end()), payload);
}

// The error of a datagram that must not decode.
Error unpackErr(std::span<const std::byte> d) {
  auto u = Unpack(d);
  return u ? Error::New("decoded") : u.error();
}

TEST(HysteriaUdpMessage, BadLengthsAndTruncationAreRefused) {
  const Bytes good = cat({hex("00000001 0001"), raw("h"), hex("0050 0000 00 01 0003"), raw("abc")});
  ASSERT_TRUE(Unpack(good));
  // A data length one short or one long of what is left.
  Bytes shortLen = good, longLen = good;
  shortLen[6 + 1 + 7] = std::byte(2);
  longLen[6 + 1 + 7] = std::byte(4);
  EXPECT_TRUE(unpackErr(shortLen).Is(ErrInvalidDataLength()));
  EXPECT_TRUE(unpackErr(longLen).Is(ErrInvalidDataLength()));
  EXPECT_EQ(unpackErr(longLen).message(), "invalid data length");
  // Extra bytes behind the data.
  Bytes extra = cat({good, raw("x")});
  EXPECT_TRUE(unpackErr(extra).Is(ErrInvalidDataLength()));
  // Every cut inside the fixed fields and the host.
  for (size_t len = 0; len < 6 + 1 + 8; ++len) {
    EXPECT_TRUE(unpackErr(std::span(good).first(len)).Is(len == 0 ? errors::EOF_() : errors::UnexpectedEOF())) << len;
  }
  // Cuts inside the data fail on the length.
  for (size_t len = 6 + 1 + 8; len < good.size(); ++len)
    EXPECT_TRUE(unpackErr(std::span(good).first(len)).Is(ErrInvalidDataLength())) << len;
  // A host length that runs past the end.
  EXPECT_TRUE(unpackErr(hex("00000001 ffff 00")).Is(errors::UnexpectedEOF()));
}

TEST(HysteriaUdpMessage, FragmentationAtTheLimit) {
  const Bytes data(3000, std::byte(7));
  UdpMessage m;
  m.SessionID = 9;
  m.Host = "1.2.3.4";
  m.Port = 80;
  m.MsgID = 77;
  m.Data = data;
  // 1200 bytes, host of 7 bytes: 1179 bytes of data per fragment.
  auto frags = FragUDPMessage(1200, m);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  const size_t want[] = {1179, 1179, 642};
  for (size_t i = 0; i < 3; ++i) {
    const auto& f = (*frags)[i];
    EXPECT_EQ(f.Data.size(), want[i]);
    EXPECT_EQ(f.FragID, i);
    EXPECT_EQ(f.FragCount, 3);
    EXPECT_EQ(f.MsgID, 77);
    EXPECT_EQ(f.SessionID, 9u);
    EXPECT_EQ(f.Host, "1.2.3.4");
    EXPECT_LE(Pack(f)->size(), 1200u);
  }
  EXPECT_EQ(Pack((*frags)[0])->size(), 1200u);

  // A message of exactly the maximum goes whole; one byte more splits it.
  const size_t size = m.Size();
  auto whole = FragUDPMessage(size, m);
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].FragCount, 1);
  EXPECT_EQ((*whole)[0].Data.size(), 3000u);
  auto split = FragUDPMessage(size - 1, m);
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ((*split)[0].Data.size(), 2999u);
  EXPECT_EQ((*split)[1].Data.size(), 1u);

  // No room for data, or more than 255 fragments, cannot be sent.
  EXPECT_FALSE(FragUDPMessage(7 + 14, m));
  EXPECT_TRUE(FragUDPMessage(7 + 14 + 12, m));   // 250 fragments of 12 bytes
  EXPECT_FALSE(FragUDPMessage(7 + 14 + 11, m));  // 273 fragments
}

UdpMessage frag(uint16_t msgID, uint8_t id, uint8_t count, const Bytes& data) {
  UdpMessage m;
  m.SessionID = 5;
  m.Host = "example.com";
  m.Port = 53;
  m.MsgID = msgID;
  m.FragID = id;
  m.FragCount = count;
  m.Data = data;
  return m;
}

std::string dataOf(const UdpMessage& m) { return std::string(reinterpret_cast<const char*>(m.Data.data()), m.Data.size()); }

TEST(HysteriaDefragger, JoinsInFragmentOrderAndDropsWhatCannotBelong) {
  const Bytes a = raw("aa"), b = raw("bbb"), c = raw("c");
  {
    Defragger d;
    EXPECT_FALSE(d.Feed(frag(1, 2, 3, c)));
    EXPECT_FALSE(d.Feed(frag(1, 0, 3, a)));
    EXPECT_FALSE(d.Feed(frag(1, 0, 3, a))) << "duplicate";
    auto out = d.Feed(frag(1, 1, 3, b));
    ASSERT_TRUE(out);
    EXPECT_EQ(dataOf(*out), "aabbbc");
    EXPECT_EQ(out->FragID, 0);
    EXPECT_EQ(out->FragCount, 1);
    EXPECT_EQ(out->MsgID, 1);
    EXPECT_EQ(out->Host, "example.com");
    EXPECT_EQ(out->SessionID, 5u);
    // Late copies of a finished message are duplicates.
    EXPECT_FALSE(d.Feed(frag(1, 1, 3, b)));
  }
  {
    // A missing fragment holds the message back until another id discards it.
    Defragger d;
    EXPECT_FALSE(d.Feed(frag(1, 0, 2, a)));
    EXPECT_FALSE(d.Feed(frag(2, 1, 2, b)));
    EXPECT_FALSE(d.Feed(frag(1, 1, 2, c))) << "message 1 was discarded; this starts it anew";
    auto out = d.Feed(frag(1, 0, 2, a));
    ASSERT_TRUE(out);
    EXPECT_EQ(dataOf(*out), "aac");
  }
  {
    Defragger d;
    // Unfragmented messages pass as they are, whatever is in progress.
    EXPECT_FALSE(d.Feed(frag(3, 0, 2, a)));
    auto one = d.Feed(frag(0, 0, 1, b));
    ASSERT_TRUE(one);
    EXPECT_EQ(dataOf(*one), "bbb");
    EXPECT_EQ(one->Data.data(), b.data()) << "no copy for an unfragmented message";
    EXPECT_TRUE(d.Feed(frag(0, 0, 0, c)));
    // Fragment id not below its count; a slot the first fragment did not announce.
    EXPECT_FALSE(d.Feed(frag(3, 2, 2, c)));
    EXPECT_FALSE(d.Feed(frag(3, 2, 4, c)));
    auto out = d.Feed(frag(3, 1, 2, c));
    ASSERT_TRUE(out);
    EXPECT_EQ(dataOf(*out), "aac");
  }
}

TEST(HysteriaDefragger, RoundTripThroughDatagrams) {
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i * 31);
  UdpMessage m = frag(4242, 0, 1, data);
  auto frags = FragUDPMessage(1200, m);
  ASSERT_TRUE(frags);
  std::vector<Bytes> wire;
  for (const auto& f : *frags) wire.push_back(*Pack(f));
  Defragger d;
  std::optional<UdpMessage> out;
  for (size_t i = wire.size(); i-- > 0;) {
    auto u = Unpack(wire[i]);
    ASSERT_TRUE(u);
    auto got = d.Feed(std::move(*u));
    if (i) ASSERT_FALSE(got);
    else out = std::move(got);
  }
  wire.clear();  // the joined message owns its bytes
  ASSERT_TRUE(out);
  EXPECT_EQ(Bytes(out->Data.begin(), out->Data.end()), data);
}

TEST(HysteriaAddr, SplitAndJoin) {
  auto v6 = SplitHostPort("[2001:db8::1]:53");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "2001:db8::1");
  EXPECT_EQ(v6->second, 53);
  auto name = SplitHostPort("example.com:65535");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->second, 65535);
  for (const char* bad : {"example.com", "example.com:65536", "example.com:-1", "example.com:x", "example.com:"})
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  EXPECT_EQ(JoinHostPort("2001:db8::1", 53), "[2001:db8::1]:53");
  EXPECT_EQ(JoinHostPort("1.2.3.4", 53), "1.2.3.4:53");
  EXPECT_EQ(JoinHostPort("example.com", 8080), "example.com:8080");
}

}  // namespace
}  // namespace lunvo::transport::hysteria

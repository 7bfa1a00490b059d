// The packet connections of the UDP tunnel: datagrams both ways over an in-memory tunnel, the
// bytes a write puts on the tunnel (with and without room in front of the payload), records read
// from every split of the stream, refusals that write nothing, and framing errors that close the
// tunnel for good while read time-outs and short buffers leave it usable.
#include "transport/trusttunnel/packet_conn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <future>
#include <random>
#include <variant>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"
#include "component/h3/hex_testing.h"

namespace lunvo::transport::trusttunnel {
namespace {

using component::h3::testing::hex;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }
Addr udp(std::string_view text) { return Addr::Udp(*AddrPort::Parse(text)); }

std::vector<uint8_t> randomBytes(size_t n, uint32_t stream) {
  std::mt19937 rng(stream);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A tunnel stream whose reads are scripted (chunks of bytes, or errors) and whose writes are
// collected, one entry per write, with where each buffer write's bytes lay.
struct Script {
  std::deque<std::variant<std::vector<uint8_t>, Error>> reads;
  std::vector<std::vector<uint8_t>> writes;
  std::vector<const std::byte*> bufferWrites;  // the first content byte of each WriteBuffer
  int closes = 0;
};

class ScriptConn final : public common::base::testing::InertConn<> {
public:
  explicit ScriptConn(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (s_->closes > 0) co_return Fail(errors::NetClosed());
    if (s_->reads.empty()) co_return Fail(errors::EOF_());
    auto& front = s_->reads.front();
    if (auto* e = std::get_if<Error>(&front)) {
      Error err = *e;
      s_->reads.pop_front();
      co_return Fail(err);
    }
    auto& chunk = std::get<std::vector<uint8_t>>(front);
    const size_t n = std::min(b.size(), chunk.size());
    std::memcpy(b.data(), chunk.data(), n);
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    if (chunk.empty()) s_->reads.pop_front();
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (s_->closes > 0) co_return Fail(errors::NetClosed());
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    s_->writes.emplace_back(p, p + b.size());
    co_return b.size();
  }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override {
    buf::Buffer owned = std::move(b);
    s_->bufferWrites.push_back(owned.Bytes().data());
    auto w = co_await Write(owned.Bytes());
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  Result<void> Close() override {
    ++s_->closes;
    return {};
  }

private:
  std::shared_ptr<Script> s_;
};

// Splits data into reads of `step` bytes (0: random sizes from 1 to 97).
void feed(Script& s, std::span<const uint8_t> data, size_t step, uint32_t stream = 1) {
  std::mt19937 rng(stream);
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min(data.size() - off, step ? step : size_t{1} + rng() % 97);
    s.reads.emplace_back(std::vector<uint8_t>(data.begin() + static_cast<ptrdiff_t>(off),
                                              data.begin() + static_cast<ptrdiff_t>(off + n)));
    off += n;
  }
}

std::vector<uint8_t> clientRecord(std::string_view to, const std::vector<uint8_t>& payload) {
  return concat(*ClientDatagramHeader(udp(to), payload.size()), payload);
}
std::vector<uint8_t> serverRecord(std::string_view from, const std::vector<uint8_t>& payload) {
  return concat(*ServerDatagramHeader(udp(from), payload.size()), payload);
}

struct Got {
  std::vector<uint8_t> payload;
  Addr addr;
};

Result<Got> readOne(NetPacketConn& c, size_t room = 65535) {
  std::vector<uint8_t> buf(room);
  auto r = RunSync(ex(), c.ReadFrom(std::as_writable_bytes(std::span(buf))));
  if (!r) return Fail(r.error());
  buf.resize(r->first);
  return Got{std::move(buf), r->second};
}

TEST(TunnelPacketConnTest, DatagramsBothWaysOverAnInMemoryTunnel) {
  // Each datagram goes client -> server and its answer server -> client; the server sees the
  // destination the client wrote, the client the source the server wrote.
  struct Case {
    const char* name;
    const char* addr;       // as written
    const char* readBack;   // as the other side reads it
    size_t payload;
  } cases[] = {
      {"ipv4", "192.0.2.1:53", "192.0.2.1:53", 10},
      {"ipv6", "[2001:db8::7]:4500", "[2001:db8::7]:4500", 1200},
      {"empty payload", "198.51.100.9:9", "198.51.100.9:9", 0},
      {"largest payload", "203.0.113.5:443", "203.0.113.5:443", kMaxUdpPayload},
      {"ipv4-mapped goes as ipv4", "[::ffff:192.0.2.8]:80", "192.0.2.8:80", 3},
      // The 16-byte form cannot tell 0.0.0.1 from the IPv6 loopback, which wins.
      {"0.0.0.1 reads as ::1", "0.0.0.1:7", "[::1]:7", 1},
  };
  auto [a, b] = common::net::deadline::Pipe(ex());
  ClientPacketConn client(std::move(a));
  ServerPacketConn server(std::move(b));
  uint32_t stream = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = randomBytes(c.payload, stream++);
    // The pipe hands a write over only to a reader: read on another task.
    auto read = std::async(std::launch::async, [&] { return readOne(server); });
    auto w = RunSync(ex(), client.WriteTo(std::as_bytes(std::span(payload)), udp(c.addr)));
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, payload.size());
    auto got = read.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->payload, payload);
    EXPECT_EQ(got->addr.String(), c.readBack);

    const auto answer = randomBytes(c.payload, stream++);
    auto back = std::async(std::launch::async, [&] { return readOne(client); });
    auto w2 = RunSync(ex(), server.WriteTo(std::as_bytes(std::span(answer)), udp(c.addr)));
    ASSERT_TRUE(w2) << w2.error().message();
    auto got2 = back.get();
    ASSERT_TRUE(got2) << got2.error().message();
    EXPECT_EQ(got2->payload, answer);
    EXPECT_EQ(got2->addr.String(), c.readBack);
  }
}

TEST(TunnelPacketConnTest, WritesOneRecordPerDatagram) {
  const auto payload = randomBytes(10, 3);
  struct Case {
    const char* name;
    bool clientSide;
    size_t headroom;    // room in front of the payload of a buffer write; SIZE_MAX: WriteTo
    bool inPlace;       // the header built in that room
  } cases[] = {
      {"client WriteTo", true, SIZE_MAX, false},
      {"client buffer with room", true, kClientFrontHeadroom, true},
      {"client buffer with just enough room", true, kClientFixedHeaderSize + kAppName.size(), true},
      {"client buffer without room", true, kClientFixedHeaderSize + kAppName.size() - 1, false},
      {"server WriteTo", false, SIZE_MAX, false},
      {"server buffer with room", false, kServerFrontHeadroom, true},
      {"server buffer without room", false, kServerFrontHeadroom - 1, false},
  };
  // Ten bytes to 192.0.2.1:53 from the client: 57 bytes, length field 53, the name "orvane".
  const auto clientWire = concat(hex("00 00 00 35 000000000000000000000000000000000000 000000000000000000000000c0000201 "
                                     "0035 06 6f7276616e65"),
                                 payload);
  // Ten bytes from 192.0.2.1:53 from the server: 50 bytes, length field 46, no name.
  const auto serverWire =
      concat(hex("00 00 00 2e 000000000000000000000000c0000201 0035 000000000000000000000000000000000000"), payload);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<Script>();
    std::unique_ptr<TunnelPacketConn> conn;
    if (c.clientSide) {
      conn = std::make_unique<ClientPacketConn>(std::make_unique<ScriptConn>(s));
    } else {
      conn = std::make_unique<ServerPacketConn>(std::make_unique<ScriptConn>(s));
    }
    EXPECT_EQ(conn->FrontHeadroom(), c.clientSide ? 296u : 40u);
    const std::byte* payloadAt = nullptr;
    if (c.headroom == SIZE_MAX) {
      auto w = RunSync(ex(), conn->WriteTo(std::as_bytes(std::span(payload)), udp("192.0.2.1:53")));
      ASSERT_TRUE(w) << w.error().message();
    } else {
      auto b = buf::NewPacket();
      b.Reserve(c.headroom);
      b.Write(std::as_bytes(std::span(payload)));
      payloadAt = b.Bytes().data();
      auto w = RunSync(ex(), conn->WritePacket(std::move(b), udp("192.0.2.1:53")));
      ASSERT_TRUE(w) << w.error().message();
    }
    ASSERT_EQ(s->writes.size(), 1u);
    EXPECT_EQ(s->writes[0], c.clientSide ? clientWire : serverWire);
    if (c.inPlace) {
      // The record starts right in front of the payload, in the caller's own buffer.
      ASSERT_EQ(s->bufferWrites.size(), 1u);
      EXPECT_EQ(s->bufferWrites[0] + s->writes[0].size() - payload.size(), payloadAt);
    }
  }
}

TEST(TunnelPacketConnTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    Addr to;
    size_t payload;
    Error want;
    const char* text;
  } cases[] = {
      {"domain", Addr::Socks("example.com", 53, "udp"), 1, ErrOnlyIp(), "only support IP"},
      {"no address", Addr(), 1, ErrOnlyIp(), "only support IP"},
      {"payload over 65535", udp("192.0.2.1:53"), kMaxUdpPayload + 1, ErrUdpPayloadTooLong(),
       "udp payload longer than 65535 bytes"},
  };
  for (bool clientSide : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (clientSide ? " (client)" : " (server)"));
      auto s = std::make_shared<Script>();
      std::unique_ptr<TunnelPacketConn> conn;
      if (clientSide) {
        conn = std::make_unique<ClientPacketConn>(std::make_unique<ScriptConn>(s));
      } else {
        conn = std::make_unique<ServerPacketConn>(std::make_unique<ScriptConn>(s));
      }
      const auto payload = randomBytes(c.payload, 4);
      auto w = RunSync(ex(), conn->WriteTo(std::as_bytes(std::span(payload)), c.to));
      ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().Is(c.want));
      EXPECT_EQ(w.error().message(), c.text);
      auto b = buf::NewPacket();
      b.Reserve(kClientFrontHeadroom);
      b.Write(std::as_bytes(std::span(payload).first(std::min(payload.size(), b.FreeLen()))));
      if (c.payload <= b.Len()) {
        auto wp = RunSync(ex(), conn->WritePacket(std::move(b), c.to));
        ASSERT_FALSE(wp);
        EXPECT_TRUE(wp.error().Is(c.want));
      }
      EXPECT_TRUE(s->writes.empty());
      EXPECT_EQ(s->closes, 0);
    }
  }
}

TEST(TunnelPacketConnTest, ReadsTheSameDatagramsForEverySplit) {
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> fromServer = {
      {"192.0.2.1:53", randomBytes(10, 5)},
      {"203.0.113.7:5000", randomBytes(kMaxUdpPayload, 7)},
      {"[2001:db8::1]:443", randomBytes(0, 6)},
      {"198.51.100.1:1", randomBytes(1, 8)},
      {"198.51.100.2:2", randomBytes(kMaxUdpPayload - 1, 8)},
  };
  std::vector<uint8_t> serverStream, clientStream;
  for (const auto& [a, p] : fromServer) {
    serverStream = concat(serverStream, serverRecord(a, p));
    clientStream = concat(clientStream, clientRecord(a, p));
  }
  for (size_t step : {size_t{1}, size_t{7}, size_t{40}, size_t{41}, size_t{0}, size_t{1} << 20}) {
    for (bool clientSide : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "step " << step << (clientSide ? " client" : " server"));
      auto s = std::make_shared<Script>();
      feed(*s, clientSide ? serverStream : clientStream, step);
      std::unique_ptr<TunnelPacketConn> conn;
      if (clientSide) {
        conn = std::make_unique<ClientPacketConn>(std::make_unique<ScriptConn>(s));
      } else {
        conn = std::make_unique<ServerPacketConn>(std::make_unique<ScriptConn>(s));
      }
      for (size_t i = 0; i < fromServer.size(); ++i) {
        // Alternate the two read forms; the buffer form holds even the largest datagram (odd
        // places), larger than a packet buffer.
        if (i % 2 == 0) {
          auto got = readOne(*conn);
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(got->payload, fromServer[i].second);
          EXPECT_EQ(got->addr.String(), fromServer[i].first);
        } else {
          auto got = RunSync(ex(), conn->WaitReadFrom());
          ASSERT_TRUE(got) << got.error().message();
          auto bytes = got->data.Bytes();
          EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()),
                    fromServer[i].second);
          EXPECT_EQ(got->from.String(), fromServer[i].first);
        }
      }
      // A clean end between records is the end of the tunnel, not a framing error.
      auto end = readOne(*conn);
      ASSERT_FALSE(end);
      EXPECT_TRUE(end.error().Is(errors::EOF_()));
      EXPECT_EQ(s->closes, 0);
    }
  }
}

std::vector<uint8_t> be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

TEST(TunnelPacketConnTest, FramingErrorsCloseTheTunnel) {
  const auto good = randomBytes(5, 9);
  // The fixed part of a client record (up to its name length byte) and of a server record.
  auto clientHead = [](uint32_t length, uint8_t nameLen) {
    auto h = be32(length);
    h.insert(h.end(), 36, 0);
    h.push_back(nameLen);
    return h;
  };
  auto serverHead = [](uint32_t length) {
    auto h = be32(length);
    h.insert(h.end(), 36, 0);
    return h;
  };
  const auto lastCut = [](std::vector<uint8_t> v) {
    v.pop_back();
    return v;
  };
  struct Case {
    const char* name;
    bool clientSide;
    std::vector<uint8_t> bad;  // what follows one good record
    Error want;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"server reads length 30 with no name", false, clientHead(30, 0), ErrInvalidUdpLength(),
       "invalid udp length: 30"},
      {"server reads a length shorter than name and addresses", false,
       concat(clientHead(40, 9), std::vector<uint8_t>(9, 'x')), ErrInvalidUdpLength(), "invalid udp length: 40"},
      {"client reads length 35", true, serverHead(35), ErrInvalidUdpLength(), "invalid udp length: 35"},
      {"client reads a 4 GiB record", true, serverHead(0xffffffff), ErrUdpPayloadTooLong(),
       "udp record of 4294967295 bytes: udp payload longer than 65535 bytes"},
      {"server reads one byte too many", false, clientHead(37 + kMaxUdpPayload + 1, 0), ErrUdpPayloadTooLong(),
       "udp record of 65573 bytes: udp payload longer than 65535 bytes"},
      {"client's body ends inside a record", true, lastCut(serverRecord("192.0.2.1:53", good)),
       errors::UnexpectedEOF(), "unexpected EOF"},
      {"server's body ends inside a header", false, lastCut(clientHead(48, 6)), errors::UnexpectedEOF(),
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{0}, size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", step " << step);
      auto s = std::make_shared<Script>();
      const auto first = c.clientSide ? serverRecord("192.0.2.1:53", good) : clientRecord("192.0.2.1:53", good);
      feed(*s, concat(first, c.bad), step);
      // What a later read would find if the tunnel were still read: a good record.
      feed(*s, c.clientSide ? serverRecord("192.0.2.2:53", good) : clientRecord("192.0.2.2:53", good), 0);
      std::unique_ptr<TunnelPacketConn> conn;
      if (c.clientSide) {
        conn = std::make_unique<ClientPacketConn>(std::make_unique<ScriptConn>(s));
      } else {
        conn = std::make_unique<ServerPacketConn>(std::make_unique<ScriptConn>(s));
      }
      auto ok = readOne(*conn);
      ASSERT_TRUE(ok) << ok.error().message();
      EXPECT_EQ(ok->payload, good);
      EXPECT_EQ(s->closes, 0);
      if (c.want.SameAs(errors::UnexpectedEOF())) s->reads.pop_back();  // the body really ends
      auto bad = readOne(*conn);
      ASSERT_FALSE(bad);
      EXPECT_TRUE(bad.error().Is(c.want)) << bad.error().message();
      EXPECT_EQ(bad.error().message(), c.text);
      EXPECT_EQ(s->closes, 1);
      // Final: the same error again, from both read forms, and the tunnel stays closed.
      auto again = readOne(*conn);
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().SameAs(bad.error()));
      auto wait = RunSync(ex(), conn->WaitReadFrom());
      ASSERT_FALSE(wait);
      EXPECT_TRUE(wait.error().SameAs(bad.error()));
      auto w = RunSync(ex(), conn->WriteTo(std::as_bytes(std::span(good)), udp("192.0.2.1:53")));
      EXPECT_FALSE(w);
    }
  }
}

TEST(TunnelPacketConnTest, TimeOutsAndShortBuffersKeepThePosition) {
  const auto small = randomBytes(20, 10);
  const auto big = randomBytes(3000, 11);
  const auto after = randomBytes(7, 12);
  const auto rec1 = serverRecord("192.0.2.1:53", big);
  auto s = std::make_shared<Script>();
  // Half of a record, a read that times out, the rest of it.
  s->reads.emplace_back(std::vector<uint8_t>(rec1.begin(), rec1.begin() + 1000));
  s->reads.emplace_back(errors::DeadlineExceeded());
  s->reads.emplace_back(std::vector<uint8_t>(rec1.begin() + 1000, rec1.end()));
  feed(*s, concat(serverRecord("192.0.2.3:53", big), serverRecord("192.0.2.4:53", after)), 0);
  ClientPacketConn conn(std::make_unique<ScriptConn>(s));

  auto timedOut = readOne(conn);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(errors::DeadlineExceeded()));
  auto whole = readOne(conn);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->payload, big);
  EXPECT_EQ(whole->addr.String(), "192.0.2.1:53");

  // A buffer too small for the next datagram drops that one datagram only.
  auto shortRead = readOne(conn, small.size());
  ASSERT_FALSE(shortRead);
  EXPECT_TRUE(shortRead.error().Is(ErrShortBuffer()));
  auto next = readOne(conn, small.size());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->payload, after);
  EXPECT_EQ(next->addr.String(), "192.0.2.4:53");
  EXPECT_EQ(s->closes, 0);
}

}  // namespace
}  // namespace lunvo::transport::trusttunnel

#include "listener/tun/user_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>

#include <sys/socket.h>
#include <unistd.h>

#include "listener/tun/packet.h"
#include "listener/tun/tun_handler.h"
#include "listener/tun/vnet.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::tun {
namespace {

using namespace std::chrono_literals;

AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A TCP segment with valid checksums, built by hand (not by the code under test). Options, if
// any, are a multiple of 4 bytes.
std::vector<uint8_t> segment(const AddrPort& src, const AddrPort& dst, uint8_t flags, uint32_t seq, uint32_t ack,
                             std::string_view data = {}, std::span<const uint8_t> options = {},
                             uint16_t window = 0xffff) {
  const bool v4 = src.Addr().Is4();
  const size_t ipLen = v4 ? 20 : 40, tcpLen = 20 + options.size() + data.size();
  std::vector<uint8_t> b(ipLen + tcpLen, 0);
  if (v4) {
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>((ipLen + tcpLen) >> 8);
    b[3] = static_cast<uint8_t>(ipLen + tcpLen);
    b[8] = 64;
    b[9] = kProtoTCP;
    std::memcpy(&b[12], src.Addr().Bytes().data(), 4);
    std::memcpy(&b[16], dst.Addr().Bytes().data(), 4);
    uint16_t s = ChecksumFinish(ChecksumAdd(0, {b.data(), 20}));
    b[10] = static_cast<uint8_t>(s >> 8);
    b[11] = static_cast<uint8_t>(s);
  } else {
    b[0] = 0x60;
    b[4] = static_cast<uint8_t>(tcpLen >> 8);
    b[5] = static_cast<uint8_t>(tcpLen);
    b[6] = kProtoTCP;
    b[7] = 64;
    std::memcpy(&b[8], src.Addr().Bytes().data(), 16);
    std::memcpy(&b[24], dst.Addr().Bytes().data(), 16);
  }
  uint8_t* t = &b[ipLen];
  t[0] = static_cast<uint8_t>(src.Port() >> 8);
  t[1] = static_cast<uint8_t>(src.Port());
  t[2] = static_cast<uint8_t>(dst.Port() >> 8);
  t[3] = static_cast<uint8_t>(dst.Port());
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = static_cast<uint8_t>((5 + options.size() / 4) << 4);
  t[13] = flags;
  t[14] = static_cast<uint8_t>(window >> 8);
  t[15] = static_cast<uint8_t>(window);
  if (!options.empty()) std::memcpy(t + 20, options.data(), options.size());
  if (!data.empty()) std::memcpy(t + 20 + options.size(), data.data(), data.size());
  uint32_t sum = ChecksumAdd(ChecksumAdd(0, src.Addr().Bytes()), dst.Addr().Bytes());
  sum += kProtoTCP + static_cast<uint32_t>(tcpLen);
  uint16_t c = ChecksumFinish(ChecksumAdd(sum, {t, tcpLen}));
  t[16] = static_cast<uint8_t>(c >> 8);
  t[17] = static_cast<uint8_t>(c);
  return b;
}

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

struct Seg {
  ParsedPacket p;
  uint32_t seq = 0, ack = 0;
  std::string data;
  uint16_t window = 0;
  std::vector<uint8_t> options;  // the TCP options, as sent
};

// The value of TCP option `kind` (its bytes after kind and length), if the options hold it.
std::optional<std::vector<uint8_t>> option(const std::vector<uint8_t>& opts, uint8_t kind) {
  for (size_t i = 0; i < opts.size();) {
    if (opts[i] == 0) break;
    if (opts[i] == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= opts.size() || opts[i + 1] < 2 || i + opts[i + 1] > opts.size()) break;
    if (opts[i] == kind) return std::vector<uint8_t>(opts.begin() + i + 2, opts.begin() + i + opts[i + 1]);
    i += opts[i + 1];
  }
  return std::nullopt;
}

// The stack with its output and accepted streams collected.
class Harness {
public:
  explicit Harness(uint32_t mtu = 1500) {
    auto s = UserStack::Open(
        asio::make_strand(DefaultRuntime().executor()), mtu,
        [this](std::span<const uint8_t> packet) {
          std::lock_guard lock(mu_);
          out_.emplace_back(packet.begin(), packet.end());
          cv_.notify_all();
        },
        [this](NetConnPtr conn, const AddrPort& src, const AddrPort& dst) {
          std::lock_guard lock(mu_);
          accepted_.push_back({std::move(conn), src, dst});
          cv_.notify_all();
        });
    if (s) stack = *s;
    else error = s.error().message();
  }
  ~Harness() {
    if (stack) stack->Close();
  }

  // The next segment lwIP sent to `to` (5 s at most).
  std::optional<Seg> next(const AddrPort& to, const AddrPort& from) {
    std::unique_lock lock(mu_);
    std::optional<Seg> found;
    cv_.wait_for(lock, 5s, [&] {
      for (auto it = out_.begin(); it != out_.end(); ++it) {
        auto p = ParsePacket(*it);
        if (!p || p->Protocol != kProtoTCP) continue;
        if (AddrPort(p->Dst, p->DstPort) != to || AddrPort(p->Src, p->SrcPort) != from) continue;
        const uint8_t* t = it->data() + p->L4Offset;
        const size_t hl = (t[12] >> 4) * 4u;
        found = Seg{*p, be32(t + 4), be32(t + 8),
                    std::string(reinterpret_cast<const char*>(t + hl), p->Length - p->L4Offset - hl),
                    static_cast<uint16_t>(t[14] << 8 | t[15]), std::vector<uint8_t>(t + 20, t + hl)};
        out_.erase(it);
        return true;
      }
      return false;
    });
    return found;
  }

  // Segments sent and not yet taken; lwIP answers within Input, so this needs no wait.
  size_t pending() {
    std::lock_guard lock(mu_);
    return out_.size();
  }

  struct Accepted {
    NetConnPtr conn;
    AddrPort src, dst;
  };
  std::optional<Accepted> accepted() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return !accepted_.empty(); })) return std::nullopt;
    auto a = std::move(accepted_.front());
    accepted_.pop_front();
    return a;
  }

  std::shared_ptr<UserStack> stack;
  std::string error;

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> out_;
  std::deque<Accepted> accepted_;
};

// The client end of one connection, speaking TCP by hand.
struct Client {
  Harness& h;
  AddrPort src, dst;
  uint32_t seq = 1000, ack = 0;
  uint16_t window = 0xffff;  // what the handshake advertises

  std::optional<Seg> synack;  // as the handshake got it

  // SYN (with the options given), SYN-ACK (from the address asked for), ACK.
  bool connect(std::span<const uint8_t> synOptions = {}) {
    h.stack->Input(segment(src, dst, SYN, seq, 0, {}, synOptions, window));
    synack = h.next(src, dst);
    if (!synack || (synack->p.TcpFlags & (SYN | ACK)) != (SYN | ACK) || synack->ack != seq + 1) return false;
    seq += 1;
    ack = synack->seq + 1;
    h.stack->Input(segment(src, dst, ACK, seq, ack, {}, {}, window));
    return true;
  }
  void send(std::string_view data, uint8_t extra = 0) {
    h.stack->Input(segment(src, dst, ACK | PSH | extra, seq, ack, data));
    seq += static_cast<uint32_t>(data.size()) + ((extra & FIN) ? 1 : 0);
  }
  // The next data lwIP sends us, acknowledged.
  std::string receive() {
    for (;;) {
      auto s = h.next(src, dst);
      if (!s) return "<nothing>";
      if (s->data.empty() && !(s->p.TcpFlags & FIN)) continue;  // a bare ACK
      ack = s->seq + static_cast<uint32_t>(s->data.size()) + ((s->p.TcpFlags & FIN) ? 1 : 0);
      h.stack->Input(segment(src, dst, ACK, seq, ack));
      return (s->p.TcpFlags & FIN) ? s->data + "<FIN>" : s->data;
    }
  }
};

std::string readSome(NetConn& c) {
  std::array<std::byte, 256> buf;
  auto n = RunSync(DefaultRuntime().executor(), c.Read(buf));
  if (!n) return "error: " + n.error().message();
  return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

// Connections to any address and port are accepted, each bound to the address the client
// asked for: three at once from one client port, to two IPv4 addresses on one port and to an
// IPv6 address, each carrying its own bytes both ways and ending cleanly.
TEST(UserStack, AcceptsAnyDestinationAndCarriesBothWays) {
  Harness h;
  ASSERT_TRUE(h.stack) << h.error;
  std::vector<Client> clients = {{h, AP("10.0.0.2:40000"), AP("203.0.113.7:443")},
                                 {h, AP("10.0.0.2:40000"), AP("198.51.100.9:443")},
                                 {h, AP("[fd00::2]:40000"), AP("[2001:db8::7]:8443")}};
  std::vector<Harness::Accepted> conns;
  for (auto& c : clients) {
    ASSERT_TRUE(c.connect()) << c.dst.String();
    auto a = h.accepted();
    ASSERT_TRUE(a) << c.dst.String();
    EXPECT_EQ(a->src, c.src);
    EXPECT_EQ(a->dst, c.dst);
    EXPECT_EQ(a->conn->LocalAddr().String(), Addr::Tcp(c.dst).String());
    conns.push_back(std::move(*a));
  }
  EXPECT_EQ(h.stack->ListenerCount(), 2u);
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string up = "up-" + std::to_string(i), down = "down-" + std::to_string(i);
    clients[i].send(up);
    EXPECT_EQ(readSome(*conns[i].conn), up);
    auto w = RunSync(DefaultRuntime().executor(), conns[i].conn->Write(std::as_bytes(std::span(down))));
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(clients[i].receive(), down);
  }
  // The client's FIN is the end of the stream; our close answers with a FIN.
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i].send("", FIN);
    EXPECT_EQ(readSome(*conns[i].conn), "error: EOF");
    ASSERT_TRUE(conns[i].conn->Close());
    EXPECT_EQ(clients[i].receive(), "<FIN>");
  }
}

// An upload larger than lwIP's window: the client may only send what the window allows, reads
// reopen it, and every byte arrives once and in order.
TEST(UserStack, UploadFollowsTheWindow) {
  Harness h;
  ASSERT_TRUE(h.stack) << h.error;
  Client c{h, AP("10.0.0.6:40004"), AP("192.0.2.90:9000")};
  ASSERT_TRUE(c.connect());
  auto a = h.accepted();
  ASSERT_TRUE(a);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  const uint32_t start = c.seq;
  uint32_t acked = c.seq, window = 0xffff;
  std::string got;
  size_t sent = 0;
  auto drain = [&] {
    while (h.pending() > 0) {
      auto s = h.next(c.src, c.dst);
      if (!s) return;
      acked = s->ack;
      window = s->window;
    }
  };
  int stalls = 0;
  while (got.size() < data.size()) {
    // Send what the window allows.
    while (sent < data.size() && c.seq + 1460 - acked <= window) {
      const size_t n = std::min<size_t>(1460, data.size() - sent);
      c.send(std::string_view(data).substr(sent, n));
      sent += n;
    }
    drain();
    EXPECT_LE(c.seq - acked, window + 1460u);
    // Read what arrived; the window update comes once lwIP has it back.
    std::array<std::byte, 65536> buf;
    ASSERT_TRUE(a->conn->SetReadDeadline(std::chrono::steady_clock::now() + 5s));
    auto n = RunSync(DefaultRuntime().executor(), a->conn->Read(buf));
    ASSERT_TRUE(n) << n.error().message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (sent < data.size() && c.seq + 1460 - acked > window) {
      auto update = h.next(c.src, c.dst);
      if (!update) {
        ASSERT_LT(++stalls, 3) << "no window update after a read; acked " << acked - start;
        continue;
      }
      acked = update->ack;
      window = update->window;
      drain();
    }
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// A client that takes only small segments (its SYN's MSS option, or a small window, of which
// lwIP sends at most half a segment): lwIP's send buffer then cuts into more segments than its
// queue holds, yet a write larger than the connection's own queue (so the writer waits for
// room) arrives whole and in order, in segments no larger than asked, and the write completes.
TEST(UserStack, SmallSegmentsCarryALargeWrite) {
  struct Case {
    AddrPort src, dst;
    uint16_t mss;     // 0: no MSS option (lwIP's own, 1460)
    uint16_t window;  // advertised throughout
  };
  const Case cases[] = {{AP("10.0.0.7:40005"), AP("192.0.2.91:9001"), 200, 0xffff},
                        {AP("[fd00::7]:40006"), AP("[2001:db8::91]:9002"), 340, 0xffff},
                        {AP("10.0.0.9:40008"), AP("192.0.2.93:9004"), 0, 600}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dst.String());
    Harness h;
    ASSERT_TRUE(h.stack) << h.error;
    Client c{h, tc.src, tc.dst};
    c.window = tc.window;
    const uint8_t mss[] = {2, 4, static_cast<uint8_t>(tc.mss >> 8), static_cast<uint8_t>(tc.mss)};
    ASSERT_TRUE(c.connect(tc.mss != 0 ? std::span<const uint8_t>(mss) : std::span<const uint8_t>()));
    auto a = h.accepted();
    ASSERT_TRUE(a);
    std::string data(300 << 10, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
    auto writer = std::async(std::launch::async, [&] {
      return RunSync(DefaultRuntime().executor(), a->conn->Write(std::as_bytes(std::span(data))));
    });
    std::string got;
    size_t largest = 0;
    while (got.size() < data.size()) {
      auto s = h.next(c.src, c.dst);
      if (!s) break;  // nothing more within the harness's bound
      if (s->data.empty()) continue;
      if (s->seq == c.ack) {  // not a retransmission
        got += s->data;
        c.ack += static_cast<uint32_t>(s->data.size());
        largest = std::max(largest, s->data.size());
      }
      h.stack->Input(segment(c.src, c.dst, ACK, c.seq, c.ack, {}, {}, c.window));
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_LE(largest, size_t{tc.mss != 0 ? tc.mss : tc.window});
    const bool done = writer.wait_for(got.size() == data.size() ? 30s : 1s) == std::future_status::ready;
    EXPECT_TRUE(done) << "the writer still waits for room";
    if (!done) h.stack->Close();  // fails the waiting write, so the test ends
    auto w = writer.get();
    if (done) {
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(*w, data.size());
    }
  }
}

// Segment size and window follow the adapter and the client: the MSS lwIP announces is the
// adapter's MTU less the headers, the segments it sends are no larger than that or the client's
// MSS, whichever is smaller; a client that scales its window gets lwIP's scaled one and may
// have a megabyte in flight unread, one that does not is held to 64 KiB.
TEST(UserStack, SegmentsAndWindowFollowTheAdapterAndTheClient) {
  struct Case {
    const char* name;
    uint32_t mtu;
    AddrPort src, dst;
    uint16_t clientMss;  // 0: no MSS option
    bool scale;          // the client's SYN carries a window scale (7)
    uint16_t announced;  // the MSS lwIP's SYN-ACK announces
    size_t largest;      // the largest segment lwIP sends
  };
  const Case cases[] = {
      {"jumbo v4", 9000, AP("10.0.1.1:41000"), AP("192.0.2.100:9100"), 8960, true, 8960, 8960},
      {"jumbo v6", 9000, AP("[fd00::11]:41001"), AP("[2001:db8::100]:9101"), 8940, true, 8940, 8940},
      {"jumbo adapter, 1500 client", 9000, AP("10.0.1.2:41002"), AP("192.0.2.101:9102"), 1460, true, 8960, 1460},
      {"1500 adapter, jumbo client", 1500, AP("10.0.1.3:41003"), AP("192.0.2.102:9103"), 8960, true, 1460, 1460},
      {"no scaling", 9000, AP("10.0.1.4:41004"), AP("192.0.2.103:9104"), 8960, false, 8960, 8960},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h(tc.mtu);
    ASSERT_TRUE(h.stack) << h.error;
    Client c{h, tc.src, tc.dst};
    std::vector<uint8_t> opts;
    if (tc.clientMss != 0) opts = {2, 4, static_cast<uint8_t>(tc.clientMss >> 8), static_cast<uint8_t>(tc.clientMss)};
    if (tc.scale) opts.insert(opts.end(), {1, 3, 3, 7});
    ASSERT_TRUE(c.connect(opts));
    auto mss = option(c.synack->options, 2);
    ASSERT_TRUE(mss && mss->size() == 2);
    EXPECT_EQ((*mss)[0] << 8 | (*mss)[1], tc.announced);
    auto ws = option(c.synack->options, 3);
    EXPECT_EQ(ws.has_value(), tc.scale);  // only answered, never offered unasked
    const unsigned shift = ws && ws->size() == 1 ? (*ws)[0] : 0;
    auto a = h.accepted();
    ASSERT_TRUE(a);

    // Upload, nothing read: lwIP takes what its window allows without our reader.
    std::string up(2 << 20, '\0');
    for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>('a' + (i * 7919) % 26);
    const uint32_t start = c.seq;
    uint32_t acked = c.seq;
    uint64_t window = uint64_t{c.synack->window}, offered = 0;  // a SYN's window is never scaled
    for (size_t sent = 0; sent < up.size();) {
      const size_t n = std::min<size_t>(8960, up.size() - sent);
      if (c.seq + n - acked > window) break;
      c.send(std::string_view(up).substr(sent, n));
      sent += n;
      while (h.pending() > 0) {
        auto s = h.next(c.src, c.dst);
        if (!s) break;
        acked = s->ack;
        window = uint64_t{s->window} << shift;
        offered = std::max(offered, window);
      }
    }
    // The last odd segment's acknowledgement may wait for lwIP's delayed-ACK timer.
    while (acked != c.seq) {
      auto s = h.next(c.src, c.dst);
      if (!s) break;
      acked = s->ack;
      window = uint64_t{s->window} << shift;
    }
    const uint32_t inFlight = acked - start;
    EXPECT_EQ(acked, c.seq) << "sent bytes left unacknowledged";
    if (tc.scale) {
      // lwIP's window is 1 MiB: all of it is taken unread.
      EXPECT_GT(inFlight, (1u << 20) - 8960);
      EXPECT_LE(inFlight, 1u << 20);
      EXPECT_GT(offered, 1u << 19);
    } else {
      EXPECT_LE(inFlight, 0xffffu);
      EXPECT_GE(inFlight, 0xffffu - 8960);
    }
    std::string got;
    while (got.size() < inFlight) {
      std::array<std::byte, 65536> buf;
      ASSERT_TRUE(a->conn->SetReadDeadline(std::chrono::steady_clock::now() + 5s));
      auto n = RunSync(DefaultRuntime().executor(), a->conn->Read(buf));
      ASSERT_TRUE(n) << n.error().message();
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(got == up.substr(0, inFlight));

    // Download: every segment within the smaller MSS, the largest at it.
    const std::string down(256 << 10, 'd');
    auto w = RunSync(DefaultRuntime().executor(), a->conn->Write(std::as_bytes(std::span(down))));
    ASSERT_TRUE(w) << w.error().message();
    size_t received = 0, largest = 0;
    while (received < down.size()) {
      auto s = h.next(c.src, c.dst);
      if (!s) break;
      if (s->data.empty() || s->seq != c.ack) continue;
      received += s->data.size();
      largest = std::max(largest, s->data.size());
      c.ack += static_cast<uint32_t>(s->data.size());
      h.stack->Input(segment(c.src, c.dst, ACK, c.seq, c.ack, {}, {}, c.window));
    }
    EXPECT_EQ(received, down.size());
    EXPECT_EQ(largest, tc.largest);
  }
}

// A client that allows selective acknowledgements gets them: with a segment lost, the one after
// it is kept and named in a SACK block of lwIP's duplicate acknowledgement, so only the lost
// one is sent again; the stream then arrives whole.
TEST(UserStack, SelectiveAcknowledgementOfWhatArrivedOutOfOrder) {
  Harness h(9000);
  ASSERT_TRUE(h.stack) << h.error;
  Client c{h, AP("10.0.1.9:41009"), AP("192.0.2.109:9109")};
  const uint8_t opts[] = {2, 4, 0x23, 0x00, 4, 2, 1, 1};  // MSS 8960, SACK permitted
  ASSERT_TRUE(c.connect(opts));
  EXPECT_TRUE(option(c.synack->options, 4).has_value()) << "no SACK permitted in the SYN-ACK";
  auto a = h.accepted();
  ASSERT_TRUE(a);
  const std::string first(1000, 'a'), second(1000, 'b');
  const uint32_t start = c.seq;
  h.stack->Input(segment(c.src, c.dst, ACK | PSH, start + 1000, c.ack, second));  // the first is lost
  auto dup = h.next(c.src, c.dst);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->ack, start);
  auto sack = option(dup->options, 5);
  ASSERT_TRUE(sack && sack->size() == 8) << "no SACK block";
  EXPECT_EQ(be32(sack->data()), start + 1000);
  EXPECT_EQ(be32(sack->data() + 4), start + 2000);
  h.stack->Input(segment(c.src, c.dst, ACK | PSH, start, c.ack, first));
  c.seq = start + 2000;
  std::string got;
  while (got.size() < 2000) {
    auto part = readSome(*a->conn);
    ASSERT_FALSE(part.starts_with("error")) << part;
    got += part;
  }
  EXPECT_EQ(got, first + second);
}

// Bytes that arrive before the reader asks are kept; a deadline ends a read that waits; a
// reset by the client fails the reader with an error (not a clean end).
TEST(UserStack, BufferedBytesDeadlineAndReset) {
  Harness h;
  ASSERT_TRUE(h.stack) << h.error;
  Client c{h, AP("10.0.0.3:40001"), AP("192.0.2.80:80")};
  ASSERT_TRUE(c.connect());
  auto a = h.accepted();
  ASSERT_TRUE(a);
  c.send("one,");
  c.send("two");
  std::string got;
  while (got.size() < 7) {
    auto part = readSome(*a->conn);
    ASSERT_FALSE(part.starts_with("error")) << part;
    got += part;
  }
  EXPECT_EQ(got, "one,two");
  ASSERT_TRUE(a->conn->SetReadDeadline(std::chrono::steady_clock::now() + 100ms));
  EXPECT_EQ(readSome(*a->conn), "error: read tun stream: i/o timeout");
  ASSERT_TRUE(a->conn->SetReadDeadline(kNoDeadline));
  h.stack->Input(segment(c.src, c.dst, RST, c.seq, 0));
  const auto r = readSome(*a->conn);
  EXPECT_TRUE(r.starts_with("error: ") && r != "error: EOF") << r;
}

// Closing the stack fails the streams it carried. Each stack has a copy of lwIP of its own, so
// two run at once, each with its own connection on the same four addresses, and closing one
// leaves the other carrying bytes.
TEST(UserStack, TwoAtOnceAndCloseEndsStreams) {
  auto h = std::make_unique<Harness>();
  ASSERT_TRUE(h->stack) << h->error;
  Harness second;
  ASSERT_TRUE(second.stack) << second.error;
  Client c{*h, AP("10.0.0.4:40002"), AP("192.0.2.81:22")};
  ASSERT_TRUE(c.connect());
  auto a = h->accepted();
  ASSERT_TRUE(a);
  Client c2{second, c.src, c.dst};
  c2.seq = 5000;
  ASSERT_TRUE(c2.connect());
  auto a2 = second.accepted();
  ASSERT_TRUE(a2);
  h->stack->Close();
  const auto r = readSome(*a->conn);
  EXPECT_TRUE(r.starts_with("error: ") && r != "error: EOF") << r;
  auto w = RunSync(DefaultRuntime().executor(), a->conn->Write(std::as_bytes(std::span("x", 1))));
  EXPECT_FALSE(w);
  c2.send("still here");
  EXPECT_EQ(readSome(*a2->conn), "still here");
  h.reset();
  Harness third;
  EXPECT_TRUE(third.stack) << third.error;
}

// Packets the stack must not act on: cut short, a wrong checksum, not TCP, port 0. None opens
// a listener or makes lwIP answer.
TEST(UserStack, IgnoresBrokenAndForeignPackets) {
  Harness h;
  ASSERT_TRUE(h.stack) << h.error;
  const AddrPort src = AP("10.0.0.5:40003"), dst = AP("192.0.2.82:443");
  auto good = segment(src, dst, SYN, 1, 0);
  auto badSum = segment(src, dst, SYN, 7, 0);
  badSum.back() ^= 0x01;  // the urgent pointer, covered by the checksum
  std::vector<std::vector<uint8_t>> cases = {
      {good.begin(), good.begin() + 30},
      {},
      {0x45},
      badSum,
      segment(src, AP("192.0.2.82:0"), SYN, 1, 0),
  };
  auto udp = BuildUDP(src, dst, std::vector<uint8_t>{1, 2, 3});
  cases.push_back(udp);
  for (const auto& p : cases) h.stack->Input(p);
  EXPECT_EQ(h.pending(), 0u);
  // A good SYN afterwards is answered: the stack is still sound.
  h.stack->Input(good);
  auto s = h.next(src, dst);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->p.TcpFlags & (SYN | ACK), SYN | ACK);
  EXPECT_EQ(s->ack, 2u);
}

// An IPv6 packet longer than the 65535 bytes lwIP's lengths hold (a full payload length after
// the fixed header) is dropped whole, before lwIP sees any of it: it neither opens a listener
// nor gets an answer, and the stack stays sound.
TEST(UserStack, DropsPacketsLongerThanLwipTakes) {
  Harness h;
  ASSERT_TRUE(h.stack) << h.error;
  const AddrPort src = AP("[fd00::8]:40007"), dst = AP("[2001:db8::92]:9003");
  for (size_t total : {size_t{65536}, size_t{65575}}) {
    SCOPED_TRACE(total);
    auto syn = segment(src, dst, SYN, 1, 0, std::string(total - 40 - 20, 'x'));
    ASSERT_EQ(syn.size(), total);
    h.stack->Input(syn);
    EXPECT_EQ(h.pending(), 0u);
    EXPECT_EQ(h.stack->ListenerCount(), 0u);
  }
  h.stack->Input(segment(src, dst, SYN, 1, 0));
  auto s = h.next(src, dst);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->p.TcpFlags & (SYN | ACK), SYN | ACK);
}


// A packet the caller vouches for (its checksums just written by this process) goes into lwIP
// without a second check; every other packet is still checked, also right after a vouched one
// in the same batch, and one with a wrong sum is dropped. The vouched packets here carry a wrong
// sum on purpose: an answer to them shows the check was skipped.
TEST(UserStack, SkipsTheChecksumCheckOnlyWhereVouchedFor) {
  Harness h;
  ASSERT_TRUE(h.stack) << h.error;
  struct Case {
    const char* name;
    AddrPort src, dst;
    bool breakIpHeader;  // else the TCP checksum
  };
  const Case cases[] = {
      {"v4 tcp sum", AP("10.0.0.5:41001"), AP("192.0.2.90:443"), false},
      {"v4 header sum", AP("10.0.0.5:41002"), AP("192.0.2.91:443"), true},
      {"v6 tcp sum", AP("[fd00::5]:41003"), AP("[2001:db8::90]:443"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broken = [&](uint16_t port) {
      auto src = AddrPort(c.src.Addr(), port);
      auto b = segment(src, c.dst, SYN, 100, 0);
      b[c.breakIpHeader ? 10 : (c.src.Addr().Is4() ? 20 : 40) + 16] ^= 0x5a;
      return std::pair{src, b};
    };
    auto [unchecked1, p1] = broken(c.src.Port());
    auto [vouched, p2] = broken(c.src.Port() + 100);
    auto [unchecked2, p3] = broken(c.src.Port() + 200);
    const std::span<const uint8_t> batch[] = {p1, p2, p3};
    const uint8_t flags[] = {0, 1, 0};
    h.stack->Input(batch, flags);
    // lwIP answers within Input: only the vouched SYN was taken.
    EXPECT_EQ(h.pending(), 1u);
    auto s = h.next(vouched, c.dst);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->p.TcpFlags & (SYN | ACK), SYN | ACK);
    EXPECT_EQ(s->ack, 101u);
    // The same broken packets without the flag, alone: still dropped.
    h.stack->Input(p1);
    h.stack->Input(p3);
    EXPECT_EQ(h.pending(), 0u);
    // Sound once more, with the flag on a good packet too.
    auto good = segment(unchecked1, c.dst, SYN, 500, 0);
    const std::span<const uint8_t> one[] = {good};
    const uint8_t yes[] = {1};
    h.stack->Input(one, yes);
    auto g = h.next(unchecked1, c.dst);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->ack, 501u);
  }
}

// Close lets go of what the callbacks hold (the adapter's writer, in the runner) at once, even
// while the stack object itself lives on, and nothing reaches them afterwards.
TEST(UserStack, CloseLetsGoOfTheCallbacks) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> outputs{0};
  auto s = UserStack::Open(
      asio::make_strand(DefaultRuntime().executor()), 1500,
      [token, &outputs](std::span<const uint8_t>) { ++outputs; },
      [token](NetConnPtr, const AddrPort&, const AddrPort&) {});
  ASSERT_TRUE(s) << s.error().message();
  auto stack = *s;
  const AddrPort src = AP("10.0.0.5:43001"), dst = AP("192.0.2.96:443");
  stack->Input(segment(src, dst, SYN, 1, 0));
  EXPECT_EQ(outputs.load(), 1);  // the SYN-ACK, within Input
  EXPECT_EQ(token.use_count(), 3);
  stack->Close();
  EXPECT_EQ(token.use_count(), 1);
  stack->Input(segment(AP("10.0.0.5:43002"), dst, SYN, 1, 0));
  EXPECT_EQ(outputs.load(), 1);
}

// An adapter made of a datagram socket pair, with virtio-net headers: the test writes what the
// kernel would send and reads what the stack writes back.
class PairDevice final : public Device {
public:
  PairDevice() { (void)::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_); }
  ~PairDevice() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  const std::string& Name() const override { return name_; }
  int Fd() const override { return fds_[0]; }
  bool VnetHdr() const override { return true; }
  Result<void> Close() override { return {}; }
  int Peer() const { return fds_[1]; }

private:
  std::string name_ = "pair";
  int fds_[2] = {-1, -1};
};

// Through the adapter: a segment whose checksum the kernel left partial is completed and
// answered; one that came with its checksum in place (no offload flag) is checked, and with a
// wrong sum dropped, in whatever order they come.
TEST(UserStackRunner, AdapterSegmentsWeDidNotCompleteAreStillChecked) {
  PairDevice dev;
  ASSERT_GE(dev.Peer(), 0);
  timeval tv{5, 0};
  ASSERT_EQ(::setsockopt(dev.Peer(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  StackOptions o;
  o.Tun = &dev;
  o.Kind = constant::TUNStack::GVisor;
  o.Options.MTU = 1500;
  o.Options.Inet4Address = {*Prefix::Parse("198.18.0.1/30")};
  handler::ListenerConfig c;
  c.Tunnel = tunnel::DefaultTunnel().get();
  c.Type = constant::Type::Tun;
  o.Handler = std::make_shared<TunHandler>(*handler::NewListenerHandler(c), std::vector<AddrPort>{},
                                           o.Options.Inet4Address, std::vector<Prefix>{}, false);
  auto stack = NewUserStack(std::move(o));
  ASSERT_TRUE(stack) << stack.error().message();
  ASSERT_TRUE((*stack)->Start());
  const AddrPort dst = AP("192.0.2.95:8443");
  auto send = [&](const VnetHdr& hdr, const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> frame(sizeof hdr + packet.size());
    std::memcpy(frame.data(), &hdr, sizeof hdr);
    std::memcpy(frame.data() + sizeof hdr, packet.data(), packet.size());
    ASSERT_EQ(::send(dev.Peer(), frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  };
  // The next TCP segment the stack wrote: its destination port and acknowledgement.
  auto answer = [&]() -> std::optional<std::pair<uint16_t, uint32_t>> {
    for (;;) {
      uint8_t buf[70000];
      ssize_t n = ::recv(dev.Peer(), buf, sizeof buf, 0);
      if (n <= static_cast<ssize_t>(sizeof(VnetHdr))) return std::nullopt;
      std::span<const uint8_t> packet(buf + sizeof(VnetHdr), static_cast<size_t>(n) - sizeof(VnetHdr));
      auto p = ParsePacket(packet);
      if (!p || p->Protocol != kProtoTCP) continue;
      return std::pair{p->DstPort, be32(packet.data() + p->L4Offset + 8)};
    }
  };
  const VnetHdr plain{};
  VnetHdr partial{};
  partial.flags = kVnetNeedsCsum;
  partial.csumStart = 20;
  partial.csumOffset = 16;
  struct Step {
    const char* name;
    VnetHdr hdr;
    bool corrupt;
    bool answered;
  };
  const Step steps[] = {
      {"whole, wrong sum", plain, true, false},
      {"partial, completed here", partial, true, true},
      {"whole, wrong sum after a completed one", plain, true, false},
      {"whole, right sum", plain, false, true},
  };
  uint16_t port = 42000;
  std::vector<uint16_t> expected;
  for (const auto& st : steps) {
    auto p = segment(AddrPort(AP("198.18.0.1:1").Addr(), port), dst, SYN, port, 0);
    if (st.corrupt) p[20 + 16] ^= 0x77;
    send(st.hdr, p);
    if (st.answered) expected.push_back(port);
    ++port;
  }
  // The stack takes the adapter's packets in order, so the answers come in order too: any
  // answer to a dropped one would show up among these.
  for (uint16_t want : expected) {
    auto a = answer();
    ASSERT_TRUE(a) << "no answer for port " << want;
    EXPECT_EQ(a->first, want);
    EXPECT_EQ(a->second, uint32_t{want} + 1);
  }
  EXPECT_TRUE((*stack)->Close());
}

}  // namespace
}  // namespace lunvo::listener::tun

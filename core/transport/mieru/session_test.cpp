// Sessions over a loopback TCP pair: the open exchange in both handshake modes, data both ways
// in large and small writes, the server's user trial (wrong user or password, time slots beside
// its own, the mandatory user hint), the end of a session, UDP datagrams over a session, and
// the server's accept loop under failing accepts.
#include "transport/mieru/session.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <future>
#include <thread>

#include "common/base/clock.h"
#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "transport/mieru/packet.h"
#include "transport/mieru/server.h"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc) and its matching frame delete as
// a mismatched pair for some of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::transport::mieru {
namespace {

using common::base::testing::tcpPair;

// Builds the address part of a SOCKS5 request: type 3 for a host name, one length byte, the name,
// then the port with its high byte first. For "a" and port 1 that is 3, 1, 'a', 0, 1, five bytes;
// port 443 ends in 0x01, 0xbb. The length has a single byte, so a host must stay within 255
// characters.
Request connectTo(std::string_view host, uint16_t port) {
  Request r{kCmdConnect, socks5::Addr(2 + host.size() + 2)};
  r.addr[0] = 3;
  r.addr[1] = uint8_t(host.size());
  std::memcpy(r.addr.data() + 2, host.data(), host.size());
  r.addr[2 + host.size()] = uint8_t(port >> 8);
  r.addr[3 + host.size()] = uint8_t(port);
  return r;
}

// The tests write plain passwords; what the server gets is the result of HashPassword over name
// and password together.
std::vector<ServerUser> users(std::initializer_list<std::pair<std::string, std::string>> l) {
  std::vector<ServerUser> out;
  for (const auto& [n, p] : l) out.push_back({n, HashPassword(n, p)});
  return out;
}

struct Pair {
  // Both results start as failures, so a side that did not get to run reads as failed and not as
  // an empty success.
  Result<std::unique_ptr<SessionConn>> client = Fail("not run");
  Result<Accepted> server = Fail("not run");
};

// The client opens (without waiting) and the server accepts; then, when both worked, the server
// sends its reply, and a waiting open is finished by the client.
Task<Pair> openBoth(Request req, std::string user, std::string password, std::vector<ServerUser> us, bool hintMandatory) {
  auto [c, s] = tcpPair(DefaultRuntime().io());
  Pair p;
  // One coroutine plays both sides in turn, so the open must not wait for the server's reply: the
  // accept that leads to that reply runs only on the next line.
  p.client = co_await OpenSession(std::move(c), user, password, req, false);
  p.server = co_await AcceptSession(std::move(s), us, hintMandatory);
  if (p.client && p.server) {
    const socks5::Addr bound{1, 0, 0, 0, 0, 0, 0};
    auto w = co_await WriteSocks5Response(*p.server->conn, bound);
    // A reply that could not be sent is reported as the server's failure, so the tests have a
    // single place to look.
    if (!w) p.server = Fail(w.error());
  }
  co_return p;
}

TEST(MieruSession, ServerFindsTheUserAndTheRequest) {
  const auto req = connectTo("example.com", 443);
  // The two users have different passwords, so the name that comes back shows whose key opened the
  // request.
  auto p = RunSync(DefaultRuntime().executor(), openBoth(req, "bob", "pw-b", users({{"alice", "pw-a"}, {"bob", "pw-b"}}), false));
  ASSERT_TRUE(p.client) << p.client.error().message();
  ASSERT_TRUE(p.server) << p.server.error().message();
  EXPECT_EQ(p.server->conn->UserName(), "bob");
  EXPECT_EQ(p.server->request.command, kCmdConnect);
  EXPECT_EQ(p.server->request.addr, req.addr);
  // The ID travels in the open request; equal IDs show that the server took the client's and did
  // not make up its own.
  EXPECT_EQ(p.server->conn->SessionID(), (*p.client)->SessionID());
}

TEST(MieruSession, StrangersAreRefused) {
  struct Case {
    std::string name, user, password;
  };
  // The first case uses alice's real password under another name and is refused all the same,
  // because the name goes into HashPassword as well. The second has the right name and so the
  // right hint, but a key that opens nothing.
  for (const Case& c : {Case{"unknown_user", "carol", "pw-a"}, Case{"wrong_password", "alice", "pw-b"}}) {
    auto p = RunSync(DefaultRuntime().executor(),
                     openBoth(connectTo("a", 1), c.user, c.password, users({{"alice", "pw-a"}}), false));
    ASSERT_FALSE(p.server) << c.name;
    EXPECT_EQ(p.server.error().message(), "mieru: no user matches") << c.name;
  }
}

// A client whose clock is off: the server takes the slots beside its own only.
TEST(MieruSession, ClockSkewWithinOneSlot) {
  // KeySlot puts the server on a slot's own time, so the cases lie evenly around it: 170 seconds
  // either way still falls into the slot beside, 190 seconds into the one after that.
  const int64_t serverTime = KeySlot(1'800'000'000);
  struct Case {
    int64_t offset;
    bool accepted;
  };
  for (const Case& c : {Case{0, true}, Case{-170, true}, Case{+170, true}, Case{-190, false}, Case{+190, false}}) {
    auto [cl, sv] = tcpPair(DefaultRuntime().io());
    // One fake clock plays both machines. It stands at the client's time while the request is
    // sealed and is moved to the server's time before the accept, so the offset is the only
    // difference between the cases.
    auto clock = std::make_shared<FakeClock>(WallTime(std::chrono::seconds(serverTime + c.offset)));
    Result<std::unique_ptr<SessionConn>> client = Fail("");
    {
      ScopedClock at(clock);
      // The open returns once its bytes are written; they wait in the loopback socket until the
      // server's half below reads them under the other time.
      client = RunSync(DefaultRuntime().executor(), OpenSession(std::move(cl), "u", "p", connectTo("a", 1), false));
      ASSERT_TRUE(client);
    }
    clock->SetWall(WallTime(std::chrono::seconds(serverTime)));
    ScopedClock at(clock);
    auto s = RunSync(DefaultRuntime().executor(), AcceptSession(std::move(sv), users({{"u", "p"}}), false));
    EXPECT_EQ(bool(s), c.accepted) << "offset " << c.offset << (s ? "" : ": " + s.error().message());
  }
}

// An open request sealed for alice but carrying another user's hint.
std::vector<uint8_t> openWithForeignHint() {
  // The nonce carries the user hint, and the key is derived apart from it. That is what lets this
  // request name one user and open with the key of another.
  const Nonce n = NewNonce("someone-else");
  Cipher c(DeriveKey(HashPassword("alice", "pw"), ProcessClock().UnixSeconds()), n);
  Metadata m;
  m.type = SegmentType::OpenSessionRequest;
  m.timestamp = NowMinutes();
  m.session_id = 77;
  const auto req = connectTo("a", 1);
  // The SOCKS5 request as the payload: version 5, command 1 (connect), a reserved zero, then the
  // address.
  std::vector<uint8_t> socks{5, 1, 0};
  socks.insert(socks.end(), req.addr.begin(), req.addr.end());
  // The nonce goes first and in the clear, since the server needs it to set up the cipher that
  // opens the rest.
  std::vector<uint8_t> wire(n.begin(), n.end());
  auto seg = SealSegment(c, m, socks, {});
  wire.insert(wire.end(), seg.begin(), seg.end());
  return wire;
}

// Writes the whole flight before the server reads, so the flight has to fit the socket buffers.
// The parameters are taken by value: the coroutine's frame then owns them across its awaits, while
// the callers pass temporaries.
Task<Result<Accepted>> acceptRaw(std::vector<uint8_t> wire, std::vector<ServerUser> us, bool mandatory) {
  auto [c, s] = tcpPair(DefaultRuntime().io());
  auto w = co_await c->Write(std::as_bytes(std::span(wire)));
  if (!w) co_return Fail(w.error());
  co_return co_await AcceptSession(std::move(s), us, mandatory);
}

// Keeps what our client writes: its first flight, to be replayed.
class Recorder final : public common::base::testing::InertConn<> {
public:
  // The buffer is shared because OpenSession takes ownership of the connection; the test still has
  // to reach the bytes after the session and its recorder are gone.
  explicit Recorder(std::shared_ptr<std::vector<uint8_t>> out) : out_(std::move(out)) {}
  // Appends, so that an open sent in several writes is kept in wire order, and reports the full
  // size, so that the caller sees no short write.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    out_->insert(out_->end(), p, p + b.size());
    co_return b.size();
  }

private:
  std::shared_ptr<std::vector<uint8_t>> out_;
};

// Works only with an open that does not wait, as nobody answers a recorder. The key slot is taken
// from the process clock, so the caller sets the clock first.
std::vector<uint8_t> recordOpen(const std::string& user, const std::string& password) {
  auto out = std::make_shared<std::vector<uint8_t>>();
  auto s = RunSync(DefaultRuntime().executor(),
                   OpenSession(std::make_unique<Recorder>(out), user, password, connectTo("example.com", 443), false));
  // An ASSERT returns without a value, which a function returning bytes cannot do; hence EXPECT.
  EXPECT_TRUE(s) << s.error().message();
  return *out;
}

// Like acceptRaw, but with a replay filter that the caller owns. It is passed by pointer so that
// it remembers from one accept to the next, though each has its own connection.
Task<Result<Accepted>> acceptSeen(std::vector<uint8_t> wire, std::vector<ServerUser> us, common::replay::WindowFilter* seen) {
  auto [c, s] = tcpPair(DefaultRuntime().io());
  auto w = co_await c->Write(std::as_bytes(std::span(wire)));
  if (!w) co_return Fail(w.error());
  co_return co_await AcceptSession(std::move(s), us, false, seen);
}

// Our client's open request, recorded and sent again: taken once, refused as a replay while
// its key slot still opens, and past that by the slot check itself; another open is taken.
TEST(MieruSession, ARecordedOpenIsTakenOnce) {
  const int64_t t0 = KeySlot(1'800'000'000);
  auto clock = std::make_shared<FakeClock>(WallTime(std::chrono::seconds(t0)));
  ScopedClock at(clock);
  // Same user, same password, same time: what differs is what each open makes afresh. The step
  // that sends the second one is taken, so the filter has to tell requests apart and not users or
  // moments.
  const auto first = recordOpen("bob", "pw-b");
  const auto other = recordOpen("bob", "pw-b");
  struct Step {
    std::string name;
    const std::vector<uint8_t>* flight;
    int64_t serverTime;  // seconds after t0
    std::string error;   // empty: taken
  };
  const Step steps[] = {
      {"first", &first, 0, ""},
      {"the same again", &first, 0, "mieru: replayed request"},
      {"in the next slot", &first, 170, "mieru: replayed request"},
      {"another open", &other, 10, ""},
      {"two slots on", &first, 190, "mieru: no user matches"},
  };
  // Lives outside the loop on purpose: a filter made for each step would take the recorded request
  // every time.
  common::replay::WindowFilter seen(kReplayWindowSeconds);
  const auto us = users({{"alice", "pw-a"}, {"bob", "pw-b"}});
  for (const auto& s : steps) {
    // The server's time may also step back, as from 170 to 10 between the third and fourth steps.
    // At 190 the candidate keys no longer open the request, so the trial ends with its own error
    // and not with the filter's.
    clock->SetWall(WallTime(std::chrono::seconds(t0 + s.serverTime)));
    auto got = RunSync(DefaultRuntime().executor(), acceptSeen(*s.flight, us, &seen));
    if (s.error.empty()) {
      ASSERT_TRUE(got) << s.name << ": " << got.error().message();
      EXPECT_EQ(got->conn->UserName(), "bob") << s.name;
    } else {
      ASSERT_FALSE(got) << s.name;
      EXPECT_EQ(got.error().message(), s.error) << s.name;
    }
  }
}

TEST(MieruSession, MandatoryHintRefusesAClientWhoseHintNamesNoUser) {
  const auto wire = openWithForeignHint();
  // The same bytes go in twice and differ in the flag alone, so the hint is the one reason for the
  // second refusal. No replay filter is passed here, otherwise the second accept could fail as a
  // replay instead.
  auto relaxed = RunSync(DefaultRuntime().executor(), acceptRaw(wire, users({{"alice", "pw"}}), false));
  ASSERT_TRUE(relaxed) << relaxed.error().message();
  EXPECT_EQ(relaxed->conn->UserName(), "alice");
  auto strict = RunSync(DefaultRuntime().executor(), acceptRaw(wire, users({{"alice", "pw"}}), true));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "mieru: no user matches");
}

TEST(MieruSession, RefusesAFirstSegmentThatIsNoOpen) {
  const Nonce n = NewNonce("alice");
  // Key and hint are alice's, so the user trial succeeds and the refusal can come from the
  // segment's type alone.
  Cipher c(DeriveKey(HashPassword("alice", "pw"), ProcessClock().UnixSeconds()), n);
  Metadata m;
  m.type = SegmentType::DataClientToServer;
  m.timestamp = NowMinutes();
  std::vector<uint8_t> wire(n.begin(), n.end());
  auto seg = SealSegment(c, m, std::vector<uint8_t>{5, 1, 0, 1, 1, 2, 3, 4, 0, 80}, {});
  wire.insert(wire.end(), seg.begin(), seg.end());
  auto r = RunSync(DefaultRuntime().executor(), acceptRaw(wire, users({{"alice", "pw"}}), false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mieru: first segment is not an open-session request");
}

// Lets long payloads be compared by 32 bytes. The digest may hold zero bytes, so the string is
// built with an explicit size and not up to a terminator.
std::string sha(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// Collects exactly n bytes over as many segments as they arrive in; an end before that is an
// error. The connection is held by reference and must outlive the await.
Task<Result<std::string>> readN(NetConn& c, size_t n) {
  std::string out(n, '\0');
  auto r = co_await common::net::ReadFull(c, std::as_writable_bytes(std::span(out)));
  if (!r) co_return Fail(r.error());
  co_return out;
}

// Both directions: a write of several segments each way and a run of one-byte writes, then the
// client's close reaches the server as the end of the session.
Task<std::string> exchange(bool wait) {
  // Failures come back as a string naming the step, because gtest's ASSERT macros use a plain
  // return, which a coroutine may not contain.
  auto [c, s] = tcpPair(DefaultRuntime().io());
  auto open = co_await OpenSession(std::move(c), "u", "p", connectTo("a", 1), false);
  if (!open) co_return "open: " + open.error().message();
  const auto us = users({{"u", "p"}});
  auto acc = co_await AcceptSession(std::move(s), us, false);
  if (!acc) co_return "accept: " + acc.error().message();
  auto& cl = **open;
  auto& sv = *acc->conn;
  const socks5::Addr bound{1, 0, 0, 0, 0, 0, 0};
  auto reply = co_await WriteSocks5Response(sv, bound);
  if (!reply) co_return "reply";
  // With wait the client takes the SOCKS5 reply here. Without it the reply still stands ahead of
  // the server's data when the client first reads, and must not show up in what readN returns.
  if (wait) {
    if (auto o = co_await cl.AwaitOpen(); !o) co_return "await: " + o.error().message();
  }
  // Within what the loopback socket buffers hold, since each side writes before the other reads.
  std::string up(60'000, '\0'), down(50'000, '\0');
  // The steps 7 and 13 are odd, so each pattern runs through all 256 byte values before it
  // repeats, and the two directions cannot be mistaken for each other.
  for (size_t i = 0; i < up.size(); ++i) up[i] = char(i * 7);
  for (size_t i = 0; i < down.size(); ++i) down[i] = char(i * 13);
  if (auto w = co_await cl.Write(std::as_bytes(std::span(up))); !w) co_return "write up";
  // These follow the large write at once, so the server must join segments of very different sizes
  // into one run of 60,050 bytes.
  for (int i = 0; i < 50; ++i) {
    const char b = char(i);
    if (auto w = co_await cl.Write(std::as_bytes(std::span(&b, 1))); !w) co_return "write byte";
  }
  if (auto w = co_await sv.Write(std::as_bytes(std::span(down))); !w) co_return "write down";
  auto gotUp = co_await readN(sv, up.size() + 50);
  if (!gotUp) co_return "read up: " + gotUp.error().message();
  auto gotDown = co_await readN(cl, down.size());
  if (!gotDown) co_return "read down: " + gotDown.error().message();
  std::string wantUp = up;
  for (int i = 0; i < 50; ++i) wantUp += char(i);
  if (sha(*gotUp) != sha(wantUp)) co_return "up differs";
  if (sha(*gotDown) != sha(down)) co_return "down differs";
  (void)cl.Close();
  std::vector<std::byte> buf(8);
  // readN took exactly what was sent, so nothing but the end is left. It has to arrive as EOF; a
  // broken connection would give another error and fail the test.
  auto end = co_await sv.Read(buf);
  if (end) co_return "read after close gave bytes";
  if (!end.error().Is(errors::EOF_())) co_return "end: " + end.error().message();
  co_return "ok";
}

TEST(MieruSession, CarriesBothDirectionsInEitherHandshakeMode) {
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), exchange(true)), "ok");
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), exchange(false)), "ok");
}

// A refused open: the reply's code comes back as the dial's error.
Task<std::string> refusedReply() {
  auto [c, s] = tcpPair(DefaultRuntime().io());
  auto open = co_await OpenSession(std::move(c), "u", "p", connectTo("a", 1), false);
  if (!open) co_return "open";
  const auto us = users({{"u", "p"}});
  auto acc = co_await AcceptSession(std::move(s), us, false);
  if (!acc) co_return "accept";
  // Version 5, code 5, the reserved zero and an empty IPv4 address and port. It is sent as
  // ordinary session data, which is how the client receives a reply.
  std::vector<uint8_t> reply{5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
  if (auto w = co_await acc->conn->Write(std::as_bytes(std::span(reply))); !w) co_return "reply";
  auto o = co_await (*open)->AwaitOpen();
  co_return o ? "opened" : o.error().message();
}

TEST(MieruSession, ARefusingReplyFailsTheOpen) {
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), refusedReply()), "mieru: SOCKS5 reply 5");
}

// Datagrams of several sizes through the UDP-associate wrapper and back by the tunnel form.
Task<std::string> datagrams() {
  auto [c, s] = tcpPair(DefaultRuntime().io());
  Request req{kCmdUDPAssociate, {1, 127, 0, 0, 1, 0, 53}};
  auto open = co_await OpenSession(std::move(c), "u", "p", req, false);
  if (!open) co_return "open";
  const auto us = users({{"u", "p"}});
  auto acc = co_await AcceptSession(std::move(s), us, false);
  if (!acc) co_return "accept";
  if (acc->request.command != kCmdUDPAssociate) co_return "command";
  const socks5::Addr bound{1, 0, 0, 0, 0, 0, 0};
  // The client does not await this reply, so it lies in the stream before the first datagram
  // coming back, and ReadFrom has to get past it.
  auto reply = co_await WriteSocks5Response(*acc->conn, bound);
  if (!reply) co_return "reply";
  UDPAssociateConn pc(std::move(*open));
  const Addr to = Addr::Udp(*AddrPort::Parse("10.1.2.3:5353"));
  // Size 0 checks that an empty datagram still arrives as one and is not taken for an end. Each
  // size goes up and back before the next, so one datagram at a time is under way.
  for (size_t n : {size_t(0), size_t(1), size_t(1400), size_t(30000)}) {
    std::string payload(n, 'x');
    auto w = co_await pc.WriteTo(std::as_bytes(std::span(payload)), to);
    if (!w || *w != n) co_return "write";
    auto d = co_await ReadTunnelDatagram(*acc->conn);
    if (!d) co_return "server read: " + d.error().message();
    auto p = socks5::DecodeUDPPacket(*d);
    if (!p) co_return "decode";
    if (socks5::String(p->addr) != "10.1.2.3:5353" || p->payload.size() != n) co_return "content";
    // The reply comes from the target.
    auto back = socks5::EncodeUDPPacket(p->addr, p->payload);
    if (auto b = co_await WriteTunnelDatagram(*acc->conn, *back); !b) co_return "write back";
    // Larger than any datagram the tunnel's two-byte length can describe, so nothing is cut off.
    std::vector<std::byte> buf(65536);
    auto r = co_await pc.ReadFrom(buf);
    if (!r) co_return "read from: " + r.error().message();
    // The sender given to the caller must be the target written inside the datagram, not the proxy
    // at the other end of the session.
    if (r->first != n || r->second.String() != "10.1.2.3:5353") co_return "reply content " + r->second.String();
  }
  co_return "ok";
}

TEST(MieruSession, DatagramsRideTheSession) { EXPECT_EQ(RunSync(DefaultRuntime().executor(), datagrams()), "ok"); }

// A client flight as a peer with a traffic pattern writes it: the open request with its unused
// bytes filled and suffix padding, then data with paddings on both sides, numbered from its own
// start, a full 32 KiB fragment, an ack in between and low-entropy data.
Task<std::string> patternedPeer() {
  auto [c, s] = tcpPair(DefaultRuntime().io());
  const auto key = DeriveKey(HashPassword("alice", "pw"), ProcessClock().UnixSeconds());
  const Nonce n = NewNonce("alice");
  // One cipher seals the whole flight, since its nonce is sent once at the head. The pieces must
  // therefore be sealed in the order in which the server opens them.
  Cipher cipher(key, n);
  std::vector<uint8_t> wire(n.begin(), n.end());
  Metadata open;
  open.type = SegmentType::OpenSessionRequest;
  open.timestamp = NowMinutes();
  open.session_id = 42;
  // Starts at 100, not 0, so the data below runs from 101 to 104 and a server that assumes a fixed
  // start would fail.
  open.seq = 100;
  const std::vector<uint8_t> socks{5, 1, 0, 1, 10, 0, 0, 1, 0, 80};
  // This segment is put together by hand, so both lengths must be filled in before the metadata is
  // encoded; they tell the server where the next segment begins.
  open.payload_len = uint16_t(socks.size());
  open.suffix_len = 9;
  auto meta = EncodeMetadata(open);
  // Changed after encoding and before sealing, so the server sees these values in metadata that
  // opens correctly, and has to disregard them.
  meta[1] = 0x33;
  meta[25] = 0x44;
  auto sealedMeta = cipher.Seal(meta);
  auto sealedSocks = cipher.Seal(socks);
  wire.insert(wire.end(), sealedMeta.begin(), sealedMeta.end());
  wire.insert(wire.end(), sealedSocks.begin(), sealedSocks.end());
  // Padding goes out unsealed. Its count has to equal suffix_len above: one byte more or less and
  // the next metadata would be read from the wrong place.
  wire.insert(wire.end(), 9, 0x20);
  std::string want;
  // Seals one data segment, appends it to the wire and adds its text to what the server should
  // deliver. Each call moves the shared cipher on, so the order of calls is the order on the wire.
  auto data = [&](uint32_t seq, std::string_view text, size_t prefix, size_t suffix, bool lowEntropy) {
    Metadata m;
    m.type = lowEntropy ? SegmentType::DataClientToServerLowEntropy : SegmentType::DataClientToServer;
    m.timestamp = NowMinutes();
    m.session_id = 42;
    m.seq = seq;
    m.le_mode = 2;
    m.le_half_mask = 0x1f1f1f1f;
    m.le_rotation = 7;
    const std::vector<uint8_t> payload(text.begin(), text.end()), pre(prefix, 0x41), suf(suffix, 0x42);
    // The sealers take the suffix before the prefix, the reverse of this lambda's own parameters.
    auto seg = lowEntropy ? SealLowEntropySegment(cipher, m, payload, false, suf, pre)
                          : SealSegment(cipher, m, payload, suf, pre);
    wire.insert(wire.end(), seg.begin(), seg.end());
    want += text;
  };
  data(101, "hello ", 17, 3, false);
  const std::string big(32768, 'B');
  // 32768 sets the top bit of a 16-bit length, so reading the length as signed would break here.
  data(102, big, 255, 255, false);
  Metadata ack;
  ack.type = SegmentType::AckClientToServer;
  ack.timestamp = NowMinutes();
  ack.session_id = 42;
  // The ack has no payload, just 6 bytes of padding before and 5 after. It is not added to the
  // expected text and takes no number: the data goes on from 102 to 103 around it.
  auto ackSeg = SealSegment(cipher, ack, {}, std::vector<uint8_t>(5, 0x43), std::vector<uint8_t>(6, 0x44));
  wire.insert(wire.end(), ackSeg.begin(), ackSeg.end());
  data(103, "low entropy", 1, 0, true);
  data(104, "!", 0, 0, false);
  if (auto w = co_await c->Write(std::as_bytes(std::span(wire))); !w) co_return "write";
  const auto us = users({{"alice", "pw"}});
  auto acc = co_await AcceptSession(std::move(s), us, false);
  if (!acc) co_return "accept: " + acc.error().message();
  if (acc->request.addr != socks5::Addr{1, 10, 0, 0, 1, 0, 80}) co_return "request";
  // 6 + 32768 + 11 + 1 bytes, 32786 in all, across four data segments of which the third is
  // low-entropy.
  auto got = co_await readN(*acc->conn, want.size());
  if (!got) co_return "read: " + got.error().message();
  if (*got != want) co_return "data differs";
  co_return "ok";
}

TEST(MieruSession, TheServerReadsWhatAPatternedPeerSends) {
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), patternedPeer()), "ok");
}

// A server that puts its SOCKS5 reply into the open response's payload, then sends data.
Task<std::string> replyInTheOpenResponse() {
  auto [c, s] = tcpPair(DefaultRuntime().io());
  auto open = co_await OpenSession(std::move(c), "u", "p", connectTo("a", 1), false);
  if (!open) co_return "open";
  const auto key = DeriveKey(HashPassword("u", "p"), ProcessClock().UnixSeconds());
  // Just the nonce and the sealed metadata are read, enough to learn the session ID; the request's
  // payload stays in the socket unread.
  std::array<uint8_t, kNonceSize + kSealedMetadataSize> first{};
  if (auto r = co_await common::net::ReadFull(*s, std::as_writable_bytes(std::span(first))); !r) co_return "read open";
  Nonce clientNonce{};
  std::memcpy(clientNonce.data(), first.data(), kNonceSize);
  Cipher in(key, clientNonce);
  auto meta = in.Open(std::span(first).subspan(kNonceSize));
  if (!meta) co_return "open metadata";
  auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(meta->data(), kMetadataSize), NowMinutes());
  if (!m) co_return "decode";
  // The server's direction gets a nonce of its own and so a second cipher, under the same key.
  const Nonce n = NewNonce("u");
  Cipher out(key, n);
  std::vector<uint8_t> wire(n.begin(), n.end());
  Metadata resp;
  resp.type = SegmentType::OpenSessionResponse;
  resp.timestamp = NowMinutes();
  resp.session_id = m->session_id;
  // The payload is a whole success reply. The client has to take it from the response itself, as
  // no data segment will bring it.
  auto r1 = SealSegment(out, resp, std::vector<uint8_t>{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}, {});
  Metadata d;
  d.type = SegmentType::DataServerToClient;
  d.timestamp = NowMinutes();
  d.session_id = m->session_id;
  // The response holds number 0, so the first data is number 1.
  d.seq = 1;
  auto r2 = SealSegment(out, d, std::vector<uint8_t>{'p', 'o', 'n', 'g'}, {});
  wire.insert(wire.end(), r1.begin(), r1.end());
  wire.insert(wire.end(), r2.begin(), r2.end());
  if (auto w = co_await s->Write(std::as_bytes(std::span(wire))); !w) co_return "write";
  // A client that waits for more fails in bounded time instead of hanging.
  (void)(*open)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  if (auto o = co_await (*open)->AwaitOpen(); !o) co_return "await: " + o.error().message();
  // Exactly the data must come out: a byte left over from the reply would shift it.
  auto got = co_await readN(**open, 4);
  if (!got) co_return "read: " + got.error().message();
  co_return *got == "pong" ? "ok" : "data " + *got;
}

TEST(MieruSession, AReplyInTheOpenResponseIsTaken) {
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), replyInTheOpenResponse()), "ok");
}

// What our client puts on the wire: the open numbered 0, data from 1, whole 32 KiB fragments.
Task<std::string> ourSegments() {
  auto [c, s] = tcpPair(DefaultRuntime().io());
  auto open = co_await OpenSession(std::move(c), "u", "p", connectTo("a", 1), false);
  if (!open) co_return "open";
  const std::string up(2 * 32768 + 1000, 'u');
  if (auto w = co_await (*open)->Write(std::as_bytes(std::span(up))); !w) co_return "write";
  std::array<uint8_t, kNonceSize + kSealedMetadataSize> first{};
  if (auto r = co_await common::net::ReadFull(*s, std::as_writable_bytes(std::span(first))); !r) co_return "read open";
  Nonce n{};
  std::memcpy(n.data(), first.data(), kNonceSize);
  Cipher in(DeriveKey(HashPassword("u", "p"), ProcessClock().UnixSeconds()), n);
  auto meta = in.Open(std::span(first).subspan(kNonceSize));
  if (!meta) co_return "open metadata";
  auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(meta->data(), kMetadataSize), NowMinutes());
  // The 99 stands in the message when the metadata did not decode at all and there is no number to
  // show.
  if (!m || m->seq != 0) co_return "open numbered " + std::to_string(m ? m->seq : 99);
  // Goes on with the cipher that opened the first metadata, since both ends have to count the same
  // sealed pieces. Finish then takes the rest of the open, so that Next starts at a segment's
  // first byte.
  SegmentReader reader(*s, in);
  if (auto o = co_await reader.Finish(*m); !o) co_return "open rest";
  std::string sizes;
  // 66,536 bytes make three segments: 32768, 32768 and the remaining 1000. The expected string
  // ends in a space because each size is written with one.
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    auto seg = co_await reader.Next();
    if (!seg) co_return "segment: " + seg.error().message();
    if (seg->meta.seq != seq) co_return "numbered " + std::to_string(seg->meta.seq);
    sizes += std::to_string(seg->payload.size()) + " ";
  }
  co_return sizes;
}

TEST(MieruSession, OurClientNumbersFromTheOpenAndFillsWholeFragments) {
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), ourSegments()), "32768 32768 1000 ");
}

// The tunnel's framing of one datagram: 0x00, the length, the datagram, 0xFF.
Task<std::string> tunnelFraming() {
  auto [a, b] = tcpPair(DefaultRuntime().io());
  const std::vector<uint8_t> d{0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'x'};
  if (auto w = co_await WriteTunnelDatagram(*a, d); !w) co_return "write";
  (void)a->Close();  // a framing shorter than this one ends the read instead of hanging it
  std::array<uint8_t, 15> wire{};
  if (auto r = co_await common::net::ReadFull(*b, std::as_writable_bytes(std::span(wire))); !r) co_return "read";
  // 1 + 2 + 11 + 1 bytes. The length counts the datagram alone, without markers or itself, and has
  // its high byte first.
  const std::array<uint8_t, 15> want{0x00, 0, 11, 0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'x', 0xff};
  if (wire != want) co_return "wire";
  // A marker out of place, first or last, is refused.
  std::string errors;
  // Each input is right except for one marker, so a reader that checks only the first or only the
  // last would report one of them as taken.
  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{0x01, 0, 1, 'x', 0xff}, std::vector<uint8_t>{0x00, 0, 1, 'x', 0xfe}}) {
    auto [p, q] = tcpPair(DefaultRuntime().io());
    if (auto w = co_await p->Write(std::as_bytes(std::span(bad))); !w) co_return "write bad";
    (void)p->Close();  // a reader that takes the wrong length gets the end, not a hang
    auto got = co_await ReadTunnelDatagram(*q);
    errors += got ? "taken;" : got.error().message() + ";";
  }
  co_return errors;
}

TEST(MieruSession, TheTunnelFramesEachDatagramWithMarkers) {
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), tunnelFraming()), "mieru: bad datagram marker;mieru: bad datagram marker;");
}

// A listener whose accepts fail with a temporary error (descriptor exhaustion).
class FailingListener final : public NetListener {
public:
  Task<Result<NetConnPtr>> Accept() override {
    // Closing turns the temporary error into a final one, which is what lets the loop under test
    // end.
    if (closed.load()) co_return Fail(errors::NetClosed());
    ++calls;
    co_return Fail(SysError("accept", EMFILE));
  }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  Addr ListenAddr() const override { return {}; }
  asio::any_io_executor GetExecutor() const override { return DefaultRuntime().executor(); }
  // Atomic, as are the closed flag's reads and writes: the loop runs on the runtime while the test
  // thread reads and closes.
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
};

TEST(MieruServer, AcceptLoopBacksOffOnTemporaryErrors) {
  auto ln = std::make_shared<FailingListener>();
  // Shared with the completion handler, so the promise still exists if the loop ends only after
  // this test has given up waiting.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::co_spawn(DefaultRuntime().executor(), AcceptLoop(ln, [] { return false; }, [](NetConnPtr) {}),
                 [done](std::exception_ptr) { done->set_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // 5 ms doubling: about 7 tries in half a second; a loop without a pause makes millions.
  EXPECT_LE(ln->calls.load(), 12);
  EXPECT_GE(ln->calls.load(), 3);
  (void)ln->Close();
  // The loop may be in the middle of a pause of some 320 ms when the listener closes, so its end
  // can come that much later.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

TEST(MieruServer, StoreChecksTheConfiguration) {
  // A configuration that Store accepts. Each case changes one thing in a fresh copy, so an error
  // can be traced to that change.
  auto ok = [] {
    ServerConfig c;
    c.users = {{"u", "p"}};
    c.port_bindings = {PortBinding{1000, "", TransportProtocol::TCP}};
    return c;
  };
  struct Case {
    std::string name;
    std::function<void(ServerConfig&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ok", [](auto&) {}, ""},
      {"no_user", [](auto& c) { c.users.clear(); }, "server config has no user"},
      {"empty_name", [](auto& c) { c.users[0].name = ""; }, "user name is empty"},
      {"empty_password", [](auto& c) { c.users[0].password = ""; }, "password is empty"},
      {"no_binding", [](auto& c) { c.port_bindings.clear(); }, "server config has no port binding"},
      {"udp", [](auto& c) { c.port_bindings[0].protocol = TransportProtocol::UDP; }, ""},
      {"no_protocol", [](auto& c) { c.port_bindings[0].protocol = TransportProtocol::Unknown; }, "invalid transport protocol"},
      {"bad_range", [](auto& c) { c.port_bindings[0].port_range = "9-8"; }, "invalid port range \"9-8\""},
      {"range", [](auto& c) { c.port_bindings[0].port_range = "8-9"; }, ""},
  };
  for (const auto& c : cases) {
    auto cfg = ok();
    c.edit(cfg);
    // A new server for each case, so nothing stored by one can influence the next.
    auto s = Server::Make();
    auto r = s->Store(std::move(cfg));
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace lunvo::transport::mieru

// mieru over UDP without sockets: packets sealed and opened on their own (tampering, wrong keys
// and cuts refused, paddings skipped), a session's numbering, acknowledgements and window
// against hand-made segments, and two sessions joined by a lossy link that drops packets in both
// directions, so that only the acknowledgements and repeats can deliver every byte in order.
#include "transport/mieru/udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc) and its matching frame delete as
// a mismatched pair for some of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::transport::mieru {
namespace {

Key key(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

Metadata dataMeta(uint32_t seq) {
  Metadata m;
  m.type = SegmentType::DataClientToServer;
  m.timestamp = NowMinutes();
  m.session_id = 5;
  m.seq = seq;
  return m;
}

TEST(MieruUdpPacket, StandsAloneAndRefusesDamage) {
  const std::vector<uint8_t> payload(700, 0x42);
  const auto p = SealPacket(key(1), "u", dataMeta(3), payload);
  auto s = OpenPacket(key(1), p);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->payload, payload);
  EXPECT_EQ(s->meta.seq, 3u);
  EXPECT_TRUE(HintMatches(*reinterpret_cast<const Nonce*>(p.data()), "u"));
  // Two packets of one message never share a nonce.
  EXPECT_NE(std::vector(p.begin(), p.begin() + kNonceSize),
            [&] {
              auto q = SealPacket(key(1), "u", dataMeta(3), payload);
              return std::vector(q.begin(), q.begin() + kNonceSize);
            }());
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nonce", [](auto& b) { b[0] ^= 1; }, "cipher: message authentication failed"},
      {"metadata", [](auto& b) { b[kNonceSize + 4] ^= 1; }, "cipher: message authentication failed"},
      {"payload", [](auto& b) { b[kNonceSize + kSealedMetadataSize + 9] ^= 1; }, "cipher: message authentication failed"},
      {"cut", [](auto& b) { b.resize(b.size() - 1); }, "mieru: short packet"},
      {"extra", [](auto& b) { b.push_back(0); }, "mieru: short packet"},
      {"tiny", [](auto& b) { b.resize(30); }, "mieru: short packet"},
  };
  for (const auto& c : cases) {
    auto b = p;
    c.edit(b);
    auto r = OpenPacket(key(1), b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  EXPECT_FALSE(OpenPacket(key(2), p));
}

TEST(MieruUdpPacket, PaddingsOnBothSidesAndLowEntropyData) {
  // As a peer with a traffic pattern sends them: prefix and suffix padding, and low-entropy data.
  const std::vector<uint8_t> payload(1000, 0x42);
  for (bool lowEntropy : {false, true}) {
    SCOPED_TRACE(lowEntropy);
    const Nonce n = NewNonce("u");
    Cipher c(key(1), n);
    Metadata m = dataMeta(4);
    std::vector<uint8_t> seg;
    if (lowEntropy) {
      m.type = SegmentType::DataClientToServerLowEntropy;
      m.le_mode = 3;
      m.le_half_mask = 0x3f3f3f3f;
      m.le_rotation = 0x20;
      seg = SealLowEntropySegment(c, m, payload, true, std::vector<uint8_t>(40, 1), std::vector<uint8_t>(200, 2));
    } else {
      seg = SealSegment(c, m, payload, std::vector<uint8_t>(40, 1), std::vector<uint8_t>(200, 2));
    }
    std::vector<uint8_t> p(kNonceSize + seg.size());
    std::memcpy(p.data(), n.data(), kNonceSize);
    std::memcpy(p.data() + kNonceSize, seg.data(), seg.size());
    auto s = OpenPacket(key(1), p);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->payload, payload);
    EXPECT_EQ(s->meta.prefix_len, 200);
    EXPECT_EQ(s->meta.suffix_len, 40);
  }
}

// What a session sends, opened again.
struct Captured {
  std::mutex mu;
  std::vector<Segment> segs;  // guarded by mu
  std::set<uint32_t> dataSeqs() {
    std::lock_guard lk(mu);
    std::set<uint32_t> out;
    for (const auto& s : segs)
      if (s.meta.type == SegmentType::DataServerToClient) out.insert(s.meta.seq);
    return out;
  }
  std::optional<Segment> lastAck() {
    std::lock_guard lk(mu);
    for (auto it = segs.rbegin(); it != segs.rend(); ++it)
      if (it->meta.type == SegmentType::AckServerToClient) return *it;
    return std::nullopt;
  }
};

Task<Result<void>> capture(std::shared_ptr<Captured> c, Key k, std::vector<uint8_t> p) {
  auto s = OpenPacket(k, p);
  if (!s) co_return Fail(s.error());
  std::lock_guard lk(c->mu);
  c->segs.push_back(std::move(*s));
  co_return Result<void>{};
}

Task<void> writeAll(std::shared_ptr<UdpSession> s, size_t n, std::shared_ptr<std::atomic<bool>> done) {
  std::string b(n, 'w');
  auto w = co_await s->Write(std::as_bytes(std::span(b)));
  done->store(bool(w));
}

Segment clientData(uint32_t seq, uint32_t unack, uint16_t window, std::string_view payload) {
  Segment s{dataMeta(seq), std::vector<uint8_t>(payload.begin(), payload.end())};
  s.meta.session_id = 77;
  s.meta.unack_seq = unack;
  s.meta.window = window;
  return s;
}

Task<std::string> numberingAndWindow() {
  auto ex = co_await asio::this_coro::executor;
  const Key k = key(4);
  auto cap = std::make_shared<Captured>();
  auto server = std::make_shared<UdpSession>(
      ex, false, 77, "u", k, [cap, k](std::vector<uint8_t> p) { return capture(cap, k, std::move(p)); }, Addr(), Addr(),
      [] {});
  // The client's open was numbered 5: its data follows from 6.
  server->ExpectDataAfter(5);
  server->Start();
  co_await server->OnSegment(clientData(6, 1, 0, "hi"));
  std::array<std::byte, 8> buf{};
  auto r = co_await server->Read(buf);
  if (!r || *r != 2) co_return "the first data after the open was not delivered";
  // The ack: the next number awaited, room for a window, and our own next number (our open was
  // 0, so data starts at 1).
  auto ack = cap->lastAck();
  if (!ack) co_return "no ack";
  if (ack->meta.unack_seq != 7 || ack->meta.window != kUdpWindow || ack->meta.seq != 1)
    co_return "ack fields " + std::to_string(ack->meta.unack_seq) + "/" + std::to_string(ack->meta.window) + "/" +
              std::to_string(ack->meta.seq);
  // The client advertised no room: one segment goes out, the others wait.
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, writeAll(server, 3 * kUdpPayload, done), asio::detached);
  const bool one = co_await common::base::testing::EventuallyAsync([&] { return !cap->dataSeqs().empty(); });
  if (!one) co_return "nothing sent";
  if (cap->dataSeqs() != std::set<uint32_t>{1} || done->load()) co_return "the peer's window was not kept";
  // Its next data acknowledges our first segment and opens the window: the rest follows.
  co_await server->OnSegment(clientData(7, 2, kUdpWindow, "!"));
  const bool all = co_await common::base::testing::EventuallyAsync([&] { return done->load(); });
  if (!all) co_return "the write did not finish";
  if (cap->dataSeqs() != std::set<uint32_t>{1, 2, 3}) co_return "data numbers";
  (void)server->Close();
  co_return "ok";
}

TEST(MieruUdpSession, NumbersFollowTheOpenAndDataCarriesAcknowledgements) {
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), numberingAndWindow()), "ok");
}

Task<void> closeAfter(std::weak_ptr<UdpSession> s, std::chrono::seconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_result);
  if (auto p = s.lock()) (void)p->Close();
}

// A server that answers the open with its SOCKS5 reply in the response's payload and its data
// numbered after it (the data overtaking the response): the client reads the reply, then the
// data.
Task<std::string> replyInTheResponse() {
  auto ex = co_await asio::this_coro::executor;
  const Key k = key(6);
  auto client = std::make_shared<UdpSession>(
      ex, true, 88, "u", k, [](std::vector<uint8_t>) -> Task<Result<void>> { co_return Result<void>{}; }, Addr(), Addr(),
      [] {});
  client->Start();
  // A read that would wait forever ends with the session instead.
  asio::co_spawn(ex, closeAfter(client, std::chrono::seconds(3)), asio::detached);
  Segment resp{Metadata{}, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}};
  resp.meta.type = SegmentType::OpenSessionResponse;
  resp.meta.session_id = 88;
  resp.meta.seq = 40;
  Segment data{Metadata{}, {'o', 'k'}};
  data.meta.type = SegmentType::DataServerToClient;
  data.meta.session_id = 88;
  data.meta.seq = 41;
  data.meta.window = kUdpWindow;
  co_await client->OnSegment(std::move(data));  // kept until the response says where data starts
  co_await client->OnSegment(std::move(resp));
  auto o = co_await client->Open({}, std::chrono::seconds(2));
  if (!o) co_return "open: " + o.error().message();
  if (auto r = co_await ReadSocks5Reply(*client); !r) co_return "reply: " + r.error().message();
  std::string got(2, '\0');
  if (auto r = co_await common::net::ReadFull(*client, std::as_writable_bytes(std::span(got))); !r)
    co_return "read: " + r.error().message();
  (void)client->Close();
  co_return got;
}

TEST(MieruUdpSession, AReplyInTheOpenResponseIsTaken) {
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), replyInTheResponse()), "ok");
}

// A link that loses a share of the packets it carries, at random (a fixed seed, so a run can be
// repeated; a fixed pattern could line up with the repeats and lose one packet every time).
struct Link {
  std::weak_ptr<UdpSession> to;
  Key k;
  double loss = 0;
  std::mt19937 rng{42};
  std::atomic<int> dropped{0};
};

Task<Result<void>> carry(std::shared_ptr<Link> link, std::vector<uint8_t> p) {
  if (std::uniform_real_distribution<double>(0, 1)(link->rng) < link->loss) {
    ++link->dropped;
    co_return Result<void>{};
  }
  auto peer = link->to.lock();
  if (!peer) co_return Result<void>{};
  auto s = OpenPacket(link->k, p);
  if (!s) co_return Fail(s.error());
  co_await peer->OnSegment(std::move(*s));
  co_return Result<void>{};
}

Task<std::string> lossyExchange() {
  auto ex = co_await asio::this_coro::executor;
  const Key k = key(9);
  auto toServer = std::make_shared<Link>(), toClient = std::make_shared<Link>();
  toServer->k = toClient->k = k;
  toServer->loss = 0.15;
  toClient->loss = 0.1;
  toClient->rng.seed(7);
  auto client = std::make_shared<UdpSession>(
      ex, true, 77, "u", k, [toServer](std::vector<uint8_t> p) { return carry(toServer, std::move(p)); }, Addr(), Addr(),
      [] {});
  auto server = std::make_shared<UdpSession>(
      ex, false, 77, "u", k, [toClient](std::vector<uint8_t> p) { return carry(toClient, std::move(p)); }, Addr(), Addr(),
      [] {});
  toServer->to = server;
  toClient->to = client;
  client->Start();
  server->Start();
  std::string up(200'000, '\0'), down(150'000, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = char(i * 31 + i / 1000);
  for (size_t i = 0; i < down.size(); ++i) down[i] = char(i * 17 + 3);
  auto w1 = co_await client->Write(std::as_bytes(std::span(up)));
  if (!w1) co_return "write up: " + w1.error().message();
  auto w2 = co_await server->Write(std::as_bytes(std::span(down)));
  if (!w2) co_return "write down: " + w2.error().message();
  std::string gotUp(up.size(), '\0'), gotDown(down.size(), '\0');
  auto r1 = co_await common::net::ReadFull(*server, std::as_writable_bytes(std::span(gotUp)));
  if (!r1) co_return "read up: " + r1.error().message();
  auto r2 = co_await common::net::ReadFull(*client, std::as_writable_bytes(std::span(gotDown)));
  if (!r2) co_return "read down: " + r2.error().message();
  if (gotUp != up) co_return "up differs";
  if (gotDown != down) co_return "down differs";
  // The end of the client's direction reaches the server once everything before it arrived.
  (void)client->CloseWrite();
  std::vector<std::byte> buf(16);
  auto end = co_await server->Read(buf);
  if (end || !end.error().Is(errors::EOF_())) co_return "no end of stream";
  if (toServer->dropped == 0 || toClient->dropped == 0) co_return "nothing was dropped";
  (void)client->Close();
  (void)server->Close();
  co_return "ok";
}

TEST(MieruUdpSession, DeliversEverythingInOrderOverALossyLink) {
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), lossyExchange()), "ok");
}

}  // namespace
}  // namespace lunvo::transport::mieru

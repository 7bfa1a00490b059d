// Address-validation tokens: the client's token store, and our client against our server when
// the server makes clients prove their address.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "transport/quic/quic_testing.h"

namespace lunvo::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace quictest;

// The store: bounds and order.

struct StoreOp {
  // Chooses the call: true stores the token, false pops and compares the result with it.
  bool put;
  std::string origin;
  std::string token;  // put: the token; pop: the one expected ("" for none)
};
struct StoreCase {
  std::string name;
  // The two bounds handed to the store's constructor.
  size_t origins, tokens;
  std::vector<StoreOp> ops;
};

// These helpers only build steps and touch no store, so the tables below read as scripts of calls.
StoreOp Put(std::string o, std::string t) { return {true, std::move(o), std::move(t)}; }
StoreOp Pop(std::string o, std::string want) { return {false, std::move(o), std::move(want)}; }

class TokenStoreTest : public ::testing::TestWithParam<StoreCase> {};

// Replays the steps on a fresh store. A pop that finds nothing is turned into an empty string,
// which is how a case states that it expects no token.
TEST_P(TokenStoreTest, KeepsItsBoundsAndOrder) {
  const auto& c = GetParam();
  TokenStore store(c.origins, c.tokens);
  for (size_t i = 0; i < c.ops.size(); ++i) {
    const auto& op = c.ops[i];
    if (op.put) {
      store.Put(op.origin, op.token);
      continue;
    }
    auto got = store.Pop(op.origin);
    EXPECT_EQ(got.value_or(""), op.token) << "step " << i << ": pop " << op.origin;
  }
}

// The eviction cases turn on what counts as use. In PutRenewsAnOrigin the second put of "a" moves
// it ahead of "b", so adding "c" to a store of two drops "b". In AnEmptiedOriginFreesItsPlace
// popping the only token of "a" removes that origin, so "c" fits beside "b" and nothing is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenStoreTest,
    ::testing::Values(
        StoreCase{"NewestFirstAndSpentOnce", 1, 10,
                  {Put("a", "1"), Put("a", "2"), Put("a", "3"), Pop("a", "3"), Pop("a", "2"), Pop("a", "1"),
                   Pop("a", "")}},
        StoreCase{"OldestTokenDroppedPastTheBound", 1, 2,
                  {Put("a", "1"), Put("a", "2"), Put("a", "3"), Pop("a", "3"), Pop("a", "2"), Pop("a", "")}},
        StoreCase{"LeastRecentlyUsedOriginDropped", 2, 5,
                  {Put("a", "1"), Put("b", "1"), Put("c", "1"), Pop("a", ""), Pop("b", "1"), Pop("c", "1")}},
        StoreCase{"PutRenewsAnOrigin", 2, 5,
                  {Put("a", "1"), Put("b", "1"), Put("a", "2"), Put("c", "1"), Pop("b", ""), Pop("a", "2"),
                   Pop("a", "1"), Pop("c", "1")}},
        StoreCase{"PopRenewsAnOrigin", 2, 5,
                  {Put("a", "1"), Put("a", "2"), Put("b", "1"), Pop("a", "2"), Put("c", "1"), Pop("b", ""),
                   Pop("a", "1")}},
        StoreCase{"AnEmptiedOriginFreesItsPlace", 2, 5,
                  {Put("a", "1"), Put("b", "1"), Pop("a", "1"), Put("c", "1"), Pop("b", "1"), Pop("c", "1")}},
        StoreCase{"OneOriginOfTen", 1, 10,
                  {Put("a", "1"), Put("a", "2"), Put("b", "1"), Pop("a", ""), Pop("b", "1")}},
        StoreCase{"ZeroBoundsKeepOne", 0, 0,
                  {Put("a", "1"), Put("a", "2"), Pop("a", "2"), Pop("a", ""), Put("a", "3"), Put("b", "1"),
                   Pop("a", ""), Pop("b", "1")}}),
    [](const auto& info) { return info.param.name; });

// Of the tokens 0 to 24 the last ten, 15 to 24, remain, and the pop takes 24. With room for one
// origin, storing "b" then drops "a" together with its other nine tokens.
TEST(TokenStoreTest, TenTokensOfOneOriginAtMost) {
  TokenStore store(1, 10);
  for (int i = 0; i < 25; ++i) store.Put("a", std::to_string(i));
  EXPECT_EQ(store.Tokens("a"), 10u);
  EXPECT_EQ(store.Pop("a").value_or(""), "24");
  store.Put("b", "x");
  EXPECT_EQ(store.Origins(), 1u);
  EXPECT_EQ(store.Tokens("a"), 0u);
}

// The server's socket, watched: the Retry packets it sends and the token of each client
// Initial it reads.
struct Watch {
  // Atomic, so a test can read it without taking mu.
  std::atomic<int> retries{0};
  std::mutex mu;
  std::vector<std::string> initialTokens;  // in order of arrival
  // Returns a copy made under the lock, so a test can index it while the socket goes on appending.
  std::vector<std::string> Tokens() {
    std::lock_guard lk(mu);
    return initialTokens;
  }
};

// Reads a QUIC variable-length integer and moves p past it. The top two bits of the first byte
// give the length (1, 2, 4 or 8 bytes), and its low six bits start a big-endian value. The bytes
// 0x40 0x39 give n = 2 and v = 57. On failure p and v are left as they were.
bool ReadVarint(std::span<const uint8_t>& p, uint64_t& v) {
  if (p.empty()) return false;
  size_t n = size_t{1} << (p[0] >> 6);
  if (p.size() < n) return false;
  v = p[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | p[i];
  p = p.subspan(n);
  return true;
}

// The token field of a QUIC v1 Initial (nullopt for any other packet).
std::optional<std::string> InitialToken(std::span<const uint8_t> p) {
  // Bit 0x80 marks a long header, and type bits of 0 mark an Initial. Seven bytes are the least
  // that hold the first byte, the version and two connection ID lengths.
  if (p.size() < 7 || (p[0] & 0x80) == 0 || ((p[0] >> 4) & 3) != 0) return std::nullopt;
  // Skips the first byte and the four version bytes, which leaves p at the length of the
  // destination connection ID.
  p = p.subspan(5);
  for (int i = 0; i < 2; ++i) {
    size_t n = p[0];
    // The extra 1 demands a byte after the connection ID, so p[0] can be read on the second pass
    // and the token length has a first byte. An ID of 8 bytes therefore needs at least 10 bytes
    // here.
    if (p.size() < 1 + n + 1) return std::nullopt;
    p = p.subspan(1 + n);
  }
  uint64_t len;
  if (!ReadVarint(p, len) || p.size() < len) return std::nullopt;
  // An Initial without a token gives an empty string, not nullopt, so it is still recorded as an
  // arrival.
  return std::string(reinterpret_cast<const char*>(p.data()), len);
}

// Forwards each call to the wrapped socket and records what passes through. The Watch is shared
// with the test, which can read it while the server runs.
class WatchedConn final : public NetPacketConn {
public:
  WatchedConn(NetPacketConnPtr inner, std::shared_ptr<Watch> w) : inner_(std::move(inner)), w_(std::move(w)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    if (r) {
      // Runs after the read has completed, when buf holds the datagram, and looks at just the
      // r->first bytes received. Parsing starts at the front of the datagram, so a packet
      // coalesced behind the first one is not recorded.
      auto t = InitialToken(std::span(reinterpret_cast<const uint8_t*>(buf.data()), r->first));
      if (t) {
        // Taken after the co_await, so the mutex is not held across a suspension.
        std::lock_guard lk(w_->mu);
        w_->initialTokens.push_back(*t);
      }
    }
    co_return r;
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    // The top four bits are enough: long header, fixed bit and type 3. The count goes up before
    // the send, so it covers attempts, whether or not the write succeeds.
    if (!buf.empty() && (std::to_integer<uint8_t>(buf[0]) & 0xf0) == 0xf0) ++w_->retries;  // long header, Retry
    co_return co_await inner_->WriteTo(buf, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

private:
  NetPacketConnPtr inner_;
  std::shared_ptr<Watch> w_;
};

// A server on a loopback socket wrapped in a WatchedConn. Tests must check server before using its
// address.
struct ValidatingServer {
  ValidatingServer(const Pki& pki, std::chrono::milliseconds lifetime = 24h, bool require = true)
      : watch(std::make_shared<Watch>()) {
    Config cfg;
    cfg.RequireAddressValidation = require;
    cfg.AddressTokenLifetime = lifetime;
    // The handler just waits for the connection to end, because these tests exchange no
    // application data.
    server = StartServerOn(std::make_unique<WatchedConn>(NewLoopbackSocket(), watch), pki.ServerTls({"tok"}), cfg,
                           [](ConnectionPtr c) -> Task<void> { (void)co_await c->Done(); });
  }
  std::shared_ptr<Watch> watch;
  std::unique_ptr<TestServer> server;
};

// Dials, then waits (bounded) for the server's NEW_TOKEN to reach the store.
Result<void> DialAndKeepToken(const Pki& pki, AddrPort to, const TokenStorePtr& store) {
  Config cfg;
  cfg.Tokens = store;
  auto tls = pki.ClientTls({"tok"});
  // The token may arrive after Dial has returned, so the store is polled every 5 ms, and the 10 s
  // bound ends the wait if none comes. Any token under "localhost" satisfies the loop, so it shows
  // a new one only when Dial has taken out the one stored before.
  return RunBounded(10s, [&]() -> Task<Result<void>> {
    auto conn = co_await Dial(NewLoopbackSocket(), to, tls, cfg);
    if (!conn) co_return Fail(conn.error());
    while (store->Tokens("localhost") == 0) co_await Sleep(5ms);
    (void)(*conn)->CloseWithError(0, "");
    co_return Result<void>{};
  });
}

// Tells the kinds of token apart by their first byte: 0xb6 for one from a Retry, while the
// NEW_TOKEN tokens made up below start with 0x36.
bool IsRetryToken(const std::string& t) { return !t.empty() && static_cast<uint8_t>(t[0]) == 0xb6; }

TEST(AddressValidationTest, FirstConnectionGoesThroughRetryTheSecondBringsItsToken) {
  Pki pki;
  ValidatingServer srv(pki);
  ASSERT_TRUE(srv.server);
  auto store = std::make_shared<TokenStore>(1, 10);

  auto first = DialAndKeepToken(pki, srv.server->addr, store);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(srv.watch->retries.load(), 1);
  auto seen = srv.watch->Tokens();
  // A lower bound, since a client may send further Initials in one handshake and each of them is
  // recorded.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "") << "the first Initial has no token";
  EXPECT_TRUE(IsRetryToken(seen[1])) << "the next one echoes the Retry's";
  ASSERT_EQ(store->Tokens("localhost"), 1u);

  // The store has no way to peek, so the token is popped to learn its value and put back for the
  // second dial.
  auto token = *store->Pop("localhost");
  store->Put("localhost", token);
  // Marks where the second connection's Initials begin: if three were recorded so far, its first
  // is seen[3].
  size_t before = seen.size();
  auto second = DialAndKeepToken(pki, srv.server->addr, store);
  ASSERT_TRUE(second) << second.error().message();
  // The count runs over the server's whole life, so a total still at 1 means the second connection
  // caused no Retry.
  EXPECT_EQ(srv.watch->retries.load(), 1) << "no Retry for a client with a token";
  seen = srv.watch->Tokens();
  ASSERT_GT(seen.size(), before);
  EXPECT_EQ(seen[before], token) << "the second connection's Initial carries the stored token";
  EXPECT_EQ(store->Tokens("localhost"), 1u) << "the spent token is replaced by the new connection's";
  EXPECT_NE(*store->Pop("localhost"), token);
}

TEST(AddressValidationTest, ServerThatDoesNotAskSendsNoRetryButIssuesTokens) {
  Pki pki;
  ValidatingServer srv(pki, 24h, false);
  ASSERT_TRUE(srv.server);
  auto store = std::make_shared<TokenStore>(1, 10);
  // It has the first byte of a NEW_TOKEN token but made-up contents. The first dial must succeed
  // in spite of it, and the second dial follows with the store as the first one left it.
  store->Put("localhost", std::string(57, '\x36'));  // not one of this server's: ignored
  for (int i = 0; i < 2; ++i) {
    auto r = DialAndKeepToken(pki, srv.server->addr, store);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(srv.watch->retries.load(), 0);
}

enum class BadToken { Forged, OtherListener, Expired };
struct BadTokenCase {
  std::string name;
  BadToken kind;
};

class AddressValidationRefusalTest : public ::testing::TestWithParam<BadTokenCase> {};

TEST_P(AddressValidationRefusalTest, TokenIsRefusedAndAnsweredWithRetry) {
  Pki pki;
  const auto kind = GetParam().kind;
  // Just the Expired case gets a short lifetime. The others keep 24 h, so their tokens cannot be
  // refused for age.
  ValidatingServer srv(pki, kind == BadToken::Expired ? 300ms : 24h);
  ASSERT_TRUE(srv.server);
  auto store = std::make_shared<TokenStore>(1, 10);
  // The Retry packets srv should have sent before the dial under test. It stays 0 unless the case
  // itself connects to srv to obtain its token.
  int retriesBefore = 0;
  switch (kind) {
    case BadToken::Forged: {
      // The shape of a real one (its first byte marks a NEW_TOKEN token), not its key.
      auto bytes = RandomBytes(57);
      std::string forged(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      forged[0] = '\x36';
      store->Put("localhost", forged);
      break;
    }
    case BadToken::OtherListener: {
      // This second server has its own Watch, so the Retry it sends is not counted against srv. It
      // is destroyed at the end of the case, while its token stays in the store.
      ValidatingServer other(pki);
      ASSERT_TRUE(other.server);
      auto r = DialAndKeepToken(pki, other.server->addr, store);
      ASSERT_TRUE(r) << r.error().message();
      break;
    }
    case BadToken::Expired: {
      auto r = DialAndKeepToken(pki, srv.server->addr, store);
      ASSERT_TRUE(r) << r.error().message();
      // Getting a genuine token from srv takes a first connection without one, which costs one
      // Retry.
      retriesBefore = 1;
      // Outlasts the 300 ms lifetime, so the token has expired before it is offered.
      std::this_thread::sleep_for(500ms);
      break;
    }
  }
  ASSERT_EQ(srv.watch->retries.load(), retriesBefore);
  auto bad = *store->Pop("localhost");
  store->Put("localhost", bad);
  size_t before = srv.watch->Tokens().size();

  auto r = DialAndKeepToken(pki, srv.server->addr, store);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(srv.watch->retries.load(), retriesBefore + 1) << "the refused token is answered with a Retry";
  auto seen = srv.watch->Tokens();
  // Two Initials are needed at least: the one that offers the bad token and the one that answers
  // the Retry.
  ASSERT_GE(seen.size(), before + 2);
  EXPECT_EQ(seen[before], bad) << "the client did offer the bad token";
  EXPECT_TRUE(IsRetryToken(seen[before + 1]));
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressValidationRefusalTest,
                         ::testing::Values(BadTokenCase{"Forged", BadToken::Forged},
                                           BadTokenCase{"FromAnotherListener", BadToken::OtherListener},
                                           BadTokenCase{"Expired", BadToken::Expired}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::transport::quic

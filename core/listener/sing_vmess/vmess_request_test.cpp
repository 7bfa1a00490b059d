// The request header as the server reads it: what our client seals opens, and each way a
// header can be wrong fails with its own error before anything is handed on.
#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe.h"
#include "listener/sing_vmess/vmess_request.h"

namespace lunvo::listener::sing_vmess {
namespace {

namespace vm = transport::vmess;

const Key16 kAlice = *vm::ParseUUID("b831381d-6324-4d53-ad4f-8cda48b30811");
const Key16 kBob = *vm::ParseUUID("11111111-2222-3333-4444-555555555555");

vm::Request request(const Addr& dst, uint8_t command = vm::kCmdTCP) { return *vm::NewRequest(vm::Security::kAes128Gcm, command, dst); }

Task<Result<Accepted>> feed(std::vector<uint8_t> bytes, std::vector<UserKey> users, int64_t now, ReplayFilter* replay,
                            LegacyAuth* legacy = nullptr) {
  auto [a, b] = common::net::deadline::Pipe(co_await asio::this_coro::executor);
  std::shared_ptr<NetConn> writer(std::move(a));
  auto write = [](std::shared_ptr<NetConn> w, std::vector<uint8_t> data) -> Task<void> {
    (void)co_await w->Write(std::as_bytes(std::span(data)));
    (void)w->Close();
  };
  asio::co_spawn(co_await asio::this_coro::executor, write(writer, std::move(bytes)), 
                 [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  co_return co_await ReadRequestHeader(*b, users, now, *replay, legacy);
}

struct HeaderCase {
  std::string name;
  std::function<void(std::vector<uint8_t>&)> mutate;  // on the plaintext, before the checksum is redone
  bool fixChecksum;
  std::string error;  // empty: decodes
};

std::vector<uint8_t> withChecksum(std::vector<uint8_t> p) {
  p.resize(p.size() - 4);
  const uint32_t f = vm::Fnv1a32(p);
  for (int i = 0; i < 4; ++i) p.push_back(uint8_t(f >> (24 - 8 * i)));
  return p;
}

TEST(DecodeHeaderPlain, Table) {
  const HeaderCase cases[] = {
      {"as sealed", [](auto&) {}, false, ""},
      {"checksum", [](auto& p) { p.back() ^= 1; }, false, "vmess: header checksum mismatch"},
      {"version", [](auto& p) { p[0] = 2; }, true, "vmess: unknown header version: 2"},
      {"security", [](auto& p) { p[35] = uint8_t((p[35] & 0xf0) | 2); }, true, "vmess: unknown security: 2"},
      {"command", [](auto& p) { p[37] = 9; }, true, "vmess: unknown command: 9"},
      {"address type", [](auto& p) { p[40] = 7; }, true, "vmess: unknown address type: 7"},
      {"padding longer than the header", [](auto& p) { p[35] = uint8_t(0xf0 | (p[35] & 0x0f)); }, true,
       "vmess: header length does not match its fields"},
      {"truncated", [](auto& p) { p.resize(20); }, false, "vmess: header too short"},
  };
  for (const auto& c : cases) {
    auto r = request(Addr::Socks("example.com", 443));
    r.padding.clear();
    std::vector<uint8_t> plain = vm::EncodeHeaderPlain(r);
    c.mutate(plain);
    if (c.fixChecksum) plain = withChecksum(plain);
    auto got = DecodeHeaderPlain(plain);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->addr_type, 2) << c.name;
      EXPECT_EQ(got->port, 443) << c.name;
      EXPECT_EQ(got->body_key, r.body_key) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(DecodeHeaderPlain, MuxCommandNamesNoDestination) {
  auto r = request(Addr::Socks("ignored", 1), vm::kCmdMux);
  auto got = DecodeHeaderPlain(vm::EncodeHeaderPlain(r));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->command, vm::kCmdMux);
  EXPECT_TRUE(got->addr.empty());
}

struct AuthCase {
  std::string name;
  Key16 clientUser;
  int64_t skew;        // client time minus server time, seconds
  bool twice;          // the same header again
  bool tamper;         // one byte of the sealed header flipped
  std::string error;   // empty: accepted as bob (the second user)
};

TEST(ReadRequestHeader, Table) {
  const AuthCase cases[] = {
      {"bob", kBob, 0, false, false, ""},
      {"within the window", kBob, 119, false, false, ""},
      {"clock too far ahead", kBob, 121, false, false, "vmess: unknown user"},
      {"clock too far behind", kBob, -121, false, false, "vmess: unknown user"},
      {"unknown uuid", *vm::ParseUUID("99999999-2222-3333-4444-555555555555"), 0, false, false, "vmess: unknown user"},
      {"replayed", kBob, 0, true, false, "vmess: replayed request"},
      {"tampered header", kBob, 0, false, true, "vmess: header failed authentication"},
  };
  const std::vector<UserKey> users = {MakeUserKey("alice", kAlice), MakeUserKey("bob", kBob)};
  const int64_t now = 1700000000;
  for (const auto& c : cases) {
    ReplayFilter replay;
    auto r = request(Addr::Socks("example.com", 80));
    r.time = now + c.skew;
    vm::Bytes h = vm::EncodeRequestHeader(vm::User{c.clientUser, 0}, r);
    if (c.tamper) h[16 + 18 + 8 + 3] ^= 0x40;
    auto ex = DefaultRuntime().IoExecutors()[0];
    if (c.twice) {
      ASSERT_TRUE(RunSync(ex, feed(h, users, now, &replay))) << c.name;
    }
    auto got = RunSync(ex, feed(h, users, now, &replay));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->User, 1u) << c.name;
      EXPECT_EQ(got->Request.body_iv, r.body_iv) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(ReadRequestHeader, ShortInputEndsWithTheReadError) {
  const std::vector<UserKey> users = {MakeUserKey("alice", kAlice)};
  ReplayFilter replay;
  auto got = RunSync(DefaultRuntime().IoExecutors()[0], feed({1, 2, 3}, users, 0, &replay));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errors::UnexpectedEOF()));
}

// Legacy headers as our client seals them (alterId above 0): a header read once is refused the
// second time within the window and, past it, by the time check; a new request is served even
// when its authentication equals an earlier one's, as it often does for one client.
TEST(ReadRequestHeader, LegacyReplays) {
  const std::vector<UserKey> users = {MakeUserKey("alice", kAlice), MakeUserKey("bob", kBob, 4)};
  const int64_t now = 1700000000;
  const vm::User bob{kBob, 4};
  auto header = [&](int64_t t) {
    auto r = request(Addr::Socks("example.com", 80));
    r.time = t;
    return vm::EncodeRequestHeader(bob, r);
  };
  // Two requests whose authentication is the same: the client moves the time by up to 30 s
  // either way, so among a few dozen requests of one second two share it.
  vm::Bytes first = header(now), twin;
  for (int i = 0; i < 2000 && twin.empty(); ++i) {
    vm::Bytes h = header(now);
    if (std::equal(h.begin(), h.begin() + 16, first.begin()) && h != first) twin = h;
  }
  ASSERT_FALSE(twin.empty());
  struct Step {
    std::string name;
    vm::Bytes bytes;
    int64_t serverTime;
    std::string error;  // empty: served as bob
  };
  const Step steps[] = {
      {"first", first, now, ""},
      {"the same again", first, now, "vmess: replayed request"},
      {"the same a minute later", first, now + 60, "vmess: replayed request"},
      {"another request with the same authentication", twin, now, ""},
      {"another request", header(now), now + 1, ""},
      {"the first past the window", first, now + kTimeWindow + 31, "vmess: unknown user"},
      {"a request from outside the window", header(now - 200), now, "vmess: unknown user"},
  };
  ReplayFilter replay;
  LegacyAuth legacy;
  auto ex = DefaultRuntime().IoExecutors()[0];
  for (const auto& s : steps) {
    auto got = RunSync(ex, feed(s.bytes, users, s.serverTime, &replay, &legacy));
    if (s.error.empty()) {
      ASSERT_TRUE(got) << s.name << ": " << got.error().message();
      EXPECT_EQ(got->User, 1u) << s.name;
      EXPECT_TRUE(got->Legacy) << s.name;
    } else {
      ASSERT_FALSE(got) << s.name;
      EXPECT_EQ(got.error().message(), s.error) << s.name;
    }
  }
}

TEST(LegacyAuth, TheUuidAndItsAlterIdsWithinTheWindow) {
  const std::vector<UserKey> users = {MakeUserKey("alice", kAlice), MakeUserKey("bob", kBob, 2)};
  const int64_t now = 1700000000;
  auto hmac = [](const Key16& id, int64_t t) {
    std::array<uint8_t, 8> ts{};
    for (int i = 0; i < 8; ++i) ts[size_t(i)] = uint8_t(uint64_t(t) >> (56 - 8 * i));
    return vm::HmacMd5(id, ts);
  };
  const auto alter = AlterIDs(kBob, 2);
  ASSERT_EQ(alter.size(), 2u);
  EXPECT_NE(alter[0], alter[1]);
  LegacyAuth auth;
  for (const Key16& id : {kBob, alter[0], alter[1]}) {
    auto m = auth.Find(users, hmac(id, now - 30), now);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->User, 1u);
    EXPECT_EQ(m->Time, now - 30);
  }
  EXPECT_FALSE(auth.Find(users, hmac(kBob, now - 121), now));
  EXPECT_FALSE(auth.Find(users, hmac(kAlice, now), now));  // no alterId: AEAD only
  // The table follows the clock.
  EXPECT_TRUE(auth.Find(users, hmac(kBob, now + 500), now + 400));
}

}  // namespace
}  // namespace lunvo::listener::sing_vmess

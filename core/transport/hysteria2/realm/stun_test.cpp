#include "transport/hysteria2/realm/stun.h"

#include <gtest/gtest.h>

#include "component/dialer/dialer.h"
#include "testing/peers.h"

namespace lunvo::transport::hysteria2::realm {
namespace {

std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TransactionID tid(std::string_view h) {
  auto b = unhex(h);
  TransactionID id{};
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

// RFC 5769, 2.2: the sample IPv4 response (with SOFTWARE, MESSAGE-INTEGRITY and FINGERPRINT).
const std::string kRfc5769V4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "00200008" "0001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
const TransactionID kRfc5769Tid = tid("b7e7a701bc34d686fa87dfae");

TEST(StunTest, PublishedIPv4Response) {
  auto r = ParseBindingResponse(unhex(kRfc5769V4), kRfc5769Tid);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->String(), "192.0.2.1:32853");
}

TEST(StunTest, RequestBytes) {
  const auto req = BindingRequest(kRfc5769Tid);
  EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.end()), unhex("000100002112a442b7e7a701bc34d686fa87dfae"));
}

// A success response carrying the given attributes (type, value), the header's length computed.
std::vector<uint8_t> response(const TransactionID& id, std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs,
                              uint16_t type = 0x0101) {
  std::vector<uint8_t> body;
  for (auto& [t, v] : attrs) {
    body.push_back(uint8_t(t >> 8));
    body.push_back(uint8_t(t));
    body.push_back(uint8_t(v.size() >> 8));
    body.push_back(uint8_t(v.size()));
    body.insert(body.end(), v.begin(), v.end());
    while (body.size() % 4) body.push_back(0);
  }
  std::vector<uint8_t> m = {uint8_t(type >> 8), uint8_t(type), uint8_t(body.size() >> 8), uint8_t(body.size()),
                            0x21, 0x12, 0xa4, 0x42};
  m.insert(m.end(), id.begin(), id.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

TEST(StunTest, ResponsesTable) {
  const TransactionID id = kRfc5769Tid;
  // 2001:db8:1234:5678:11:2233:4455:6677 port 32853, XORed with the cookie and transaction id
  // by the rule of RFC 5389 section 15.2.
  std::vector<uint8_t> v6 = {0x00, 0x02, 0xa1, 0x47};
  const std::vector<uint8_t> plain6 = unhex("20010db8123456780011223344556677");
  const std::vector<uint8_t> key = unhex("2112a442b7e7a701bc34d686fa87dfae");
  for (size_t i = 0; i < 16; ++i) v6.push_back(uint8_t(plain6[i] ^ key[i]));
  struct C {
    std::string name;
    std::vector<uint8_t> msg;
    std::string want;  // "" : must fail
  };
  std::vector<C> cases = {
      {"xor_v6", response(id, {{0x0020, v6}}), "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"mapped_only", response(id, {{0x0001, unhex("0001 1f90 0a000001")}}), "10.0.0.1:8080"},
      {"xor_wins_over_mapped", response(id, {{0x0001, unhex("0001 1f90 0a000001")}, {0x0020, unhex("0001a147e112a643")}}),
       "192.0.2.1:32853"},
      {"unknown_attribute_skipped", response(id, {{0x8022, unhex("6869")}, {0x0020, unhex("0001a147e112a643")}}),
       "192.0.2.1:32853"},
      {"no_address", response(id, {{0x8022, unhex("6869")}}), ""},
      {"error_response", response(id, {{0x0009, unhex("00000401")}}, 0x0111), ""},
      {"request_not_response", response(id, {}, 0x0001), ""},
      {"other_transaction", response(tid("000000000000000000000000"), {{0x0020, unhex("0001a147e112a643")}}), ""},
      {"short", unhex("0101000021"), ""},
      {"bad_family", response(id, {{0x0020, unhex("0003a147e112a643")}}), ""},
      {"v4_wrong_size", response(id, {{0x0020, unhex("0001a147e112a6")}}), ""},
  };
  auto bad_cookie = response(id, {{0x0020, unhex("0001a147e112a643")}});
  bad_cookie[4] = 0;
  cases.push_back({"bad_cookie", bad_cookie, ""});
  auto long_len = response(id, {{0x0020, unhex("0001a147e112a643")}});
  long_len[3] += 4;
  cases.push_back({"length_beyond_message", long_len, ""});
  auto trunc = response(id, {{0x0020, unhex("0001a147e112a643")}});
  trunc[23] = 0x40;  // attribute length past the message
  cases.push_back({"attribute_past_end", trunc, ""});
  for (const C& c : cases) {
    auto r = ParseBindingResponse(c.msg, id);
    if (c.want.empty()) {
      EXPECT_FALSE(r.has_value()) << c.name << " parsed as " << r->String();
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->String(), c.want) << c.name;
    }
  }
}

TEST(StunTest, ServerAddressGetsTheDefaultPort) {
  struct C {
    std::string in, want;
  };
  for (const C& c : {C{"stun.example.com", "stun.example.com:3478"}, C{"stun.example.com:19302", "stun.example.com:19302"},
                     C{"1.2.3.4", "1.2.3.4:3478"}, C{"[2001:db8::1]", "[2001:db8::1]:3478"},
                     C{"[2001:db8::1]:5000", "[2001:db8::1]:5000"}}) {
    EXPECT_EQ(STUNServerAddress(c.in), c.want) << c.in;
  }
}

Task<Result<std::pair<AddrPort, AddrPort>>> discover(AddrPort server, std::chrono::milliseconds rto, int attempts) {
  auto pc = co_await component::dialer::ListenPacket(Context::Background(), "udp", "127.0.0.1:0", AddrPort());
  if (!pc) co_return Fail(pc.error());
  auto mine = (*pc)->LocalAddr().ToAddrPort();
  auto r = co_await Discover(**pc, server, rto, attempts);
  (void)(*pc)->Close();
  if (!r) co_return Fail(r.error());
  co_return std::pair{mine, *r};
}

// coturn as the STUN server: on loopback it sees our socket's own address.
TEST(StunTest, DiscoversThroughCoturn) {
  ASSERT_TRUE(lunvo::testing::HaveProgram("turnserver"));
  const uint16_t port = lunvo::testing::FreePort(true);
  lunvo::testing::Process turn({"turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
                                "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--log-file=stdout",
                                "--simple-log", "--no-stdout-log"});
  ASSERT_TRUE(turn.Running());
  const AddrPort server(*IpAddr::Parse("127.0.0.1"), port);
  // The requests are sent again every 100 ms until coturn is up (at most 10 s).
  auto r = RunSync(DefaultRuntime().executor(), discover(server, std::chrono::milliseconds(100), 100));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->second, r->first);
}

TEST(StunTest, NoServerTimesOut) {
  const AddrPort server(*IpAddr::Parse("127.0.0.1"), lunvo::testing::FreePort(true));
  auto r = RunSync(DefaultRuntime().executor(), discover(server, std::chrono::milliseconds(20), 2));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout() || r.error().HasCode(std::errc::connection_refused)) << r.error().message();
}

}  // namespace
}  // namespace lunvo::transport::hysteria2::realm

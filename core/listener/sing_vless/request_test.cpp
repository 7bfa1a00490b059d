// The VLESS server's reading of requests: the addons decoder and the response rider from
// tables, and every refusal of a request kind the service makes, each with its exact text and
// the stream closed.
#include "listener/sing_vless/request.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "listener/sing_vless/vless.h"
#include "listener/testing/listener_testing.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::sing_vless {
namespace {

using namespace common::base::testing;

// Takes ints so that hex, decimal and character literals mix in one list. Each must lie in 0..255,
// since the cast to a byte keeps only the low eight bits.
std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}
std::vector<std::byte> cat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The fixture registers kAlice without a flow and kBob with the Vision flow;
// UnnamedUsersShareTheLastFlow replaces both entries.
const std::string kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kBob = "1d6e7a3c-0f3e-4b0a-9c55-3d7a0e1f2b4c";

// Goes through UUIDMap, the same mapping UpdateUsers keys its table by, so text that is no UUID,
// such as "odd-user", still gives the bytes the service looks up.
std::vector<std::byte> uuidOf(const std::string& text) {
  auto u = common::utils::UUIDMap(text).bytes;
  return {reinterpret_cast<std::byte*>(u.data()), reinterpret_cast<std::byte*>(u.data()) + 16};
}

// Builds the addons part of a request: one length byte, then the encoded message, which therefore
// must not exceed 255 bytes. Requests without addons use B({0}) instead.
std::vector<std::byte> addons(const std::string& flow) {
  transport::vless::Addons a{flow, ""};
  auto e = a.Encode();
  std::vector<std::byte> out{std::byte(e.size())};
  for (char c : e) out.push_back(std::byte(c));
  return out;
}

struct AddonsCase {
  const char* name;
  std::vector<std::byte> bytes;
  std::optional<std::pair<std::string, std::string>> want;  // flow, seed; none: refused
};

class AddonsTest : public ::testing::TestWithParam<AddonsCase> {};

TEST_P(AddonsTest, MatchesTable) {
  const auto& c = GetParam();
  auto a = DecodeAddons(c.bytes);
  // Has to be an ASSERT: past it, a decoded value implies that want is set, so the dereferences
  // below are valid.
  ASSERT_EQ(a.has_value(), c.want.has_value());
  if (a) {
    EXPECT_EQ(a->Flow, c.want->first);
    EXPECT_EQ(a->Seed, c.want->second);
  }
}

// A protobuf tag is field number * 8 + wire type, so 0x0a is field 1 as length-delimited bytes and
// 0x12 is field 2. In UnknownFieldsSkipped, 0x18 is field 3 with the two-byte varint 0x96 0x01
// (150), and 0x25 is field 4 with four fixed bytes; both must be stepped over by their exact size
// for 'x' to be found. CutVarint ends on a byte whose top bit promises another, and 0x0b is field
// 1 with wire type 3, a group start.
INSTANTIATE_TEST_SUITE_P(
    Vless, AddonsTest,
    ::testing::Values(AddonsCase{"Empty", {}, std::pair<std::string, std::string>{"", ""}},
                      AddonsCase{"Flow", B({0x0a, 3, 'a', 'b', 'c'}), std::pair<std::string, std::string>{"abc", ""}},
                      AddonsCase{"FlowAndSeed", B({0x0a, 1, 'f', 0x12, 2, 9, 8}), std::pair<std::string, std::string>{"f", "\x09\x08"}},
                      AddonsCase{"UnknownFieldsSkipped", B({0x18, 0x96, 0x01, 0x25, 1, 2, 3, 4, 0x0a, 1, 'x'}),
                                 std::pair<std::string, std::string>{"x", ""}},
                      AddonsCase{"LengthPastEnd", B({0x0a, 5, 'a'}), std::nullopt},
                      AddonsCase{"CutVarint", B({0x0a, 0x80}), std::nullopt},
                      AddonsCase{"GroupWireType", B({0x0b}), std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

// A socket end that says it is a finished TLS 1.3 layer holding nothing, so that Vision can be
// set up over it.
class TLSLike final : public common::net::ForwardingConn, public TLSLayer {
public:
  explicit TLSLike(NetConnPtr&& c) : BasicForwardingConn(std::move(c)) {}
  bool HandshakeComplete() const override { return true; }
  uint16_t NegotiatedVersion() const override { return 0x0304; }
  // A borrowed pointer: inner_ stays owned by this object, so it is valid only while the wrapper
  // lives.
  NetConn* RecordConn() const override { return inner_.get(); }
  size_t DecryptedPending() const override { return 0; }
  size_t TakeDecrypted(std::span<std::byte>) override { return 0; }
  size_t UndecryptedPending() const override { return 0; }
  size_t TakeUndecrypted(std::span<std::byte>) override { return 0; }
};

class VlessService : public ::testing::Test {
protected:
  // Declared first, so it is destroyed last, after the service and its handler.
  Runtime rt{2};
  listener::testing::ScopedDirect direct_;
  Service service;
  void SetUp() override {
    handler::ListenerConfig hc;
    hc.Tunnel = tunnel::DefaultTunnel().get();
    hc.Type = constant::Type::Vless;
    auto h = handler::NewListenerHandler(std::move(hc));
    ASSERT_TRUE(h);
    service.Handler = *h;
    // The third user's flow matches what its request asks for, so that request passes the mismatch
    // check and reaches the "unknown flow" one.
    service.UpdateUsers({{"alice", kAlice, ""}, {"vis", kBob, "xtls-rprx-vision"}, {"odd", "odd-user", "other-flow"}});
  }
  // Sends wire from a peer, serves it, and gives the service's error ("" when served) and
  // whether the peer then saw its stream end.
  std::pair<std::string, bool> serve(const std::vector<std::byte>& wire, bool tlsLike = false) {
    auto [a, b] = tcpPair(rt.io());
    // The whole request is written before anything reads it, so wire has to stay small enough for
    // the socket buffers.
    EXPECT_TRUE(RunSync(rt.executor(), b->Write(wire)));
    NetConnPtr conn = std::move(a);
    if (tlsLike) conn = std::make_unique<TLSLike>(std::move(conn));
    auto svc = std::make_shared<Service>(service);
    std::string err;
    auto r = RunSync(rt.executor(), NewConnection(*svc, conn));
    if (!r) err = r.error().message();
    // NewConnection takes conn by reference and moves from it once the user and flow match. Some
    // refusals hand the stream back, and closing it is then the caller's job; after "unknown flow"
    // conn is null and the stream has already gone with its wrapper.
    if (!r && conn) (void)conn->Close();
    (void)b->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    std::array<std::byte, 1> one{};
    auto n = RunSync(rt.executor(), b->Read(one));
    // True only if the read failed for a reason other than the deadline. A byte sent back to the
    // peer would make the read succeed and so give false, which means this also checks that a
    // refusal sends nothing.
    return {err, !n && !n.error().Timeout()};
  }
};

const auto kTcpTo = B({1, 0, 80, 1, 127, 0, 0, 1});  // command 1, port 80, IPv4 127.0.0.1
const auto kUdpTo = B({2, 0, 53, 1, 127, 0, 0, 1});

TEST_F(VlessService, RefusesEachBadRequestWithItsTextAndClosesTheStream) {
  struct Case {
    const char* name;
    std::vector<std::byte> wire;
    bool tlsLike;
    std::string error;
  };
  // Each row passes the checks that come before the one it names: parsing, user, flow match, flow
  // name, Vision set-up, command. That is why "udp with vision" needs the TLS-like stream: over a
  // plain socket it would stop at Vision set-up, as the row above it does. In "bad addons" the
  // length 2 covers 0x0a 9, a field claiming nine bytes with none left.
  const Case cases[] = {
      {"version 1", cat({B({1}), uuidOf(kAlice), B({0}), kTcpTo}), false, "unknown version: 1"},
      {"unknown user", cat({B({0}), uuidOf("c0ffee00-0000-4000-8000-00000000abcd"), B({0}), kTcpTo}), false,
       "unknown UUID: c0ffee00-0000-4000-8000-00000000abcd"},
      {"vision asked by a user without flow", cat({B({0}), uuidOf(kAlice), addons("xtls-rprx-vision"), kTcpTo}), false,
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"other flow for a vision user", cat({B({0}), uuidOf(kBob), addons("xtls-rprx-direct"), kTcpTo}), false,
       "flow mismatch: expected xtls-rprx-vision, but got xtls-rprx-direct"},
      {"a flow that is not vision", cat({B({0}), uuidOf("odd-user"), addons("other-flow"), kTcpTo}), false,
       "unknown flow: other-flow"},
      {"vision without tls below", cat({B({0}), uuidOf(kBob), addons("xtls-rprx-vision"), kTcpTo}), false,
       "initialize vision: failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"},
      {"udp with vision", cat({B({0}), uuidOf(kBob), addons("xtls-rprx-vision"), kUdpTo}), true,
       "xtls-rprx-vision flow does not support UDP"},
      {"unknown command", cat({B({0}), uuidOf(kAlice), B({0}), B({4, 0, 80, 1, 127, 0, 0, 1})}), false,
       "unknown command: 4"},
      {"unknown address type", cat({B({0}), uuidOf(kAlice), B({0}), B({1, 0, 80, 9, 1})}), false,
       "vless: unknown address type: 9"},
      {"bad addons", cat({B({0}), uuidOf(kAlice), B({2, 0x0a, 9}), kTcpTo}), false, "vless: malformed addons"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [err, ended] = serve(c.wire, c.tlsLike);
    EXPECT_EQ(err, c.error);
    EXPECT_TRUE(ended) << "the stream is closed";
  }
}

TEST_F(VlessService, ShortRequestGivesTheReadError) {
  auto [a, b] = tcpPair(rt.io());
  // Stops after 17 bytes, version and UUID, just before the addons length. The peer then closes,
  // so the reader meets the end of the stream instead of waiting for more.
  ASSERT_TRUE(RunSync(rt.executor(), b->Write(cat({B({0}), uuidOf(kAlice)}))));
  (void)b->Close();
  NetConnPtr conn = std::move(a);
  auto r = RunSync(rt.executor(), NewConnection(service, conn));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::UnexpectedEOF()) || r.error().Is(errors::EOF_())) << r.error().message();
}

// Users that share a name (none given) share the flow of the last of them.
TEST_F(VlessService, UnnamedUsersShareTheLastFlow) {
  // Both UUIDs stay registered, but both write the flow of the name "", and kBob's empty one comes
  // last. kAlice's request for Vision is then refused before the stream type matters.
  service.UpdateUsers({{"", kAlice, "xtls-rprx-vision"}, {"", kBob, ""}});
  auto [err, ended] = serve(cat({B({0}), uuidOf(kAlice), addons("xtls-rprx-vision"), kTcpTo}), true);
  EXPECT_EQ(err, "flow mismatch: expected none, but got xtls-rprx-vision");
}

// A Vision user may also connect without flow; the stream is then served as plain VLESS.
TEST_F(VlessService, VisionUserWithoutFlowIsServed) {
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(echo.port, 0);
  auto [a, b] = tcpPair(rt.io());
  // The port goes out high byte first, e.g. 8080 as 0x1f 0x90. "hi" follows the request in the
  // same write, so the test also shows that payload sent along with the header reaches the target.
  auto wire = cat({B({0}), uuidOf(kBob), B({0}), B({1, int(echo.port >> 8), int(echo.port & 0xff), 1, 127, 0, 0, 1}), B({'h', 'i'})});
  ASSERT_TRUE(RunSync(rt.executor(), b->Write(wire)));
  NetConnPtr conn = std::move(a);
  auto r = RunSync(rt.executor(), NewConnection(service, conn));
  ASSERT_TRUE(r) << r.error().message();
  // Two response bytes, version 0 and addons length 0, plus the two echoed ones.
  std::vector<std::byte> got(4);
  (void)b->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(RunSync(rt.executor(), common::net::ReadFull(*b, got)));
  EXPECT_EQ(got, B({0, 0, 'h', 'i'})) << "the response rides in front of the echo";
}

// Until the response is out the writer must not be replaceable: writing straight to the inner
// stream would leave out the two header bytes.
TEST(VlessServerConn, ResponseRidesTheFirstWriteOnly) {
  Runtime rt{2};
  auto [a, b] = tcpPair(rt.io());
  ServerConn c(std::move(a));
  EXPECT_FALSE(c.WriterReplaceable());
  EXPECT_EQ(c.FrontHeadroom(), 2u);
  auto w = RunSync(rt.executor(), c.Write(bytes("0123456789")));
  ASSERT_TRUE(w);
  // The count covers the caller's bytes only, 10 and not 12, though the header went out too.
  EXPECT_EQ(*w, 10u);
  EXPECT_TRUE(c.WriterReplaceable());
  EXPECT_EQ(c.FrontHeadroom(), 0u);
  ASSERT_TRUE(RunSync(rt.executor(), c.Write(bytes("ab"))));
  std::vector<std::byte> got(14);
  ASSERT_TRUE(RunSync(rt.executor(), common::net::ReadFull(*b, got)));
  // The explicit length 14 (2 + 10 + 2) keeps the leading zero bytes, at which a plain C string
  // would end. The literal is split because "\0" followed directly by digits would be read as a
  // longer octal escape.
  EXPECT_EQ(text(got), std::string("\0\0" "0123456789ab", 14));
}

}  // namespace
}  // namespace lunvo::listener::sing_vless

/*
 * Checks the SOCKS5 functions against exact bytes. Handshake and stream-reading tests feed a
 * prepared input through ScriptConn, run the coroutine to its end with RunSync, and then compare
 * what was written, what was returned and, for address reads, how much input was left. The
 * conversion and datagram tests call the functions directly, largely from tables of input and
 * expected result. Most expected values are spelled out as bytes rather than produced by the code
 * under test.
 */
#include "transport/socks5/socks5.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::transport::socks5 {
namespace {

using common::base::testing::InertConn;
using Bytes = std::vector<uint8_t>;

// A stream that reads from a fixed input and records what is written to it.
class ScriptConn final : public InertConn<> {
public:
  // The default local address is the one encoded in kReplyLocal, so a successful server handshake
  // on a default connection ends its output with those bytes.
  explicit ScriptConn(Bytes in, lunvo::Addr local = lunvo::Addr::Tcp(*AddrPort::Parse("127.0.0.1:1080")))
      : in_(std::move(in)), local_(std::move(local)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Once the input is used up each further Read gives plain EOF. An "unexpected EOF" seen by a
    // test therefore comes from ReadFull, not from this stream.
    if (pos_ >= in_.size()) co_return std::unexpected(errors::EOF_());
    // One byte per read shows that no field relies on arriving in one piece.
    b[0] = std::byte{in_[pos_++]};
    co_return size_t(1);
  }
  // Accepts everything at once and appends it, so out is the whole conversation from the tested
  // side, without the boundaries between writes.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto p = reinterpret_cast<const uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
    ++writes;
    co_return b.size();
  }
  lunvo::Addr LocalAddr() const override { return local_; }
  // Input the code under test did not consume; shows that a reader stopped exactly at the end of
  // an address or refused it early.
  size_t unread() const { return in_.size() - pos_; }
  Bytes out;
  int writes = 0;

private:
  Bytes in_;
  size_t pos_ = 0;
  lunvo::Addr local_;
};

// Joins pieces so that the tables can mix literal header bytes with names and shared messages.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes kConnectTo = {5, 1, 0, 1, 10, 0, 0, 1, 0x01, 0xbb};  // CONNECT 10.0.0.1:443
const Bytes kReplyLocal = {5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38};  // bound 127.0.0.1:1080

// One server conversation: in is all the client sends, prepared up front, and wantOut is all the
// server may answer. An empty wantDst leaves the address unchecked, which the cases with a partial
// or missing address use.
struct ServerCase {
  const char* name;
  bool withAuth;  // an authenticator knowing user "u" with password "p"
  Bytes in;
  Bytes wantOut;
  std::string wantErr;  // empty: success
  uint8_t wantCmd;
  std::string wantUser;
  std::string wantDst;
};

class ServerHandshakeTest : public testing::TestWithParam<ServerCase> {
protected:
  Runtime rt{1};
};

// Compares the complete output, so a reply sent where none belongs fails the case just as a
// missing one does. Command and user are checked on failures too, because the handshake reports
// what it learned before the error.
TEST_P(ServerHandshakeTest, Exchange) {
  const auto& c = GetParam();
  ScriptConn conn(c.in);
  // Stays null without withAuth, which selects the branch with no authentication or, for a client
  // offering only method 2, the one accepting any credentials.
  component::auth::AuthenticatorPtr auth;
  if (c.withAuth) auth = component::auth::NewAuthenticator({{"u", "p"}});
  auto res = RunSync(rt.executor(), ServerHandshake(conn, auth));
  EXPECT_EQ(conn.out, c.wantOut);
  if (c.wantErr.empty()) {
    EXPECT_FALSE(res.err) << res.err.message();
  } else {
    // ASSERT rather than EXPECT, as comparing the message makes sense only when there is an error.
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.message(), c.wantErr);
  }
  EXPECT_EQ(res.command, c.wantCmd);
  EXPECT_EQ(res.user, c.wantUser);
  if (!c.wantDst.empty()) {
    EXPECT_EQ(String(res.addr), c.wantDst);
  }
}

// The truncated inputs show where errors arise. In ClosedBeforeMethods one of the two header bytes
// arrives, hence "unexpected EOF" and no output. In TruncatedAddress the type byte 1 asks for six
// more bytes and two arrive; the command was stored before that, so it is still 1. In
// WrongPassword the name "u" is reported although the password was refused, while EmptyUser stops
// before any name is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerHandshakeTest,
    testing::Values(
        ServerCase{"NoAuthConnect", false, concat({{5, 1, 0}, kConnectTo}), concat({{5, 0}, kReplyLocal}), "", 1, "",
                   "10.0.0.1:443"},
        // Offering 0 and 2 without an authenticator: no authentication.
        ServerCase{"NoAuthTwoMethods", false, concat({{5, 2, 0, 2}, kConnectTo}), concat({{5, 0}, kReplyLocal}), "",
                   1, "", "10.0.0.1:443"},
        // Only method 2 without an authenticator: any credentials pass and the name is reported.
        ServerCase{"OnlyUserPassAcceptsAny", false, concat({{5, 1, 2, 1, 3}, str("bob"), {1, 'x'}, kConnectTo}),
                   concat({{5, 2, 1, 0}, kReplyLocal}), "", 1, "bob", "10.0.0.1:443"},
        // An authenticator asks for credentials even from a client that offered only method 0.
        ServerCase{"AuthAskedWhateverOffered", true, concat({{5, 1, 0, 1, 1, 'u', 1, 'p'}, kConnectTo}),
                   concat({{5, 2, 1, 0}, kReplyLocal}), "", 1, "u", "10.0.0.1:443"},
        ServerCase{"WrongPassword", true, {5, 1, 2, 1, 1, 'u', 1, 'x'}, {5, 2, 1, 1}, "auth failed", 0, "u", ""},
        ServerCase{"EmptyUser", true, {5, 1, 2, 1, 0}, {5, 2, 1, 1}, "auth failed", 0, "", ""},
        // An empty password is refused even by the check that lets everyone in.
        ServerCase{"EmptyPasswordAlwaysRefused", false, {5, 1, 2, 1, 1, 'u', 0}, {5, 2, 1, 1}, "auth failed", 0, "u",
                   ""},
        // BIND: error 7, and no reply after the method choice.
        ServerCase{"BindRefusedSilently", false, {5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, {5, 0}, "SOCKS error: 7", 2,
                   "", "1.2.3.4:80"},
        ServerCase{"UnknownCommand", false, {5, 1, 0, 5, 9, 0, 1, 1, 2, 3, 4, 0, 80}, {5, 0}, "SOCKS error: 7", 9, "",
                   ""},
        ServerCase{"BadAddressType", false, {5, 1, 0, 5, 1, 0, 2, 1, 2}, {5, 0}, "SOCKS error: 8", 1, "", ""},
        ServerCase{"UdpAssociateRepliesLocal", false, {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0},
                   concat({{5, 0}, kReplyLocal}), "", 3, "", "0.0.0.0:0"},
        ServerCase{"DomainTarget", false, concat({{5, 1, 0, 5, 1, 0, 3, 11}, str("Example.COM"), {0, 80}}),
                   concat({{5, 0}, kReplyLocal}), "", 1, "", "Example.COM:80"},
        ServerCase{"TruncatedAddress", false, {5, 1, 0, 5, 1, 0, 1, 10, 0}, {5, 0}, "unexpected EOF", 1, "", ""},
        ServerCase{"ClosedBeforeMethods", false, {5}, {}, "unexpected EOF", 0, "", ""}),
    [](const testing::TestParamInfo<ServerCase>& i) { return std::string(i.param.name); });

TEST(ServerHandshake, MappedLocalAddressRepliesAsIPv4) {
  Runtime rt{1};
  ScriptConn conn(concat({{5, 1, 0}, kConnectTo}), lunvo::Addr::Tcp(*AddrPort::Parse("[::ffff:192.0.2.7]:7890")));
  auto res = RunSync(rt.executor(), ServerHandshake(conn, nullptr));
  ASSERT_FALSE(res.err);
  EXPECT_EQ(conn.out, (Bytes{5, 0, 5, 0, 0, 1, 192, 0, 2, 7, 0x1e, 0xd2}));
}

// An empty local address cannot be encoded, so the handshake ends with code 8 after the request
// was read in full. The output holds just the method choice.
TEST(ServerHandshake, UnexpressibleLocalAddressSendsNoReply) {
  Runtime rt{1};
  ScriptConn conn(concat({{5, 1, 0}, kConnectTo}), lunvo::Addr{});
  auto res = RunSync(rt.executor(), ServerHandshake(conn, nullptr));
  ASSERT_TRUE(res.err);
  EXPECT_EQ(SocksErrorCode(res.err), 8);
  EXPECT_EQ(conn.out, (Bytes{5, 0}));
}

// One client conversation, with in as the server's prepared answers. wantBound is compared on
// success, wantErr on failure.
struct ClientCase {
  const char* name;
  bool withUser;
  Bytes in;
  Bytes wantOut;
  std::string wantErr;
  std::string wantBound;
};

class ClientHandshakeTest : public testing::TestWithParam<ClientCase> {};

// Each case sends the same request, CONNECT to example.com:443, so the cases differ in the
// server's answers and in whether credentials are given.
TEST_P(ClientHandshakeTest, Exchange) {
  const auto& c = GetParam();
  Runtime rt{1};
  ScriptConn conn(c.in);
  User user{"u", "pw"};
  // dst and user are locals of the test because ClientHandshake borrows them while it runs.
  Bytes dst = *ParseAddr("example.com:443");
  auto res = RunSync(rt.executor(), ClientHandshake(conn, dst, CmdConnect, c.withUser ? &user : nullptr));
  EXPECT_EQ(conn.out, c.wantOut);
  if (c.wantErr.empty()) {
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(String(*res), c.wantBound);
  } else {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.wantErr);
  }
}

// The full request the client should send: version, command, reserved, then type 3, the length 11,
// the name and port 443 as 0x01 0xbb.
const Bytes kReqExample = concat({{5, 1, 0, 3, 11}, str("example.com"), {1, 0xbb}});

// The output shows how far each conversation got. In UserPass the hello {5, 1, 2} is followed by
// {1, 1, 'u', 2, 'p', 'w'} and then the request. In Rejected the status byte 1 stops the client
// after the credentials, so no request is written. In NeedAuth the answer 0xff is neither 0 nor 2,
// and the client stops after its hello.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientHandshakeTest,
    testing::Values(
        ClientCase{"NoAuth", false, {5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 9}, concat({{5, 1, 0}, kReqExample}), "",
                   "1.2.3.4:9"},
        ClientCase{"UserPass", true, {5, 2, 1, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 9},
                   concat({{5, 1, 2, 1, 1, 'u', 2, 'p', 'w'}, kReqExample}), "", "1.2.3.4:9"},
        ClientCase{"Rejected", true, {5, 2, 1, 1}, {5, 1, 2, 1, 1, 'u', 2, 'p', 'w'}, "rejected username/password", ""},
        ClientCase{"AuthWithoutCredentials", false, {5, 2}, {5, 1, 0}, "auth failed", ""},
        ClientCase{"BadVersion", false, {4, 0}, {5, 1, 0}, "SOCKS version error", ""},
        ClientCase{"NeedAuth", false, {5, 0xff}, {5, 1, 0}, "SOCKS need auth", ""},
        // A failure reply code is not examined here.
        ClientCase{"ReplyCodeNotExamined", false, {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0},
                   concat({{5, 1, 0}, kReqExample}), "", "0.0.0.0:0"}),
    [](const testing::TestParamInfo<ClientCase>& i) { return std::string(i.param.name); });

TEST(ReadAddr, ShortBufferAndTypes) {
  Runtime rt{1};
  ScriptConn a({1, 1, 2, 3, 4, 0, 80});
  // Ten bytes would hold this seven-byte IPv4 address, but ReadAddr demands room for the longest
  // one before it reads the type.
  Bytes small(10);
  auto [v0, e0] = RunSync(rt.executor(), ReadAddr(a, small));
  ASSERT_TRUE(e0);
  EXPECT_EQ(e0.message(), "short buffer");
  Bytes buf(MaxAddrLen);
  // Type 4, 16 address bytes and a port make 19 bytes; the extra 0xee must stay in the stream for
  // whoever reads next.
  ScriptConn b(concat({{4}, Bytes(16, 0), {0, 53}, {0xee}}));
  auto [v1, e1] = RunSync(rt.executor(), ReadAddr(b, buf));
  ASSERT_FALSE(e1);
  EXPECT_EQ(v1.size(), 19u);
  EXPECT_EQ(v1.data(), buf.data());  // a view of the caller's buffer
  EXPECT_EQ(b.unread(), 1u);         // exactly the address was read
  // Without rules an empty domain is accepted: 1 + 1 + 0 + 2 = 4 bytes, port 1.
  ScriptConn c({3, 0, 0, 1});
  auto r0 = RunSync(rt.executor(), ReadAddr0(c));
  ASSERT_TRUE(r0);
  EXPECT_EQ(*r0, (Bytes{3, 0, 0, 1}));
  // Type 7 is unknown, and without a rule of its own the error carries the standard code 8.
  ScriptConn d({7});
  auto r1 = RunSync(rt.executor(), ReadAddr0(d));
  ASSERT_FALSE(r1);
  EXPECT_EQ(SocksErrorCode(r1.error()), 8);
}

TEST(ReadAddr, RulesGiveTheProtocolsOwnErrors) {
  Runtime rt{1};
  // Lambdas without captures convert to the plain function pointers in ReadAddrRules. portApart
  // keeps its default, so here host and port are read as one field.
  const ReadAddrRules rules{
      [](uint8_t t) { return Error::New("bad type " + std::to_string(t)); },
      [] { return Error::New("no name"); },
  };
  struct Case {
    const char* name;
    Bytes in;
    std::optional<Bytes> want;  // none: fails with wantErr
    std::string wantErr;
    size_t unread = 0;
  };
  const std::string d255(255, 'x');
  // The last number is the input expected to be left over. For unknown_type only the type byte is
  // consumed, so three of four bytes remain. "nothing" gives plain "EOF" because the stream ends
  // before the first byte of a field, while short_ipv4 has two of the six bytes it needs.
  const std::vector<Case> cases = {
      {"ipv4", {1, 1, 2, 3, 4, 0, 80, 0xaa}, Bytes{1, 1, 2, 3, 4, 0, 80}, "", 1},
      {"ipv6", concat({{4}, Bytes(16, 7), {1, 0}}), concat({{4}, Bytes(16, 7), {1, 0}}), ""},
      {"domain_255", concat({{3, 255}, str(d255), {0, 1}}), concat({{3, 255}, str(d255), {0, 1}}), ""},
      // Refused once the length is read: the port bytes stay unread.
      {"empty_domain", {3, 0, 0, 80}, std::nullopt, "no name", 2},
      {"unknown_type", {2, 1, 2, 3}, std::nullopt, "bad type 2", 3},
      {"nothing", {}, std::nullopt, "EOF"},
      {"short_ipv4", {1, 1, 2}, std::nullopt, "unexpected EOF"},
      {"short_port", {3, 1, 'a', 0}, std::nullopt, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    ScriptConn conn(c.in);
    auto got = RunSync(rt.executor(), ReadAddr0(conn, rules));
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
    }
    // Checked after failures as well: a refusal must come at the right point in the stream, not
    // just with the right text.
    EXPECT_EQ(conn.unread(), c.unread) << c.name;
  }
  // Where the stream ends decides the kind: inside a field, or right before the port.
  struct EndCase {
    Bytes in;
    bool portApart;
    std::string want;
  };
  // In {1, 1, 2, 3, 4} the host is complete and the port is missing. Read as one field, four of
  // six bytes have arrived: "unexpected EOF". Read apart, the port starts with nothing: "EOF". {3,
  // 0} behaves the same, as its host of zero bytes reads successfully. With one port byte present,
  // as in the last row, the end is again inside a field.
  const std::vector<EndCase> ends = {
      {{1, 1, 2, 3, 4}, false, "unexpected EOF"},
      {{1, 1, 2, 3, 4}, true, "EOF"},
      {{3, 2, 'a', 'b'}, false, "unexpected EOF"},
      {{3, 2, 'a', 'b'}, true, "EOF"},
      {{3, 0}, true, "EOF"},
      {{3, 2, 'a'}, true, "unexpected EOF"},
      {{4, 1, 2}, true, "unexpected EOF"},
      {{1, 1, 2, 3, 4, 0}, true, "unexpected EOF"},
  };
  for (const auto& c : ends) {
    ScriptConn conn(c.in);
    auto got = RunSync(rt.executor(), ReadAddr0(conn, ReadAddrRules{.portApart = c.portApart}));
    ASSERT_FALSE(got) << String(c.in);
    EXPECT_EQ(got.error().message(), c.want) << String(c.in) << " " << c.portApart;
  }
  // The type byte read by the caller: the rest follows as if ReadAddr0 had read it.
  ScriptConn afterType({2, 'a', 'b', 0, 9, 0xee});
  // The stream starts at the length byte, yet the result begins with 3: the type is put in from
  // the argument.
  EXPECT_EQ(RunSync(rt.executor(), ReadAddrAfterType(afterType, AtypDomainName, rules)),
            (Bytes{3, 2, 'a', 'b', 0, 9}));
  EXPECT_EQ(afterType.unread(), 1u);
  // An unknown type is refused from the argument alone, so all three bytes remain.
  ScriptConn badType({1, 2, 3});
  auto bad = RunSync(rt.executor(), ReadAddrAfterType(badType, 5, rules));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad type 5");
  EXPECT_EQ(badType.unread(), 3u);
  // Reading the port apart must not change a successful result: an empty name with port 0x0102
  // comes out whole.
  ScriptConn whole({3, 0, 1, 2});
  EXPECT_EQ(RunSync(rt.executor(), ReadAddr0(whole, ReadAddrRules{.portApart = true})), (Bytes{3, 0, 1, 2}));
}

// Covers AddrFromAddr for IPs, names and objects with neither, and the bounds on a name's length.
TEST(Addresses, FromAddressObjects) {
  const std::string d255(255, 'a'), d256(256, 'a');
  struct Case {
    lunvo::Addr in;
    std::optional<Bytes> want;
  };
  // Port 258 is written as {1, 2}, which shows the high byte comes first. Names of 255 and 256
  // bytes sit on either side of the limit of the one-byte length.
  const std::vector<Case> cases = {
      {lunvo::Addr::Tcp(*AddrPort::Parse("1.2.3.4:80")), Bytes{1, 1, 2, 3, 4, 0, 80}},
      // A mapped IPv4 is written in its 4-byte form.
      {lunvo::Addr::Udp(*AddrPort::Parse("[::ffff:1.2.3.4]:80")), Bytes{1, 1, 2, 3, 4, 0, 80}},
      {lunvo::Addr::Tcp(*AddrPort::Parse("[2001:db8::1]:258")),
       concat({{4, 0x20, 0x01, 0x0d, 0xb8}, Bytes(11, 0), {1, 1, 2}})},
      {lunvo::Addr::Socks("example.com", 443, "tcp"), concat({{3, 11}, str("example.com"), {1, 0xbb}})},
      {lunvo::Addr::Socks(d255, 1, "tcp"), concat({{3, 255}, str(d255), {0, 1}})},
      {lunvo::Addr::Socks(d256, 1, "tcp"), std::nullopt},
      {lunvo::Addr::Socks("", 1, "tcp"), std::nullopt},
      {lunvo::Addr::Text("pipe", "x:1"), std::nullopt},
      {lunvo::Addr{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AddrFromAddr(c.in), c.want) << c.in.String();
  // The direct call encodes an empty name that AddrFromAddr refuses in the table above.
  EXPECT_EQ(AddrFromDomain("", 80), (Bytes{3, 0, 0, 80}));
  EXPECT_FALSE(AddrFromDomain(d256, 80));
}

// The opposite direction, with the same inputs also given to SplitAddrParts.
TEST(Addresses, ToAddressObjects) {
  struct Case {
    Bytes in;
    std::optional<lunvo::Addr> want;
    // Bytes the address takes, not the length of the input; left at 0 in rows that expect no
    // result.
    size_t size = 0;
  };
  // The first row has a byte after the address, which must not count: its size is 7 of 8. Among
  // the refused rows, {3, 7, 'a', 0, 80} announces seven name bytes and would need 11 in total but
  // has 5, and {4, 0x20, 0x01, 0, 53} has 5 of the 19 an IPv6 address takes.
  const std::vector<Case> cases = {
      {{1, 10, 0, 0, 1, 0, 53, 0xff}, lunvo::Addr::Udp(*AddrPort::Parse("10.0.0.1:53")), 7},
      {concat({{4}, Bytes(15, 0), {1, 0x01, 0xbb}}), lunvo::Addr::Udp(*AddrPort::Parse("[::1]:443")), 19},
      // A mapped IPv4 stays as it was written.
      {concat({{4}, Bytes(10, 0), {0xff, 0xff, 1, 2, 3, 4, 0, 9}}),
       lunvo::Addr::Udp(*AddrPort::Parse("[::ffff:1.2.3.4]:9")), 19},
      {concat({{3, 7}, str("a.b.com"), {0, 80}}), lunvo::Addr::Socks("a.b.com", 80, "udp"), 11},
      // A name that is an IP literal gives the IP.
      {concat({{3, 7}, str("1.2.3.4"), {0, 80}}), lunvo::Addr::Udp(*AddrPort::Parse("1.2.3.4:80")), 11},
      {{3, 0, 0, 80}, lunvo::Addr::Socks("", 80, "udp"), 4},
      // Trailing dots stay as written; the inbound records drop them.
      {concat({{3, 8}, str("a.b.com."), {0, 80}}), lunvo::Addr::Socks("a.b.com.", 80, "udp"), 12},
      {concat({{3, 255}, Bytes(255, 'a'), {0xab, 0xcd}}), lunvo::Addr::Socks(std::string(255, 'a'), 0xabcd, "udp"), 259},
      {{3, 7, 'a', 0, 80}, std::nullopt},
      {{3}, std::nullopt},
      {{4, 0x20, 0x01, 0, 53}, std::nullopt},
      {{1, 1, 2, 3, 4, 0}, std::nullopt},
      {{5, 1, 2, 3, 4, 0, 0}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToAddr(c.in, "udp"), c.want) << String(c.in);
    auto parts = SplitAddrParts(c.in);
    // Both functions must accept and refuse the same inputs. ASSERT stops the test before parts is
    // used in disagreement with the table.
    ASSERT_EQ(parts.has_value(), c.want.has_value()) << String(c.in);
    if (parts) EXPECT_EQ(parts->size, c.size) << String(c.in);
  }
}

TEST(SplitAddr, Lengths) {
  struct Case {
    Bytes in;
    int want;  // -1: none
  };
  // Rows come close to each length from both sides: six bytes are one short for IPv4 and eight
  // leave one over, and a type 4 byte needs 18 more, so 17 fail. {3, 1, 'a', 0} has half its port.
  const Case cases[] = {{{}, -1},
                        {{1, 1, 2, 3, 4, 0}, -1},
                        {{1, 1, 2, 3, 4, 0, 80, 9}, 7},
                        {{3}, -1},
                        {{3, 1, 'a', 0}, -1},
                        {{3, 1, 'a', 0, 80}, 5},
                        {concat({{4}, Bytes(18, 0)}), 19},
                        {concat({{4}, Bytes(17, 0)}), -1},
                        {{9, 0, 0}, -1}};
  for (const auto& c : cases) {
    auto got = SplitAddr(c.in);
    if (c.want < 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), static_cast<size_t>(c.want));
      // The result must be a view of the input itself, not of a copy.
      EXPECT_EQ(got->data(), c.in.data());
    }
  }
}

TEST(ParseAddr, Table) {
  struct Case {
    std::string in;
    std::optional<Bytes> want;
  };
  const std::string d255(255, 'a'), d256(256, 'a');
  // The row with %eth0 becomes a domain of 12 characters, not an IPv6 address. The refused ports
  // each fail differently: 65536 is out of range, "-1" has a sign, "8o" ends in a letter and "a:"
  // has no digits. A plain "a" has no port to split off.
  const std::vector<Case> cases = {
      {"1.2.3.4:80", Bytes{1, 1, 2, 3, 4, 0, 80}},
      {"[::ffff:1.2.3.4]:80", Bytes{1, 1, 2, 3, 4, 0, 80}},
      {"[::1]:65535", concat({{4}, Bytes(15, 0), {1, 0xff, 0xff}})},
      {"Host.Example:0", concat({{3, 12}, str("Host.Example"), {0, 0}})},
      {"[fe80::1%eth0]:1", concat({{3, 12}, str("fe80::1%eth0"), {0, 1}})},
      {d255 + ":1", concat({{3, 255}, str(d255), {0, 1}})},
      {d256 + ":1", std::nullopt},
      {"a:65536", std::nullopt},
      {"a:-1", std::nullopt},
      {"a:8o", std::nullopt},
      {"a", std::nullopt},
      {"a:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAddr(c.in), c.want) << c.in;
}

TEST(Addresses, SocketAndIpForms) {
  auto mapped = *IpAddr::Parse("::ffff:10.1.2.3");
  // The IP value keeps the mapped form in 16 bytes, the text form gives 4.
  EXPECT_EQ(AddrFromStdAddrPort(mapped, 1)[0], AtypIPv6);
  // Type byte, 16 address bytes and port: the mapped form is not shortened here.
  EXPECT_EQ(AddrFromStdAddrPort(mapped, 1).size(), 19u);
  EXPECT_EQ((*ParseAddr("[::ffff:10.1.2.3]:1"))[0], AtypIPv4);
  // A default IpAddr is not valid and gives 16 zero bytes; with port 0 that makes 18 zeros after
  // the type.
  EXPECT_EQ(AddrFromStdAddrPort(IpAddr(), 0), concat({{4}, Bytes(18, 0)}));
  EXPECT_EQ(AddrFromStdAddrPort(*IpAddr::Parse("9.8.7.6"), 258), (Bytes{1, 9, 8, 7, 6, 1, 2}));

  EXPECT_FALSE(ParseAddrToSocksAddr(nullptr));
  auto tcp = lunvo::Addr::Tcp(*AddrPort::Parse("[::ffff:10.1.2.3]:7"));
  // For a tcp address the IP is encoded directly, and the mapped form shrinks to type 1 on the
  // way.
  EXPECT_EQ(*ParseAddrToSocksAddr(&tcp), (Bytes{1, 10, 1, 2, 3, 0, 7}));
  auto udp6 = lunvo::Addr::Udp(*AddrPort::Parse("[2001:db8::1]:7"));
  EXPECT_EQ(String(*ParseAddrToSocksAddr(&udp6)), "[2001:db8::1]:7");
  // The network "custom" is neither tcp nor udp, so the address is taken from its text and comes
  // out as a domain.
  auto text = lunvo::Addr::Text("custom", "example.org:99");
  EXPECT_EQ(String(*ParseAddrToSocksAddr(&text)), "example.org:99");
}

// Text survives a round trip through the wire form, with brackets restored for IPv6. Unknown and
// empty input give ":" rather than an error.
TEST(Addresses, StringAndUdpAddr) {
  EXPECT_EQ(String(*ParseAddr("[2001:db8::1]:443")), "[2001:db8::1]:443");
  EXPECT_EQ(String(*ParseAddr("10.0.0.1:8")), "10.0.0.1:8");
  EXPECT_EQ(String(Bytes{9, 1, 2}), ":");
  EXPECT_EQ(String(Bytes{}), ":");
  auto u = UDPAddr(*ParseAddr("10.0.0.1:53"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "10.0.0.1:53");
  // A domain has no IP to give, so the result is empty.
  EXPECT_FALSE(UDPAddr(*ParseAddr("example.org:53")));
  EXPECT_FALSE(UDPAddr(Bytes{}));
}

TEST(UDPPacket, DecodeTable) {
  struct Case {
    Bytes in;
    std::string wantErr;
    std::string wantAddr;
    std::string wantPayload;
  };
  // The rows follow the order of the checks. Four bytes fail the length test. {0, 0, 0, 1, 1}
  // passes it but has two of the seven bytes its IPv4 address needs, so SplitAddr refuses it. The
  // last row ends with its address and must decode to an empty payload.
  const std::vector<Case> cases = {
      {{0, 0, 0, 1}, "insufficient length of packet", "", ""},
      {{0, 1, 0, 1, 1, 2, 3, 4, 0, 1}, "reserved fields should be zero", "", ""},
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 1}, "discarding fragmented payload", "", ""},
      {{0, 0, 0, 1, 1}, "failed to read UDP header", "", ""},
      {{0, 0, 0, 5, 1, 2, 3}, "failed to read UDP header", "", ""},
      {{0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'h', 'i'}, "", "1.2.3.4:53", "hi"},
      {concat({{0, 0, 0, 3, 1, 'x', 0, 7}}), "", "x:7", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeUDPPacket(c.in);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(String(r->addr), c.wantAddr);
    EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), c.wantPayload);
    // The address starts right after the three header bytes and points into the input, which shows
    // that nothing was copied.
    EXPECT_EQ(r->addr.data(), c.in.data() + 3);
  }
}

TEST(UDPPacket, EncodeRoundTrip) {
  auto addr = *ParseAddr("[2001:db8::2]:5353");
  Bytes payload = str("payload");
  auto enc = EncodeUDPPacket(addr, payload);
  ASSERT_TRUE(enc);
  // Reserved bytes and fragment number must be zero, or DecodeUDPPacket would refuse the datagram
  // below.
  EXPECT_EQ(Bytes(enc->begin(), enc->begin() + 3), (Bytes{0, 0, 0}));
  // dec holds views into *enc, so enc must live until the comparisons are done.
  auto dec = DecodeUDPPacket(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(Bytes(dec->addr.begin(), dec->addr.end()), addr);
  EXPECT_EQ(Bytes(dec->payload.begin(), dec->payload.end()), payload);
  // The braces make an empty address view, which is refused even though the payload is fine.
  auto bad = EncodeUDPPacket({}, payload);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "address is invalid");
}

}  // namespace
}  // namespace lunvo::transport::socks5

/*
 * Runs ServerHandshake against a table of scripted client streams and compares what it wrote, its
 * error text, the address and the user id. ScriptConn stands in for the peer: it hands out the
 * case's bytes, then end of stream, and collects the replies. No sockets are involved, so each
 * case depends on its table row alone.
 */
#include "transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::transport::socks4 {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives one byte per Read whatever the caller's buffer holds, so the eight-byte header is always
// assembled from several short reads. The caller's span must not be empty, because its first
// element is written unconditionally.
class ScriptConn final : public common::base::testing::InertConn<> {
public:
  explicit ScriptConn(Bytes in) : in_(std::move(in)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // An exhausted script reports EOF instead of waiting. The handshake's read helper keeps that
    // as "EOF" when a field has no byte yet, and makes it "unexpected EOF" when the field is
    // partly read; the Truncated and UnterminatedUser cases pin down the two.
    if (pos_ >= in_.size()) co_return std::unexpected(errors::EOF_());
    b[0] = std::byte{in_[pos_++]};
    co_return size_t(1);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto p = reinterpret_cast<const uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
    co_return b.size();
  }
  Bytes out;

private:
  Bytes in_;
  size_t pos_ = 0;
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An empty wantErr means the handshake must succeed; an empty wantOut means that no reply may be
// written.
struct Case {
  const char* name;
  bool withAuth;  // knows user "alice"
  Bytes in;
  Bytes wantOut;
  std::string wantErr;
  std::string wantAddr;
  std::string wantUser;
};

class Socks4Test : public testing::TestWithParam<Case> {};

TEST_P(Socks4Test, Exchange) {
  const auto& c = GetParam();
  Runtime rt{1};
  ScriptConn conn(c.in);
  component::auth::AuthenticatorPtr auth;
  // Without this the pointer stays null, which grants every user id.
  if (c.withAuth) auth = component::auth::NewAuthenticator({{"alice", ""}, {"bob", "pw"}});
  auto r = RunSync(rt.executor(), ServerHandshake(conn, auth));
  EXPECT_EQ(conn.out, c.wantOut);
  if (c.wantErr.empty()) {
    EXPECT_FALSE(r.err) << r.err.message();
  } else {
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.wantErr);
  }
  // Compared on failures too: a rejected user still yields address and name, while the earlier
  // errors leave both empty.
  EXPECT_EQ(r.addr, c.wantAddr);
  EXPECT_EQ(r.user, c.wantUser);
}

// One byte over MaxFieldLen and exactly at it, to test both sides of the limit.
const std::string k256(256, 'x'), k255(255, 'x');

// The lambda at the end makes each case's name the test's suffix, so names must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, Socks4Test,
    testing::Values(
        Case{"ConnectIPv4", false, {4, 1, 0, 80, 10, 0, 0, 1, 'u', 0}, {0, 90, 0, 80, 10, 0, 0, 1}, "", "10.0.0.1:80",
             "u"},
        Case{"Socks4aDomain", false, concat({{4, 1, 0x1f, 0x90, 0, 0, 0, 1, 0}, str("example.org"), {0}}),
             {0, 90, 0x1f, 0x90, 0, 0, 0, 1}, "", "example.org:8080", ""},
        // 0.0.0.0 is not a 4a address: no domain is read.
        Case{"ZeroAddressIsPlain", false, {4, 1, 0, 1, 0, 0, 0, 0, 0}, {0, 90, 0, 1, 0, 0, 0, 0}, "", "0.0.0.0:1", ""},
        // An empty 4a domain falls back to the address.
        Case{"EmptyDomain", false, {4, 1, 0, 1, 0, 0, 0, 7, 0, 0}, {0, 90, 0, 1, 0, 0, 0, 7}, "", "0.0.0.7:1", ""},
        Case{"BadVersion", false, {5, 1, 0, 80, 1, 2, 3, 4, 0}, {}, "version code mismatched", "", ""},
        Case{"BindNotSupported", false, {4, 2, 0, 80, 1, 2, 3, 4, 0}, {}, "command not supported", "", ""},
        Case{"UserAccepted", true, concat({{4, 1, 0, 80, 1, 2, 3, 4}, str("alice"), {0}}),
             {0, 90, 0, 80, 1, 2, 3, 4}, "", "1.2.3.4:80", "alice"},
        // bob has a password, so the user id alone does not pass.
        Case{"UserRejected", true, concat({{4, 1, 0, 80, 1, 2, 3, 4}, str("bob"), {0}}), {0, 93, 0, 80, 1, 2, 3, 4},
             "request rejected because the client program and identd report different user-ids", "1.2.3.4:80", "bob"},
        Case{"UserId255", false, concat({{4, 1, 0, 80, 1, 2, 3, 4}, str(k255), {0}}), {0, 90, 0, 80, 1, 2, 3, 4}, "",
             "1.2.3.4:80", k255},
        Case{"UserIdTooLong", false, concat({{4, 1, 0, 80, 1, 2, 3, 4}, str(k256), {0}}), {},
             "user id or domain name too long", "", ""},
        Case{"DomainTooLong", false, concat({{4, 1, 0, 80, 0, 0, 0, 9, 0}, str(k256), {0}}), {},
             "user id or domain name too long", "", ""},
        Case{"Truncated", false, {4, 1, 0}, {}, "unexpected EOF", "", ""},
        Case{"UnterminatedUser", false, {4, 1, 0, 80, 1, 2, 3, 4, 'a'}, {}, "EOF", "", ""}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lunvo::transport::socks4

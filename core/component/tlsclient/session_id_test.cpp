// The session-id hook: the generator sees the hello it signs, and the hello on the wire carries
// exactly what it wrote.
#include <gtest/gtest.h>

#include <future>

#include "common/base/testing/testing.h"
#include "component/tlsclient/conn.h"
#include "component/tlsclient/hello_test_util.h"

namespace lunvo::component::tlsclient {
namespace {

using common::base::testing::tcpPair;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// The first record the client sent, read on the server end.
Bytes firstRecord(NetConn& c) {
  // Collects reads until the length in the header is covered, since a record may arrive in pieces.
  // Whatever came in with the last read is returned too.
  Bytes got;
  while (true) {
    std::array<std::byte, 4096> b;
    auto r = RunSync(ex(), c.Read(b));
    // An error or end of stream gives an empty result, which the size assertion in the test
    // catches.
    if (!r || *r == 0) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    got.insert(got.end(), p, p + *r);
    if (got.size() >= 5 && got.size() >= 5 + (size_t(got[3]) << 8 | got[4])) return got;
  }
}

struct IdCase {
  std::string name;
  ClientHelloID id;  // empty: the plain hello
};

class SessionIDGeneratorTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(SessionIDGeneratorTest, WireHelloCarriesTheGeneratedID) {
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  Bytes seen;
  std::array<uint8_t, 32> written;
  // The bytes 0xa0 to 0xbf are distinct and nonzero, so a shifted, cut or untouched id cannot
  // compare equal.
  for (size_t i = 0; i < written.size(); ++i) written[i] = uint8_t(0xa0 + i);
  Config cfg;
  cfg.ServerName = "example.com";
  cfg.SessionIDGenerator = [&](std::span<const uint8_t> hello, std::span<uint8_t, 32> sid) -> Result<void> {
    seen.assign(hello.begin(), hello.end());
    // The generator must be given a zeroed id, matching the zeroed hello compared at the end.
    for (auto b : sid) EXPECT_EQ(b, 0);
    std::copy(written.begin(), written.end(), sid.begin());
    return {};
  };
  auto conn = std::make_unique<UConn>(std::move(cli), cfg, GetParam().id);
  // Runs on another thread because the handshake waits for a server reply while this thread reads
  // the hello.
  auto hs = std::async(std::launch::async, [&] { return RunSync(ex(), conn->Handshake()); });
  const Bytes rec = firstRecord(*ser);
  // No reply is ever sent. Dropping the server end lets the handshake fail, and waiting for it
  // also means seen is no longer being written when it is compared.
  ser.reset();
  (void)hs.get();
  ASSERT_GT(rec.size(), 5u);
  const Bytes msg(rec.begin() + 5, rec.end());
  auto parsed = testutil::ParseHello(msg);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session_id, Bytes(written.begin(), written.end()));
  // What the generator signed is the wire hello with its session id zeroed.
  Bytes zeroed = msg;
  // Handshake header (4), version (2), random (32) and the id's length byte (1) put the id at
  // offset 39.
  const size_t at = 4 + 2 + 32 + 1;
  ASSERT_EQ(zeroed[at - 1], 32);
  std::fill(zeroed.begin() + at, zeroed.begin() + at + 32, 0);
  EXPECT_EQ(seen, zeroed);
}

INSTANTIATE_TEST_SUITE_P(Hellos, SessionIDGeneratorTest,
                         ::testing::Values(IdCase{"Plain", {}}, IdCase{"Chrome", {"Chrome", "133"}},
                                           IdCase{"Firefox", {"Firefox", "120"}}),
                         [](const auto& i) { return i.param.name; });

TEST(SessionIDGenerator, ErrorEndsTheHandshakeBeforeAnythingIsSent) {
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  Config cfg;
  cfg.ServerName = "example.com";
  cfg.SessionIDGenerator = [](std::span<const uint8_t>, std::span<uint8_t, 32>) -> Result<void> { return Fail("no id today"); };
  UConn conn(std::move(cli), cfg);
  auto h = RunSync(ex(), conn.Handshake());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "no id today");
  // Closing the client first lets the server's read finish with end of stream instead of waiting
  // for data.
  conn.Close();
  std::array<std::byte, 16> b;
  auto r = RunSync(ex(), ser->Read(b));
  EXPECT_TRUE(!r || *r == 0);  // the stream ends with nothing written
}

}  // namespace
}  // namespace lunvo::component::tlsclient

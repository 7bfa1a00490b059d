// Encrypted Client Hello between our client and our server over loopback: the inner hello
// accepted (the server sees the hidden name, both sides the confirmation), a rejection with
// retry configurations after the outer handshake is authenticated for the public name, a
// rejection whose certificate does not cover the public name, GREASE ECH against servers with
// and without keys, and the published configuration with its private key.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "common/crypto/x25519.h"
#include "common/utils/hex.h"
#include "component/ech/ech.h"
#include "component/tlsclient/ech_hello.h"
#include "component/tlsclient/peer_test_util.h"
#include "component/tlsserver/ech_test_util.h"
#include "component/tlsserver/server.h"

namespace lunvo::component::tlsserver {
namespace {

using namespace tlsclient::testutil;
using testutil::EchKey;
namespace x25519 = common::crypto::x25519;

struct ServerSaw {
  std::string server_name;
  bool accepted = false;
};

Task<Result<ServerSaw>> serveOnce(asio::ip::tcp::acceptor& acc, ServerIdentity id) {
  auto [ec, sock] = co_await acc.async_accept(use_result);
  if (ec) co_return Fail(Error::FromCode("accept", ec));
  NetConnPtr raw = std::make_unique<TcpConn>(std::move(sock));
  auto flight = co_await ReadClientHello(*raw, nullptr);
  if (!flight) co_return Fail(flight.error());
  auto hello = ParseClientHello(flight->message);
  if (!hello) co_return Fail(hello.error());
  auto opened = OpenECH(*hello, id.ech_keys);
  if (!opened) co_return Fail(opened.error());
  ServerSaw saw{hello->server_name, *opened};
  auto conn = co_await ServerHandshake(std::move(raw), std::move(*hello), std::move(flight->rest), id);
  if (!conn) co_return Fail(conn.error());
  std::array<std::byte, 4096> buf;
  while (true) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) break;
    if (!co_await (*conn)->Write(std::span(buf.data(), *n))) break;
  }
  co_return saw;
}

struct ClientSaw {
  std::string echo;
  bool accepted = false;
};

Task<Result<ClientSaw>> echo(uint16_t port, tlsclient::Config cfg, tlsclient::ClientHelloID id) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Fail(Error::FromCode("connect", ec));
  tlsclient::UConn conn(std::make_unique<TcpConn>(std::move(s)), cfg, id);
  auto hs = co_await conn.Handshake();
  if (!hs) co_return Fail(hs.error());
  const std::string ping = "hidden behind the public name";
  if (auto w = co_await conn.Write(std::as_bytes(std::span(ping))); !w) co_return Fail(w.error());
  ClientSaw got{std::string(ping.size(), '\0'), conn.ConnectionState().ECHAccepted};
  for (size_t have = 0; have < got.echo.size();) {
    auto r = co_await conn.Read(std::as_writable_bytes(std::span(got.echo).subspan(have)));
    if (!r) co_return Fail(r.error());
    have += *r;
  }
  (void)conn.Close();
  co_return got;
}

EchKey newKey(uint8_t config_id, std::vector<std::pair<uint16_t, uint16_t>> suites, bool retry) {
  return testutil::NewEchKey(config_id, std::move(suites), retry);
}
tlsclient::Bytes listOf(const std::vector<const EchKey*>& keys) { return testutil::ListOf(keys); }

struct EchCase {
  std::string name;
  tlsclient::ClientHelloID id;
  bool client_has_list;       // the client encrypts to key A
  bool server_has_a;          // the server holds key A
  bool server_has_retry_b;    // the server holds key B (same config id), offered for retry
  std::vector<std::string> cert_names;
  // Expectations.
  bool want_ok;
  bool want_accepted;
  std::string want_server_saw;
  std::string want_error;     // substring of the client's error
  enum Retry { NoRejection, EmptyList, ListOfB } want_retry;  // what the error carries
};
class EchTest : public ::testing::TestWithParam<EchCase> {};

TEST_P(EchTest, Handshake) {
  const EchCase& c = GetParam();
  const auto a = newKey(7, {{1, 1}, {1, 3}}, false);
  const auto b = newKey(7, {{1, 3}}, true);
  const auto root = tls::tlstest::Issue({.common_name = "Root", .is_ca = true, .dns_names = {}, .ip_addresses = {}});
  const auto leaf = tls::tlstest::Issue({.common_name = c.cert_names.front(), .dns_names = c.cert_names, .ip_addresses = {}, .issuer = &root});
  ServerIdentity id;
  id.certificate_der = leaf.der;
  id.key = leaf.key.get();
  if (c.server_has_a) id.ech_keys.push_back(a.server_key);
  if (c.server_has_retry_b) id.ech_keys.push_back(b.server_key);

  Loop loop;
  asio::ip::tcp::acceptor acc{loop.io(), {asio::ip::make_address("127.0.0.1"), 0}};
  auto p = std::make_shared<std::promise<Result<ServerSaw>>>();
  auto served = p->get_future();
  asio::co_spawn(loop.io(), serveOnce(acc, id), [p](std::exception_ptr e, Result<ServerSaw> r) {
    p->set_value(e ? Result<ServerSaw>(Fail("threw")) : std::move(r));
  });
  tlsclient::Config cfg;
  cfg.ServerName = "secret.example";
  cfg.RootCAs = std::make_shared<tls::CertPool>(std::vector<std::string>{root.der});
  if (c.client_has_list) cfg.EncryptedClientHelloConfigList = listOf({&a});
  auto got = loop.Run(echo(acc.local_endpoint().port(), cfg, c.id));
  auto saw = served.get();
  if (c.want_ok) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->echo, "hidden behind the public name");
    EXPECT_EQ(got->accepted, c.want_accepted);
  } else {
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.want_error), std::string::npos) << got.error().message();
    auto retry = tlsclient::ECHRetryConfigs(got.error());
    EXPECT_EQ(retry.has_value(), c.want_retry != EchCase::NoRejection);
    if (retry) {
      EXPECT_EQ(*retry, c.want_retry == EchCase::ListOfB ? listOf({&b}) : tlsclient::Bytes{});
    }
  }
  if (!c.want_server_saw.empty()) {
    ASSERT_TRUE(saw) << saw.error().message();
    EXPECT_EQ(saw->server_name, c.want_server_saw);
    EXPECT_EQ(saw->accepted, c.want_accepted);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchTest,
    ::testing::Values(
        EchCase{"accepted_chrome", {"Chrome", "133"}, true, true, false, {"secret.example"}, true, true, "secret.example", "", EchCase::NoRejection},
        EchCase{"accepted_firefox", {"Firefox", "120"}, true, true, true, {"secret.example"}, true, true, "secret.example", "", EchCase::NoRejection},
        EchCase{"accepted_plain_hello", {}, true, true, false, {"secret.example"}, true, true, "secret.example", "", EchCase::NoRejection},
        // The server lacks A: it answers for the public name and offers B.
        EchCase{"rejected_with_retry_configs", {"Chrome", "133"}, true, false, true, {"public.example"}, false, false,
                "public.example", "server rejected ECH", EchCase::ListOfB},
        EchCase{"rejected_without_retry_configs", {"Chrome", "133"}, true, false, false, {"public.example"}, false, false,
                "public.example", "server rejected ECH", EchCase::EmptyList},
        // The rejecting server's certificate is for the hidden name only: the outer handshake
        // is not authenticated for the public name, so no retry configurations are believed.
        EchCase{"rejected_certificate_not_for_public_name", {"Chrome", "133"}, true, false, true, {"secret.example"}, false,
                false, "", "x509", EchCase::NoRejection},
        EchCase{"grease_against_server_without_keys", {"Chrome", "133"}, false, false, false, {"secret.example"}, true, false,
                "secret.example", "", EchCase::NoRejection},
        EchCase{"grease_against_server_with_keys", {"Chrome", "133"}, false, true, true, {"secret.example"}, true, false,
                "secret.example", "", EchCase::NoRejection}),
    [](const auto& info) { return info.param.name; });

TEST(EchTest, RejectionWithoutRetryConfigsCarriesAnEmptyList) {
  // The retry list of a rejection without configurations is empty, not absent: the caller
  // learns ECH was refused and that there is nothing to retry with.
  auto err = tlsclient::ECHRejectionError({});
  auto retry = tlsclient::ECHRetryConfigs(err);
  ASSERT_TRUE(retry);
  EXPECT_TRUE(retry->empty());
  EXPECT_EQ(tlsclient::AlertOf(err), tlsclient::kAlertECHRequired);
  EXPECT_FALSE(tlsclient::ECHRetryConfigs(Error::New("other")));
}

// The published configuration and its private key (loaded from an "ECH KEYS" block as an
// inbound loads them): our client's hello to it opens with that key on our server.
TEST(EchTest, PublishedKeyOpensOurHello) {
  std::ifstream in("../../common/crypto/testdata/ech.json");
  ASSERT_TRUE(in);
  const auto v = nlohmann::json::parse(in);
  const auto hex = [](const nlohmann::json& j) { return *common::utils::HexDecode(j.get<std::string>()); };
  const tlsclient::Bytes config = hex(v["ech_config"]), priv = hex(v["private_key_x25519"]);
  tlsclient::Bytes block;
  for (const auto* part : {&priv, &config}) {
    block.push_back(static_cast<uint8_t>(part->size() >> 8));
    block.push_back(static_cast<uint8_t>(part->size()));
    block.insert(block.end(), part->begin(), part->end());
  }
  auto keys = ech::UnmarshalECHKeys(block);
  ASSERT_TRUE(keys) << keys.error().message();

  auto target = tlsclient::ChooseECHConfig(hex(v["derived_locally"]["ech_config_list"]));
  ASSERT_TRUE(target && *target);
  auto st = tlsclient::BuildHello(*tlsclient::TemplateFor({"Chrome", "133"}), "secret.example", {});
  ASSERT_TRUE(st);
  auto sealed = tlsclient::SealClientHello(*st, **target);
  ASSERT_TRUE(sealed) << sealed.error().message();

  auto hello = ParseClientHello(st->raw);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->server_name, "public.example");
  auto opened = OpenECH(*hello, *keys);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(*opened);
  EXPECT_EQ(hello->server_name, "secret.example");
  EXPECT_EQ(hello->raw, sealed->inner_msg);

  // One flipped payload byte: the key no longer opens it, and the server goes on with the outer hello.
  tlsclient::Bytes tampered = st->raw;
  auto ech_body = tlsclient::ParseRawHello(st->raw)->Find(tlsclient::kExtECH);
  ASSERT_TRUE(ech_body);
  tampered[static_cast<size_t>(ech_body->data() + ech_body->size() - 1 - st->raw.data())] ^= 1;  // the payload ends the body
  auto outer = ParseClientHello(tampered);
  ASSERT_TRUE(outer);
  auto refused = OpenECH(*outer, *keys);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(outer->server_name, "public.example");
}

}  // namespace
}  // namespace lunvo::component::tlsserver

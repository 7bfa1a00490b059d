// The encrypted upstreams trust the engine pool with a profile's custom certificates: unbound
// serves DNS over TLS and over HTTPS with a chain from a test root that only the pool holds.

#include <gtest/gtest.h>

#include "component/ca/pool.h"
#include "dns/doh.h"
#include "dns/dot.h"
#include "dns/fake_client_test.h"
#include "dns/peers_test.h"
#include "dns/util.h"

namespace lunvo::dns {
namespace {

using namespace lunvo::dns::testing;

struct UpstreamCase {
  const char* name;
  // The client for the server, with verification on.
  std::shared_ptr<DnsClient> (*make)(const Unbound& u);
};

class UpstreamTrustsCustomCA : public ::testing::TestWithParam<UpstreamCase> {
protected:
  void TearDown() override { component::ca::ResetCertificate(); }
  Runtime rt{2};
};

// The client is made (with its profile) before the pool gets the root, and its first query,
// refused, comes before too: neither keeps it from trusting the root once installed.
TEST_P(UpstreamTrustsCustomCA, AnswersOnceTheRootIsInstalled) {
  auto u = StartUnbound();
  ASSERT_NE(u.tls_port, 0) << "unbound did not start";
  component::ca::ResetCertificate();
  auto client = GetParam().make(u);
  ASSERT_TRUE(client);
  auto ask = [&] { return RunSync(rt.executor(), client->ExchangeContext(Context{}, Query("a.example", type::A))); };
  auto refused = ask();
  ASSERT_FALSE(refused) << "a root in no pool was trusted";

  ASSERT_TRUE(component::ca::AddCertificate(u.root_pem));
  auto r = ask();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(MsgToIP(**r), (std::vector<IpAddr>{*IpAddr::Parse("1.2.3.4")}));
}

INSTANTIATE_TEST_SUITE_P(
    Dns, UpstreamTrustsCustomCA,
    ::testing::Values(UpstreamCase{"DnsOverTls",
                                   [](const Unbound& u) -> std::shared_ptr<DnsClient> {
                                     auto c = NewDoTClient(u.TlsAddr(), nullptr, {}, nullptr, "");
                                     return c ? *c : nullptr;
                                   }},
                      UpstreamCase{"DnsOverHttps", [](const Unbound& u) -> std::shared_ptr<DnsClient> {
                                     auto c = NewDoHClient("https://127.0.0.1:" + std::to_string(u.https_port) +
                                                               "/dns-query",
                                                           nullptr, false, {}, nullptr, "");
                                     return c ? *c : nullptr;
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::dns

// A subscription's proxy provider carries nodes of every kind the engine speaks; one node the
// factory cannot build fails the whole provider, so each kind is checked here inside one provider
// built through the registered protocols.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "adapter/outbound/protocols/protocols.h"
#include "adapter/provider/provider.h"
#include "constant/adapter_type.h"

namespace lunvo::adapter::outbound {
namespace {

TEST(ProviderKinds, AProviderWithOneNodeOfEachStreamKindLoadsWhole) {
  RegisterProtocols();
  // name -> the adapter kind it must come out as; the mux node keeps its own kind and says SMUX.
  const std::map<std::string, std::string> want = {
      {"anytls", "AnyTLS"}, {"gost", "GostRelay"}, {"ssr", "ShadowsocksR"},
      {"mieru", "Mieru"},   {"mux", "Shadowsocks"}};
  const auto mapping = YAML::Load(R"(type: inline
payload:
  - {name: anytls, type: anytls, server: 127.0.0.1, port: 1, password: pw, sni: example.com}
  - {name: gost, type: gost-relay, server: 127.0.0.1, port: 2, username: u, password: p}
  - {name: ssr, type: ssr, server: 127.0.0.1, port: 3, cipher: aes-256-cfb, password: x, obfs: tls1.2_ticket_auth, protocol: auth_aes128_sha1}
  - {name: mieru, type: mieru, server: 127.0.0.1, port: 4, transport: TCP, username: u, password: p}
  - {name: mux, type: ss, server: 127.0.0.1, port: 5, cipher: aes-128-gcm, password: x, smux: {enabled: true, protocol: yamux, padding: true}}
)");
  auto provider = provider::ParseProxyProvider("subscription", mapping, nullptr);
  ASSERT_TRUE(provider) << provider.error().message();
  ASSERT_EQ((*provider)->Count(), static_cast<int64_t>(want.size()));
  for (const auto& proxy : (*provider)->Proxies()) {
    auto it = want.find(proxy->Name());
    ASSERT_NE(it, want.end()) << proxy->Name();
    EXPECT_EQ(constant::String(proxy->Type()), it->second) << proxy->Name();
    EXPECT_EQ(proxy->ProxyInfo().SMUX, proxy->Name() == "mux") << proxy->Name();
  }
}

}  // namespace
}  // namespace lunvo::adapter::outbound

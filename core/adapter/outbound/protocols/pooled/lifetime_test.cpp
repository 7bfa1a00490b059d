// The pooled transports' lifetime through the outbounds that hold them: fakes registered as
// "grpc" and "xhttp" before the family's own (the registry takes a name once per process, so
// this is a program of its own) count every making, dial and close. Each outbound makes its
// transport once, every dial of it goes to that one object, and the outbound's Close closes it.

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/outbound/trojan/trojan.h"
#include "adapter/outbound/vless/vless.h"
#include "adapter/outbound/vmess/v2ray_transport.h"
#include "adapter/outbound/vmess/vmess.h"
#include "common/base/testing/testing.h"
#include "common/structure/structure.h"
#include "transport/gun/pooled.h"
#include "transport/registry/registry.h"
#include "transport/xhttp/client.h"

namespace lunvo::adapter::outbound {
namespace {

using common::base::testing::InertConn;

class FakePool final : public transport::PooledTransport {
public:
  explicit FakePool(std::string tag) : tag(std::move(tag)) {}
  Task<Result<NetConnPtr>> Dial(Context) override {
    dials.fetch_add(1);
    co_return NetConnPtr(std::make_unique<InertConn<>>());
  }
  Result<void> Close() override {
    closes.fetch_add(1);
    return {};
  }
  const std::string tag;  // what the outbound's settings record named
  std::atomic<int> dials{0}, closes{0};
};

std::mutex madeMu;
std::vector<std::shared_ptr<FakePool>> made;  // every fake made, in order

std::shared_ptr<FakePool> remember(std::string tag) {
  auto p = std::make_shared<FakePool>(std::move(tag));
  std::lock_guard lk(madeMu);
  made.push_back(p);
  return p;
}

size_t madeCount() {
  std::lock_guard lk(madeMu);
  return made.size();
}

void registerFakes() {
  static const bool once = [] {
    const bool grpc = transport::RegisterClientTransport(
        "grpc", {.Make = transport::TypedPooledMaker<transport::gun::PooledOptions>(
                     "grpc", [](const transport::gun::PooledOptions& o) -> Result<transport::PooledTransportPtr> {
                       return transport::PooledTransportPtr(remember("grpc " + o.Settings.ServiceName));
                     })});
    const bool xhttp = transport::RegisterClientTransport(
        "xhttp", {.Make = transport::TypedPooledMaker<transport::xhttp::PooledOptions>(
                      "xhttp", [](const transport::xhttp::PooledOptions& o) -> Result<transport::PooledTransportPtr> {
                        return transport::PooledTransportPtr(remember("xhttp " + o.Settings->Path));
                      })});
    EXPECT_TRUE(grpc && xhttp);
    RegisterV2rayTransports();  // the family's own "grpc" and "xhttp" now find their names taken
    return true;
  }();
  (void)once;
}

template <typename Option, typename New>
Result<ProxyAdapterPtr> build(const std::string& text, New make) {
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  Option o;
  if (auto r = decoder.Decode(YAML::Load(text), &o); !r) return Fail(r.error());
  auto a = make(o);
  if (!a) return Fail(a.error());
  return ProxyAdapterPtr(std::move(*a));
}

struct Case {
  std::string name;
  std::function<Result<ProxyAdapterPtr>(const std::string& id)> make;  // id goes into the record
  std::string tagPrefix;
};

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::vector<Case> cases() {
  return {
      {"vmess_grpc",
       [](const std::string& id) {
         return build<VmessOption>("{name: v, server: 127.0.0.1, port: 1, uuid: " + kUuid +
                                       ", alterId: 0, cipher: auto, network: grpc, grpc-opts: {grpc-service-name: " + id + "}}",
                                   &NewVmess);
       },
       "grpc "},
      {"vless_grpc",
       [](const std::string& id) {
         return build<VlessOption>("{name: v, server: 127.0.0.1, port: 1, uuid: " + kUuid +
                                       ", network: grpc, grpc-opts: {grpc-service-name: " + id + "}}",
                                   &NewVless);
       },
       "grpc "},
      {"vless_xhttp",
       [](const std::string& id) {
         return build<VlessOption>(
             "{name: v, server: 127.0.0.1, port: 1, uuid: " + kUuid + ", network: xhttp, xhttp-opts: {path: " + id + "}}",
             &NewVless);
       },
       "xhttp "},
      {"trojan_grpc",
       [](const std::string& id) {
         return build<TrojanOption>("{name: t, server: 127.0.0.1, port: 1, password: pw, network: grpc, grpc-opts: "
                                    "{grpc-service-name: " + id + "}}",
                                    &NewTrojan);
       },
       "grpc "},
  };
}

class PooledLifetime : public ::testing::TestWithParam<Case> {};

TEST_P(PooledLifetime, OneTransportPerOutboundReusedByEveryDialClosedWithIt) {
  registerFakes();
  const auto& c = GetParam();
  const size_t before = madeCount();
  auto a = c.make("/a-" + c.name);
  auto b = c.make("/b-" + c.name);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(madeCount(), before + 2);  // made with the outbounds, before any dial
  std::shared_ptr<FakePool> fa, fb;
  {
    std::lock_guard lk(madeMu);
    fa = made[before];
    fb = made[before + 1];
  }
  EXPECT_EQ(fa->tag, c.tagPrefix + "/a-" + c.name);
  EXPECT_EQ(fb->tag, c.tagPrefix + "/b-" + c.name);

  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  for (int i = 0; i < 3; ++i) {
    auto conn = RunSync(DefaultRuntime().executor(), (*a)->DialContext(Context::Background(), m));
    ASSERT_TRUE(conn) << conn.error().message();
    (void)(*conn)->Close();
  }
  EXPECT_EQ(madeCount(), before + 2);  // no dial made another
  EXPECT_EQ(fa->dials.load(), 3);
  EXPECT_EQ(fb->dials.load(), 0);
  EXPECT_EQ(fa->closes.load(), 0);  // a dial's connection closing leaves the transport open

  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ(fa->closes.load(), 1);
  EXPECT_EQ(fb->closes.load(), 0);
  ASSERT_TRUE((*b)->Close());
  EXPECT_EQ(fb->closes.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Outbounds, PooledLifetime, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A network without a pooled transport makes none: the outbound dials its server itself.
TEST(PooledLifetimeNone, PlainNetworksMakeNoTransport) {
  registerFakes();
  const size_t before = madeCount();
  for (const char* net : {"tcp", "ws", "h2", "http"}) {
    auto v = build<VlessOption>(std::string("{name: v, server: 127.0.0.1, port: 1, uuid: ") + kUuid + ", network: " + net + "}",
                                &NewVless);
    ASSERT_TRUE(v) << net << ": " << v.error().message();
    EXPECT_TRUE((*v)->Close());
  }
  EXPECT_EQ(madeCount(), before);
}

}  // namespace
}  // namespace lunvo::adapter::outbound

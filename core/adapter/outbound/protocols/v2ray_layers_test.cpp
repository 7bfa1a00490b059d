// The one TLS and transport set-up of the VMess, VLESS and Trojan outbounds: the transports it
// finds by name, the layers each adapter asks of it for its "network", and the order it puts
// them in (TLS beneath a transport that does not run its own).

#include <gtest/gtest.h>

#include "adapter/outbound/trojan/trojan.h"
#include "adapter/outbound/vless/vless.h"
#include "adapter/outbound/vmess/v2ray_transport.h"
#include "adapter/outbound/vmess/vmess.h"
#include "common/base/testing/testing.h"
#include "common/structure/structure.h"
#include "transport/registry/registry.h"
#include "transport/h2/h2_conn.h"
#include "transport/httpobfs/http_obfs.h"

namespace lunvo::adapter::outbound {
namespace {

using common::base::testing::InertConn;

TEST(ClientTransports, EveryFamilyNameResolves) {
  RegisterV2rayTransports();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tls", false}, {"ws", true}, {"httpupgrade", true}, {"h2", false}, {"http", false}};
  for (const auto& [name, ownTLS] : cases) {
    auto t = transport::FindClientTransport(name);
    ASSERT_TRUE(t) << name;
    EXPECT_TRUE(t->Wrap) << name;
    EXPECT_EQ(t->OwnTLS, ownTLS) << name;
  }
  // gRPC and XHTTP are pools that dial and secure their own connections, not wrappers of one:
  // each outbound gets one object of them.
  for (std::string name : {"grpc", "xhttp"}) {
    auto t = transport::FindClientTransport(name);
    ASSERT_TRUE(t) << name;
    EXPECT_FALSE(t->Wrap) << name;
    EXPECT_TRUE(t->Make) << name;
  }
  for (std::string name : {"quic", "tcp", "WS", ""}) {
    EXPECT_FALSE(transport::FindClientTransport(name)) << name;
    auto made = MakePooledV2rayTransport(name, std::any());
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().message(), name + ": transport is not registered");
  }
  EXPECT_EQ(transport::ClientTransportNames(),
            (std::vector<std::string>{"grpc", "h2", "http", "httpupgrade", "tls", "ws", "xhttp"}));
}

Task<Result<NetConnPtr>> refuse(Context, NetConnPtr, const std::any&) { co_return Fail("the second ws ran"); }

TEST(ClientTransports, ANameIsRegisteredOnce) {
  RegisterV2rayTransports();
  EXPECT_FALSE(transport::RegisterClientTransport("ws", {.Wrap = &refuse, .OwnTLS = false}));
  auto ws = transport::FindClientTransport("ws");
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->OwnTLS);
  EXPECT_FALSE(transport::RegisterClientTransport("registry-test-empty", {}));
  EXPECT_FALSE(transport::FindClientTransport("registry-test-empty"));
}

TEST(ClientTransports, SettingsOfAnotherTransportAreRefused) {
  RegisterV2rayTransports();
  for (std::string name : {"tls", "ws", "h2", "http"}) {
    auto t = transport::FindClientTransport(name);
    ASSERT_TRUE(t) << name;
    auto r = RunSync(DefaultRuntime().executor(),
                     t->Wrap(Context::Background(), std::make_unique<InertConn<>>(), std::any(int(1))));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), name + ": transport settings of the wrong type");
  }
}

// A layer that only names itself and keeps what it wraps.
class Tagged final : public InertConn<> {
public:
  Tagged(NetConnPtr inner, std::string tag) : inner(std::move(inner)), tag(std::move(tag)) {}
  NetConnPtr inner;
  std::string tag;
};

Task<Result<NetConnPtr>> tag(Context, NetConnPtr conn, std::string t) {
  co_return NetConnPtr(std::make_unique<Tagged>(std::move(conn), std::move(t)));
}

void registerTestLayers() {
  static const bool once = [] {
    transport::RegisterClientTransport("registry-test-layer",
                                       {.Wrap = transport::TypedClientWrap<std::string>("registry-test-layer", &tag)});
    transport::RegisterClientTransport(
        "registry-test-own",
        {.Wrap = transport::TypedClientWrap<std::string>("registry-test-own", &tag), .OwnTLS = true});
    return true;
  }();
  (void)once;
}

TEST(V2rayLayers, TheNetworkNamesTheTransport) {
  registerTestLayers();
  struct Case {
    std::string network;
    std::any options;
    std::string tag;  // empty: the connection comes back unwrapped
  };
  const std::vector<Case> cases = {
      {"registry-test-layer", std::string("t1"), "t1"},
      {"registry-test-own", std::string("t2"), "t2"},
      // No settings record: the adapter puts no such layer.
      {"registry-test-layer", {}, ""},
      // A network nobody registered leaves the plain stream, as "tcp" does.
      {"quic", std::string("x"), ""},
      {"tcp", {}, ""},
  };
  for (const auto& c : cases) {
    auto conn = std::make_unique<InertConn<>>();
    NetConn* raw = conn.get();
    auto r = RunSync(DefaultRuntime().executor(),
                     StreamV2rayLayers(Context::Background(), std::move(conn), {.Network = c.network, .Options = c.options}));
    ASSERT_TRUE(r) << c.network << ": " << r.error().message();
    if (c.tag.empty()) {
      EXPECT_EQ(r->get(), raw) << c.network;
      continue;
    }
    auto* t = dynamic_cast<Tagged*>(r->get());
    ASSERT_NE(t, nullptr) << c.network;
    EXPECT_EQ(t->tag, c.tag);
    EXPECT_EQ(t->inner.get(), raw);
  }
  auto wrong = RunSync(DefaultRuntime().executor(),
                       StreamV2rayLayers(Context::Background(), std::make_unique<InertConn<>>(),
                                         {.Network = "registry-test-layer", .Options = std::any(7)}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "registry-test-layer: transport settings of the wrong type");
}

TEST(V2rayLayers, TlsGoesBeneathATransportThatRunsNoTlsOfItsOwn) {
  registerTestLayers();
  transport::tls::TLSConfig tls;
  tls.Host = "localhost";
  // The server end closes at once: a TLS handshake over it fails, nothing else does.
  auto run = [&](const std::string& network) {
    auto [client, server] = common::base::testing::tcpPair(DefaultRuntime().io());
    (void)server->Close();
    return RunSync(DefaultRuntime().executor(), StreamV2rayLayers(Context::Background(), std::move(client),
                                                                  {.Network = network, .TLS = tls,
                                                                   .Options = std::string("t")}));
  };
  auto beneath = run("registry-test-layer");
  EXPECT_FALSE(beneath) << "the TLS handshake should have run and failed";
  auto own = run("registry-test-own");
  ASSERT_TRUE(own) << own.error().message();
  ASSERT_NE(dynamic_cast<Tagged*>(own->get()), nullptr);
}

// The layers each adapter asks for: network, TLS beneath, and the transport's settings record.
enum class Want { None, Ws, H2, Http };

struct LayerCase {
  std::string kind;   // vmess, vless or trojan
  std::string extra;  // keys added to a valid map
  bool tls;           // a TLS layer beneath
  Want options;
  std::vector<std::string> alpn = {};  // of the TLS layer, when there is one
};

Result<V2rayLayers> layersOf(const LayerCase& c) {
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  const std::string base = "name: p, server: 127.0.0.1, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                           "alterId: 0, cipher: auto, password: pw";
  auto node = YAML::Load("{" + (c.extra.empty() ? "" : c.extra + ", ") + base + "}");
  auto decodeAnd = [&](auto option, auto make) -> Result<V2rayLayers> {
    if (auto r = decoder.Decode(node, &option); !r) return Fail(r.error());
    auto a = make(option);
    if (!a) return Fail(a.error());
    return (*a)->Layers();
  };
  if (c.kind == "vmess") return decodeAnd(VmessOption{}, &NewVmess);
  if (c.kind == "vless") return decodeAnd(VlessOption{}, &NewVless);
  return decodeAnd(TrojanOption{}, &NewTrojan);
}

TEST(V2rayLayers, EachAdapterAsksForItsNetwork) {
  const std::vector<LayerCase> cases = {
      {"vmess", "", false, Want::None},
      {"vmess", "tls: true, alpn: [x]", true, Want::None, {"x"}},
      {"vmess", "network: ws, tls: true", false, Want::Ws},
      {"vmess", "network: h2, tls: true", true, Want::H2, {"h2"}},
      {"vmess", "network: http", false, Want::Http},
      {"vmess", "network: grpc, tls: true", false, Want::None},
      {"vless", "network: ws, tls: true", false, Want::Ws},
      {"vless", "network: h2, tls: true", true, Want::H2, {"h2"}},
      {"vless", "network: http, tls: true", true, Want::Http},
      {"vless", "network: grpc, tls: true", false, Want::None},
      {"trojan", "", true, Want::None, {"h2", "http/1.1"}},
      {"trojan", "network: ws", false, Want::Ws},
      // Trojan has no HTTP/2 or HTTP/1 layer: those networks are TLS alone.
      {"trojan", "network: h2", true, Want::None, {"h2", "http/1.1"}},
      {"trojan", "network: http", true, Want::None, {"h2", "http/1.1"}},
      {"trojan", "network: grpc", false, Want::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " {" + c.extra + "}");
    auto l = layersOf(c);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->TLS.has_value(), c.tls);
    if (c.tls && l->TLS) {
      EXPECT_EQ(l->TLS->NextProtos, c.alpn);
    }
    switch (c.options) {
      case Want::None: EXPECT_FALSE(l->Options.has_value()); break;
      case Want::Ws: {
        const auto* ws = std::any_cast<transport::ws::WebsocketConfig>(&l->Options);
        ASSERT_NE(ws, nullptr);
        EXPECT_TRUE(ws->TLS);  // the WebSocket runs its own TLS from its record
        break;
      }
      case Want::H2: EXPECT_NE(std::any_cast<transport::h2::H2Config>(&l->Options), nullptr); break;
      case Want::Http: EXPECT_NE(std::any_cast<transport::httpobfs::HTTPConfig>(&l->Options), nullptr); break;
    }
  }
}

}  // namespace
}  // namespace lunvo::adapter::outbound

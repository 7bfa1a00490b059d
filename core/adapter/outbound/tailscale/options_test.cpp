/*
 * Checks how the options become preference edits and a state folder, first by calling the builders
 * directly and then by parsing whole proxy maps through the factory. The builder tests use a stub
 * node whose look-up gives fixed answers, so no tailnet is needed. The factory test makes real
 * adapters but never dials, so their nodes are not started.
 */
#include "adapter/outbound/tailscale/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "adapter/outbound/tailscale/tailscale.h"
#include "adapter/parser.h"

namespace lunvo::adapter::outbound::tailscale {
namespace {

// A node that only answers exit-node look-ups: "exit" and 100.64.0.3 name the exit node.
class LookupNode final : public Node {
public:
  // BuildExitNodePrefs calls only ResolveExitNode; the other overrides are there to make the class
  // concrete.
  Task<Result<void>> Start() override { co_return Result<void>{}; }
  Result<void> Close() override { return {}; }
  Task<Result<void>> EditPrefs(Context, MaskedPrefs) override { co_return Result<void>{}; }
  Task<Result<NotificationWatchPtr>> WatchNotifications(Context, bool) override { co_return Fail("no watch"); }
  Task<Result<Status>> GetStatus(Context) override { co_return Status{}; }
  Result<ExitNodeChoice> ResolveExitNode(const std::string& text, const Status&) const override {
    // Each successful answer sets just one of ID and IP, as ExitNodeChoice requires, so the test
    // can tell which of them was passed on.
    if (text == "exit") return ExitNodeChoice{"n3", {}};
    if (text == "100.64.0.3") return ExitNodeChoice{"", *IpAddr::Parse(text)};
    // The text is echoed in the error, which lets the cases check that the option reached the
    // look-up unchanged, "auto:" included.
    return Failf("invalid value \"{}\" for exit node", text);
  }
  Task<Result<bool>> Routes(Context, std::string, AddrPort) override { co_return false; }
  Task<Result<std::vector<uint8_t>>> QueryDNS(Context, std::string, std::string) override { co_return Fail("no dns"); }
  std::pair<IpAddr, IpAddr> TailscaleIPs() const override { return {}; }
  Task<Result<NetConnPtr>> Dial(Context, std::string, std::string) override { co_return Fail("no dial"); }
  Task<Result<NetPacketConnPtr>> ListenPacket(std::string, std::string) override { co_return Fail("no listen"); }
};

// Each case runs both stages on the same options: the edit at start, then, if the exit node needs
// the status, the edit once running. A setting must turn up in the right stage and stay out of the
// other.
TEST(TailscaleOptions, PreferencesAtStartAndWhenRunning) {
  struct Case {
    std::string name;
    std::optional<bool> acceptRoutes;
    std::string exitNode;
    std::optional<bool> lan;
    bool needsStatus;
    // At start: nullopt means no edit at all.
    std::optional<MaskedPrefs> atStart;
    // Once running (only when needsStatus): the exit node's id or IP, or the look-up error.
    std::string exitID, exitIP, exitErr;
  };
  // Leaves ExitNode unset, because the start edit must not carry a fixed exit node.
  auto prefs = [](std::optional<bool> routes, std::optional<std::string> autoExpr, std::optional<bool> lan) {
    MaskedPrefs p;
    p.RouteAll = routes;
    p.AutoExitNode = std::move(autoExpr);
    p.ExitNodeAllowLANAccess = lan;
    return p;
  };
  const Case cases[] = {
      {"nothing set", {}, "", {}, false, std::nullopt, "", "", ""},
      {"accept-routes false is still an edit", false, "", {}, false, prefs(false, {}, {}), "", "", ""},
      {"accept-routes true", true, "", {}, false, prefs(true, {}, {}), "", "", ""},
      {"lan access alone", {}, "", true, false, prefs({}, {}, true), "", "", ""},
      {"auto exit node with lan access at start", {}, "auto:any", false, false, prefs({}, "any", false), "", "", ""},
      {"auto expression kept whole", true, "auto:tag:exit", {}, false, prefs(true, "tag:exit", {}), "", "", ""},
      {"bare auto: waits for the status", {}, "auto:", true, true, std::nullopt, "", "", "invalid value \"auto:\" for exit node"},
      {"exit node by address", {}, "100.64.0.3", true, true, std::nullopt, "", "100.64.0.3", ""},
      {"exit node by name, routes at start", true, "exit", {}, true, prefs(true, {}, {}), "n3", "", ""},
      {"unknown exit node", {}, "nope", {}, true, std::nullopt, "", "", "invalid value \"nope\" for exit node"},
  };
  LookupNode node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TailscaleOption o;
    o.AcceptRoutes = c.acceptRoutes;
    o.ExitNode = c.exitNode;
    o.ExitNodeAllowLANAccess = c.lan;
    EXPECT_EQ(ExitNodeNeedsStatus(o), c.needsStatus);
    auto got = BuildMaskedPrefs(o);
    // An assertion, not an expectation: the block below reads c.atStart and may do so only when
    // both sides agree that an edit exists.
    ASSERT_EQ(got.has_value(), c.atStart.has_value());
    if (got) {
      EXPECT_EQ(got->RouteAll, c.atStart->RouteAll);
      EXPECT_EQ(got->AutoExitNode, c.atStart->AutoExitNode);
      EXPECT_EQ(got->ExitNodeAllowLANAccess, c.atStart->ExitNodeAllowLANAccess);
      EXPECT_FALSE(got->ExitNode);
    }
    if (!c.needsStatus) continue;
    // An empty status is enough, since LookupNode ignores it.
    auto later = BuildExitNodePrefs(o, node, Status{});
    if (!c.exitErr.empty()) {
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().message(), c.exitErr);
      continue;
    }
    ASSERT_TRUE(later) << later.error().message();
    ASSERT_TRUE(later->ExitNode);
    EXPECT_EQ(later->ExitNode->ID, c.exitID);
    // An unset IP is compared as an empty string, so a case that expects an ID also proves that no
    // address was filled in.
    EXPECT_EQ(later->ExitNode->IP.IsValid() ? later->ExitNode->IP.String() : "", c.exitIP);
    EXPECT_EQ(later->ExitNodeAllowLANAccess, c.lan);
    // Routes and the automatic expression were sent at start and must not be repeated here, even
    // in the case that sets accept-routes.
    EXPECT_FALSE(later->RouteAll);
    EXPECT_FALSE(later->AutoExitNode);
  }
}

TEST(TailscaleOptions, StateFolderUnderTheDataDirectory) {
  // The data directory is /srv/data, and /opt/safe is one more allowed root. Relative folders are
  // resolved against the first: "nodes/a" becomes /srv/data/nodes/a, while "../outside" climbs to
  // /srv/outside and is refused.
  constant::path p("/srv/data", false, {"/opt/safe"});
  struct Case {
    std::string stateDir, want, err;
  } cases[] = {
      {"", "/srv/data/tailscale", ""},
      {"nodes/a", "/srv/data/nodes/a", ""},
      {"/srv/data/x", "/srv/data/x", ""},
      {"/opt/safe/ts", "/opt/safe/ts", ""},
      {"../outside", "", "path is not subpath of home directory or SAFE_PATHS: /srv/outside \n allowed paths: [/srv/data /opt/safe]"},
      {"/etc/ts", "", "path is not subpath of home directory or SAFE_PATHS: /etc/ts \n allowed paths: [/srv/data /opt/safe]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stateDir);
    TailscaleOption o;
    o.StateDir = c.stateDir;
    auto got = ResolveStateDir(o, p);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      // Is checks the kind of error that callers can test for; the next line checks the full text
      // with the resolved path and the allowed roots.
      EXPECT_TRUE(got.error().Is(constant::ErrNotSafePath()));
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TailscaleOptions, LogUploadIsSwitchedOffAtProcessStart) {
  // Nothing here sets the variable: a static initialiser in tailscale.cpp has done so before
  // main's tests run.
  const char* v = std::getenv(kNoLogUploadVariable);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "true");
}

// The proxy map as the factory decodes it, and the adapter's fixed face.
TEST(TailscaleOptions, ProxyMapThroughTheFactory) {
  // The factory must know the "tailscale" kind before ParseProxy is called below.
  RegisterTailscale();
  struct Case {
    std::string map;
    std::string addr;
    bool udp;
    std::string err;
  } cases[] = {
      {"{type: tailscale, name: ts}", "tailscale", false, ""},
      {"{type: tailscale, name: ts, control-url: 'https://hs.example', udp: true, dialer-proxy: up, tfo: true}",
       "https://hs.example", true, ""},
      {"{type: tailscale, name: ts, state-dir: /etc/ts}", "", false,
       "path is not subpath of home directory or SAFE_PATHS: /etc/ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map);
    // When the process-wide path settings allow any folder, the refusal cannot occur, so the case
    // is skipped.
    if (!c.err.empty() && constant::Path().AllowUnsafePath()) continue;
    auto p = ParseProxy(YAML::Load(c.map));
    if (!c.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().Is(constant::ErrNotSafePath()));
      // Only the start of the message is compared, because the list of allowed paths after it
      // depends on the directories of the running process.
      EXPECT_TRUE(p.error().message().starts_with(c.err)) << p.error().message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->Name(), "ts");
    // Without a control-url the address falls back to the plain word "tailscale".
    EXPECT_EQ((*p)->Addr(), c.addr);
    EXPECT_EQ((*p)->Type(), constant::AdapterType::Tailscale);
    EXPECT_EQ((*p)->SupportUDP(), c.udp);
    EXPECT_TRUE((*p)->IsL3Protocol(constant::Metadata{}));
    auto info = (*p)->ProxyInfo();
    // The second map asks for tfo, yet the adapter must report it as off.
    EXPECT_FALSE(info.TFO);
    EXPECT_FALSE(info.XUDP);
    // c.udp also serves as the mark of the second map, the one that sets dialer-proxy.
    EXPECT_EQ(info.DialerProxy, c.udp ? "up" : "");
    (void)(*p)->Close();
  }
  // accept-routes and the LAN flag keep "absent" apart from false.
  TailscaleOption o;
  // Decodes straight into the option record, since the adapter from ParseProxy does not show
  // whether a flag was absent or false.
  common::structure::Decoder dec(common::structure::DecoderOption{"proxy", true, nullptr});
  ASSERT_TRUE(dec.Decode(YAML::Load("{name: a, accept-routes: false, exit-node: 'auto:any'}"), &o));
  EXPECT_EQ(o.AcceptRoutes, std::optional<bool>(false));
  EXPECT_FALSE(o.ExitNodeAllowLANAccess);
  EXPECT_EQ(o.ExitNode, "auto:any");
}

}  // namespace
}  // namespace lunvo::adapter::outbound::tailscale

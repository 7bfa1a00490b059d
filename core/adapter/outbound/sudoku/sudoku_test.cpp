/*
 * Checks how YAML proxy settings become a Sudoku adapter and what that adapter hands to a dial,
 * without opening a connection. YAML text passes through the decoder into a SudokuOption and then
 * NewSudoku; the table-driven suite compares the resulting BaseConfig with expected values, or the
 * failure with an exact message. Further tests take a built adapter through BuildConfig, which
 * adds the target from the metadata and applies checks that construction does not. The two setting
 * classifiers are tested on their own.
 */
#include "adapter/outbound/sudoku/sudoku.h"

#include <gtest/gtest.h>

#include "common/structure/structure.h"
#include "constant/metadata.h"

namespace lunvo::adapter::outbound {
namespace {

// Decoding and construction failures come back through the same Result, so a case that expects an
// error must match its text to show which check refused the input.
Result<std::shared_ptr<Sudoku>> build(const std::string& yaml) {
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  SudokuOption o;
  if (auto r = decoder.Decode(YAML::Load(yaml), &o); !r) return Fail(r.error());
  return NewSudoku(o);
}

// The initial values are what a config with just name, server, port and key must produce. Changing
// a default in the adapter means changing it here too, since most cases state only their
// differences.
struct Want {
  int64_t padMin = 10, padMax = 30;
  bool pure = true, disableMask = false;
  std::string mode = "legacy", pathRoot, multiplex = "off", host;
  bool tls = false;
  std::string aead = "chacha20-poly1305";
  size_t tables = 1;
};
struct BuildCase {
  std::string name;
  std::string yaml;
  std::string error;  // non-empty: construction fails with exactly this text
  Want want;
};

// Starts from the defaults and lets f override single fields, so a case names only what its YAML
// changes.
Want w(std::function<void(Want&)> f) {
  Want x;
  f(x);
  return x;
}

class SudokuBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(SudokuBuild, Table) {
  const auto& c = GetParam();
  auto s = build(c.yaml);
  if (!c.error.empty()) {
    // The fatal assertion ends the test before error() is read from a Result that holds a value.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(s) << s.error().message();
  const auto& b = (*s)->BaseConfig();
  EXPECT_EQ(b.PaddingMin, c.want.padMin);
  EXPECT_EQ(b.PaddingMax, c.want.padMax);
  EXPECT_EQ(b.EnablePureDownlink, c.want.pure);
  EXPECT_EQ(b.DisableHTTPMask, c.want.disableMask);
  EXPECT_EQ(b.HTTPMaskMode, c.want.mode);
  EXPECT_EQ(b.HTTPMaskPathRoot, c.want.pathRoot);
  EXPECT_EQ(b.HTTPMaskMultiplex, c.want.multiplex);
  EXPECT_EQ(b.HTTPMaskHost, c.want.host);
  EXPECT_EQ(b.HTTPMaskTLSEnabled, c.want.tls);
  EXPECT_EQ(b.AEADMethod, c.want.aead);
  EXPECT_EQ(b.HandshakeTimeoutSeconds, 5);
  // An empty Tables list counts as one table, so the default of 1 fits configs without
  // custom-tables, while two patterns must give a list of two.
  EXPECT_EQ(b.Tables.empty() ? size_t{1} : b.Tables.size(), c.want.tables);
  EXPECT_TRUE((*s)->SupportUDP());
  EXPECT_TRUE((*s)->SupportUOT());
  EXPECT_EQ((*s)->Type(), constant::AdapterType::Sudoku);
}

const std::string kBase = "name: s, server: h.example, port: 443";
// Closes the flow mapping around kBase: y("key: k") gives "{name: s, server: h.example, port: 443,
// key: k}".
std::string y(const std::string& extra) { return "{" + kBase + ", " + extra + "}"; }

// A lone padding bound drags the other default along: max 4 pulls min from 10 to 4, and min 50
// lifts max from 30 to 50. Two written bounds stay as they are, even 40 and 20. When the httpmask
// block is present, the flat mask switch, TLS and multiplex no longer count, but a block without a
// mode keeps the flat one. The flat multiplex text is stored untrimmed (" on"), whereas the
// block's is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Sudoku, SudokuBuild,
    ::testing::Values(
        BuildCase{"defaults", y("key: k"), "", {}},
        BuildCase{"no_server", "{name: s, server: '', port: 1, key: k}", "server is required", {}},
        BuildCase{"port_zero", "{name: s, server: h, port: 0, key: k}", "invalid port: 0", {}},
        BuildCase{"port_high", "{name: s, server: h, port: 65536, key: k}", "invalid port: 65536", {}},
        BuildCase{"no_key", y("key: ''"), "key is required", {}},
        // A key of blanks would seed every such client with the same, public, empty text.
        BuildCase{"blank_key", y("key: '   '"), "key is required", {}},
        BuildCase{"bad_table_type", y("key: k, table-type: sideways"),
                  "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii", {}},
        BuildCase{"only_small_max", y("key: k, padding-max: 4"), "", w([](Want& x) { x.padMin = 4; x.padMax = 4; })},
        BuildCase{"only_big_min", y("key: k, padding-min: 50"), "", w([](Want& x) { x.padMin = 50; x.padMax = 50; })},
        BuildCase{"explicit_zero_min", y("key: k, padding-min: 0"), "", w([](Want& x) { x.padMin = 0; })},
        BuildCase{"both_as_written", y("key: k, padding-min: 40, padding-max: 20"), "",
                  w([](Want& x) { x.padMin = 40; x.padMax = 20; })},
        BuildCase{"pure_off_mask_off", y("key: k, enable-pure-downlink: false, http-mask: false"), "",
                  w([](Want& x) { x.pure = false; x.disableMask = true; })},
        BuildCase{"flat_mask", y("key: k, http-mask-mode: ws, http-mask-tls: true, http-mask-host: cdn.example, path-root: ' r ', http-mask-multiplex: ' on'"), "",
                  w([](Want& x) { x.mode = "ws"; x.tls = true; x.host = "cdn.example"; x.pathRoot = "r"; x.multiplex = " on"; })},
        BuildCase{"block_wins", y("key: k, http-mask-mode: ws, http-mask-tls: true, http-mask-multiplex: on, httpmask: {mode: poll, path-root: p}"), "",
                  w([](Want& x) { x.mode = "poll"; x.pathRoot = "p"; })},
        BuildCase{"block_empty_keeps_flat_mode", y("key: k, http-mask-mode: stream, http-mask: false, httpmask: {multiplex: ' auto '}"), "",
                  w([](Want& x) { x.mode = "stream"; x.multiplex = "auto"; })},
        BuildCase{"tables", y("key: k, custom-tables: [xpxvvpvv, vxpvxvvp]"), "", w([](Want& x) { x.tables = 2; })}),
    [](const auto& i) { return i.param.name; });

TEST(SudokuOutbound, BadPatternFailsAsTableBuild) {
  auto s = build(y("key: k, custom-table: zzzz"));
  ASSERT_FALSE(s);
  // Only the prefix is compared, leaving the table builder free to word its own reason; the full
  // message is printed if the check fails.
  EXPECT_TRUE(s.error().message().starts_with("build table(s) failed: ")) << s.error().message();
}

TEST(SudokuOutbound, ConfigPerDial) {
  auto s = *build(y("key: k"));
  struct Case {
    std::string name;
    std::function<void(constant::Metadata&)> fill;
    std::string target, error;
  };
  // An IPv6 destination must be bracketed so its port stays distinguishable. A missing port (left
  // unset) and a missing host and address give the same error.
  const std::vector<Case> cases = {
      {"host", [](auto& m) { m.Host = "a.example"; m.DstPort = 80; }, "a.example:80", ""},
      {"ipv6", [](auto& m) { m.DstIP = *IpAddr::Parse("2001:db8::1"); m.DstPort = 53; }, "[2001:db8::1]:53", ""},
      {"no_port", [](auto& m) { m.Host = "a.example"; }, "", "invalid metadata for sudoku outbound"},
      {"no_destination", [](auto& m) { m.DstPort = 80; }, "", "invalid metadata for sudoku outbound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh metadata for each case keeps a host or port from leaking into the next one.
    constant::Metadata m;
    c.fill(m);
    auto cfg = s->BuildConfig(&m);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->TargetAddress, c.target);
  }
  // Null metadata must yield an error, not a dereference.
  EXPECT_FALSE(s->BuildConfig(nullptr));
  // Settings that only a dial checks.
  auto bad = *build(y("key: k, padding-min: 40, padding-max: 20"));
  constant::Metadata m;
  m.Host = "a.example";
  m.DstPort = 80;
  // Minimum 40 above maximum 20 passed construction, so the refusal has to come from here, even
  // though the target is valid.
  EXPECT_FALSE(bad->BuildConfig(&m));
}

TEST(SudokuOutbound, SettingClassifiers) {
  // Case and surrounding blanks are ignored, and an unknown word such as "yes" falls back to "off"
  // instead of failing.
  const std::vector<std::pair<std::string, std::string>> mux = {{"on", "on"}, {" AUTO ", "auto"}, {"", "off"}, {"yes", "off"}};
  for (const auto& [in, out] : mux) EXPECT_EQ(NormalizeHTTPMaskMultiplex(in), out) << in;
  for (std::string m : {"stream", "poll", " Auto", "WS"}) EXPECT_TRUE(HTTPTunnelModeEnabled(m)) << m;
  for (std::string m : {"legacy", "", "tcp"}) EXPECT_FALSE(HTTPTunnelModeEnabled(m)) << m;
}

}  // namespace
}  // namespace lunvo::adapter::outbound

#include "adapter/proxy_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"

namespace lunvo::adapter {
namespace {

using OJson = nlohmann::ordered_json;

std::string dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

std::string write(auto&& f, JsonTextOptions o = {}) {
  std::string out;
  JsonText w(out, o);
  f(w);
  return out;
}

// What the controller makes of a dump: '<', '>' and '&' as escapes.
std::string htmlSafe(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// The inside of the JSON string that holds text, as nlohmann writes it.
std::string quoted(const std::string& text) {
  std::string s = dump(OJson(text));
  return s.substr(1, s.size() - 2);
}

std::vector<std::string> trickyStrings() {
  std::vector<std::string> out{"",
                               "node-00001",
                               "a \"q\" \\ b",
                               "<tag a='1'>&amp;",
                               "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80",     // é, U+2028, an emoji
                               "\xc0\xaf",                                 // overlong '/'
                               "\xe0\x80\xaf",                             // overlong, three bytes
                               "\xed\xa0\x80",                             // a surrogate
                               "\xf4\x90\x80\x80",                         // past U+10FFFF
                               "\xe2\x82",                                 // cut short
                               "a\xff" "b\xfe",                            // never valid
                               "\xf0\x9f\x98",                             // cut four-byte form
                               "ok\xc3\xa9\x80x",                          // stray continuation byte
                               std::string("nul\0in", 6)};
  for (int c = 0; c < 256; ++c) out.push_back(std::string(1, char(c)) + "x");
  return out;
}

// Every string comes out as nlohmann's dump writes it: plain, escaped once more for a JSON
// string, and with the controller's HTML escapes.
TEST(JsonTextTest, StringsAsNlohmannWritesThem) {
  for (const auto& s : trickyStrings()) {
    const std::string want = dump(OJson(s));
    EXPECT_EQ(write([&](JsonText& w) { w.String(s); }), want) << OJson(s).dump(-1, ' ', true, OJson::error_handler_t::replace);
    EXPECT_EQ(write([&](JsonText& w) { w.String(s); }, {.Quoted = true}), quoted(want)) << want;
    EXPECT_EQ(write([&](JsonText& w) { w.String(s); }, {.HTMLSafe = true}), htmlSafe(want)) << want;
  }
}

// Values keep their key order, or take the byte order nlohmann::json keeps, at every level;
// numbers of every kind keep nlohmann's text.
TEST(JsonTextTest, ValuesInHeldAndSortedKeyOrder) {
  const OJson v = OJson::parse(R"({"z":1,"B":[{"y":null,"x":-7}],"a":{"\u00e9":2.5,"Z":18446744073709551615,"b":true},
                                   "m":"<\"s\">","e":[],"o":{},"f":1e300,"g":-0.0,"h":0.1})");
  EXPECT_EQ(write([&](JsonText& w) { w.Value(v, false); }), dump(v));
  const nlohmann::json sorted = nlohmann::json::parse(v.dump());
  EXPECT_EQ(write([&](JsonText& w) { w.Value(v, true); }), sorted.dump(-1, ' ', false));
  EXPECT_EQ(write([&](JsonText& w) { w.Value(v, true); }, {.Quoted = true}), quoted(sorted.dump()));
  EXPECT_EQ(write([&](JsonText& w) { w.Value(v, false); }, {.HTMLSafe = true}), htmlSafe(dump(v)));
}

// The tree the proxy model used to build: the adapter's keys and the proxy's merged through
// nlohmann::json, so every object's keys are in byte order.
std::string treeJSON(const Proxy& p) {
  nlohmann::json m = nlohmann::json::object();
  if (auto own = p.Adapter()->MarshalJSON(); own && own->is_object()) {
    for (auto& [k, v] : own->items()) m[k] = nlohmann::json::parse(v.dump());
  }
  auto historyJSON = [](const std::vector<constant::DelayHistory>& hs) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& h : hs) list.push_back({{"time", constant::FormatRFC3339NanoLocal(h.Time)}, {"delay", h.Delay}});
    return list;
  };
  m["history"] = historyJSON(p.DelayHistory());
  nlohmann::json extra = nlohmann::json::object();
  for (const auto& [url, st] : p.ExtraDelayHistories()) {
    extra[url] = nlohmann::json{{"alive", st.Alive}, {"history", historyJSON(st.History)}};
  }
  m["extra"] = std::move(extra);
  m["alive"] = p.Alive();
  m["name"] = p.Name();
  m["udp"] = p.SupportUDP();
  m["uot"] = p.SupportUOT();
  auto info = p.ProxyInfo();
  m["xudp"] = info.XUDP;
  m["tfo"] = info.TFO;
  m["mptcp"] = info.MPTCP;
  m["smux"] = info.SMUX;
  m["interface"] = info.Interface;
  m["routing-mark"] = info.RoutingMark;
  m["provider-name"] = info.ProviderName;
  m["dialer-proxy"] = info.DialerProxy;
  return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An adapter whose own JSON has keys before, between and after the proxy's, one the proxy
// sets over it ("name"), a nested object and numbers of every kind.
class OddAdapter final : public outbound::ProxyAdapter {
public:
  explicit OddAdapter(outbound::ProxyAdapterPtr inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return "odd \"one\" <&>"; }
  std::string Addr() const override { return inner_->Addr(); }
  constant::AdapterType Type() const override { return inner_->Type(); }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return true; }
  bool IsL3Protocol(const constant::Metadata& m) const override { return inner_->IsL3Protocol(m); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return inner_->Unwrap(m, touch); }
  constant::ProxyInfo ProxyInfo() const override {
    return {true, false, true, false, "wg\t0", -3, "prov\xc3\xa9", "chain \\ 1"};
  }
  Result<nlohmann::ordered_json> MarshalJSON() const override {
    return nlohmann::ordered_json::parse(
        R"({"zz":[3,"x",{"b":1,"a":2}],"type":"Odd","name":"shadowed","all":["b","a"],"Big":18446744073709551615,
            "ratio":0.25,"icon":"http://i/<x>","expectedStatus":"200-204"})");
  }
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr m) override { return inner_->ResolveUDP(ctx, m); }
  std::vector<outbound::dialer::Option> DialOptions() const override { return inner_->DialOptions(); }
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr m) override {
    return inner_->DialContext(ctx, m);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr m) override {
    return inner_->ListenPacketContext(ctx, m);
  }
  Result<void> Close() override { return inner_->Close(); }

private:
  outbound::ProxyAdapterPtr inner_;
};

// The proxy's JSON written straight to text is the tree's, byte for byte, with and without delay
// histories (overall and per URL, failures at clock times with fractions), and so is the
// parsed MarshalJSON.
TEST(ProxyJSONTest, SameBytesAsTheTree) {
  auto clock = std::make_shared<FakeClock>(WallTime(std::chrono::nanoseconds(1'700'000'000'120'000'000)));
  ScopedClock scoped(clock);
  outbound::DirectOption o;
  o.Name = "d \"1\"";
  o.Interface = "eth0";
  o.RoutingMark = 9;
  o.ProviderName = "prov";
  std::vector<std::shared_ptr<Proxy>> proxies{NewProxy(outbound::NewDirectWithOption(o)),
                                              NewProxy(std::make_shared<OddAdapter>(outbound::NewDirect()))};
  auto check = [&](const char* when) {
    for (const auto& p : proxies) {
      const std::string want = treeJSON(*p);
      EXPECT_EQ(write([&](JsonText& w) { WriteProxyJSON(*p, w); }), want) << when;
      EXPECT_EQ(write([&](JsonText& w) { WriteProxyJSON(*p, w); }, {.Quoted = true}), quoted(want)) << when;
      EXPECT_EQ(write([&](JsonText& w) { WriteProxyJSON(*p, w); }, {.HTMLSafe = true}), htmlSafe(want)) << when;
      auto j = p->MarshalJSON();
      ASSERT_TRUE(j);
      EXPECT_EQ(dump(*j), want) << when;
    }
  };
  check("fresh");
  for (const char* url : {"gopher://b/\xc3\xa9", "gopher://a/\"q\"<", "gopher://b/\xc3\xa9"}) {
    for (const auto& p : proxies) (void)RunSync(DefaultRuntime().executor(), p->URLTest(Context::Background(), url, {}));
    clock->Advance(std::chrono::milliseconds(1001));
  }
  ASSERT_EQ(proxies[0]->ExtraDelayHistories().size(), 2u);
  check("after tests");
}

}  // namespace
}  // namespace lunvo::adapter

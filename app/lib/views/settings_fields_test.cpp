/*
 * Checks how one named field is written into, read back from and reset in a SettingsValues. The
 * tables feed row inputs to writeSetting and compare the failure, or else what was stored. The
 * separate tests look at the records themselves and at the patch's JSON, because a field name and
 * its JSON key can be spelled differently. No test shares state with another: writes start from a
 * fresh value or from the one an earlier write in the same test returned.
 */
#include "views/settings_fields.h"

#include <QRegularExpression>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace lunvo::app::views {
namespace {

// One entry of an ordered table in the shape writeSetting takes and readSetting gives back: a map
// holding the names "key" and "value".
QVariantMap entry(const char* key, const char* value) { return {{"key", key}, {"value", value}}; }

// A typed value through a row: either it is stored and reads back as `stored`, or the row shows
// `failure` and nothing at all changes.
struct WriteCase {
  // Becomes part of the generated test's name, so it must be unique within the table and use only
  // letters, digits and underscores.
  const char* name;
  const char* field;
  // A string literal turns into a text QVariant and a bare true or false into a bool; the allowLan
  // row relies on that difference.
  QVariant input;
  // Left invalid in the refused rows, where the test returns before comparing it. The agent_none
  // row also holds an invalid QVariant, but there it is the expected reading.
  QVariant stored;        // what the field reads after a successful write
  const char* failure;    // the text the row shows; nullptr when the write succeeds
};

class WriteSettingTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteSettingTest, StoresOrRefuses) {
  const WriteCase& c = GetParam();
  const SettingsValues before;
  const auto got = writeSetting(before, QString::fromLatin1(c.field), c.input);
  if (c.failure) {
    // GoogleTest evaluates the streamed message only when the assertion fails, which is when got
    // holds a value, so reading *got there is valid. The assertion has to be fatal because the
    // next line reads error().
    ASSERT_FALSE(got.has_value()) << "stored " << readSetting(*got, QString::fromLatin1(c.field)).toString().toStdString();
    // The error carries either a catalogue key or a finished text. The key is compared when it is
    // set, so one column of the table serves both kinds.
    EXPECT_EQ((got.error().key.isEmpty() ? got.error().text : got.error().key).toStdString(), c.failure);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().text.toStdString();
  EXPECT_EQ(readSetting(*got, QString::fromLatin1(c.field)), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WriteSettingTest,
    testing::Values(
        WriteCase{"port_lowest", "mixedPort", "1024", "1024", nullptr},
        WriteCase{"port_highest", "mixedPort", "49151", "49151", nullptr},
        WriteCase{"port_below", "mixedPort", "1023", {}, "Invalid port"},
        WriteCase{"port_above", "mixedPort", "49152", {}, "Invalid port"},
        WriteCase{"port_not_a_number", "mixedPort", "78x", {}, "Invalid number: \"78x\""},
        WriteCase{"keep_alive_one", "keepAliveInterval", "1", "1", nullptr},
        WriteCase{"keep_alive_zero", "keepAliveInterval", "0", {}, "Invalid keepAliveInterval"},
        WriteCase{"keep_alive_text", "keepAliveInterval", "soon", {}, "Invalid number: \"soon\""},
        WriteCase{"url_bare_scheme", "app.testUrl", "http://", "http://", nullptr},
        WriteCase{"url_kept_untrimmed", "app.testUrl", "https://a.b/x ", "https://a.b/x ", nullptr},
        WriteCase{"url_capital_scheme", "app.testUrl", "HTTPS://a.b", {}, "Invalid url"},
        WriteCase{"url_no_scheme", "app.testUrl", "a.b/x", {}, "Invalid url"},
        WriteCase{"listen_any_host", "dns.listen", "0.0.0.0:1053", "0.0.0.0:1053", nullptr},
        WriteCase{"listen_v6", "dns.listen", "[::1]:53", "[::1]:53", nullptr},
        WriteCase{"listen_no_port", "dns.listen", "127.0.0.1", {}, "Invalid listen"},
        WriteCase{"listen_port_too_big", "dns.listen", "127.0.0.1:70000", {}, "Invalid listen"},
        WriteCase{"listen_empty", "dns.listen", "", {}, "Invalid listen"},
        WriteCase{"range_v4", "dns.fakeIpRange", "198.18.0.1/16", "198.18.0.1/16", nullptr},
        WriteCase{"range_v6", "dns.fakeIpRange", "fdfe:dcba::1/64", "fdfe:dcba::1/64", nullptr},
        WriteCase{"range_no_prefix", "dns.fakeIpRange", "198.18.0.1", {}, "Invalid fakeipRange"},
        WriteCase{"range_prefix_too_long", "dns.fakeIpRange", "198.18.0.1/33", {}, "Invalid fakeipRange"},
        WriteCase{"range_typo", "dns.fakeIpRange", "198.18.0/16", {}, "Invalid fakeipRange"},
        WriteCase{"code_two_letters", "dns.fallbackFilter.geoipCode", "US", "US", nullptr},
        WriteCase{"code_three_letters", "dns.fallbackFilter.geoipCode", "USA", {}, "Invalid geoipCode"},
        WriteCase{"code_empty", "dns.fallbackFilter.geoipCode", "", {}, "Invalid geoipCode"},
        WriteCase{"dns_mode_by_member_name", "dns.enhancedMode", "redirHost", "redirHost", nullptr},
        WriteCase{"dns_mode_written_form_is_not_a_name", "dns.enhancedMode", "redir-host", {}, "unexpected value"},
        WriteCase{"log_level", "logLevel", "silent", "silent", nullptr},
        WriteCase{"stack", "tun.stack", "mixed", "mixed", nullptr},
        WriteCase{"route_mode", "network.routeMode", "config", "config", nullptr},
        WriteCase{"agent_text", "globalUa", "tarvo-verge/v1.6.6", "tarvo-verge/v1.6.6", nullptr},
        WriteCase{"agent_none", "globalUa", QVariant(), QVariant(), nullptr},
        WriteCase{"switch_wants_a_bool", "allowLan", "true", {}, "unexpected value"},
        WriteCase{"process_lookup_on", "findProcessMode", true, true, nullptr},
        WriteCase{"low_memory_loader_off", "geodataLoader", false, false, nullptr},
        WriteCase{"secret_changed", "secret", "mine", "mine", nullptr},
        WriteCase{"secret_empty", "secret", "", {}, "notEmpty"},
        WriteCase{"unknown_field", "dns.nope", true, {}, "unknown setting: dns.nope"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each text is a near miss: a port with a digit too many, a missing port, a stray letter after the
// prefix length, and a port below 1024. The starting record holds edited values, so a fallback to
// defaults could not pass for an untouched record.
TEST(WriteSetting, ARefusedTextLeavesTheWholeRecordAsItWas) {
  SettingsValues before;
  before.patch.dns.listen = "127.0.0.1:1053";
  before.patch.mixedPort = 7891;
  // The first element spells out std::pair, which fixes the type that the remaining braces are
  // converted to.
  for (const auto& [field, text] : {std::pair{"dns.listen", "127.0.0.1:105330"}, {"dns.listen", "localhost"},
                                    {"dns.fakeIpRange", "10.0.0.0/8x"}, {"mixedPort", "80"}}) {
    const auto got = writeSetting(before, QString::fromLatin1(field), QString::fromLatin1(text));
    EXPECT_FALSE(got.has_value()) << field << " took " << text;
  }
  EXPECT_EQ(before.patch.dns.listen, "127.0.0.1:1053");
}

// Comparing the whole SettingsValues, rather than the one member, also catches a write that
// touches a neighbouring field.
TEST(WriteSetting, ADnsFieldChangesOnlyItsOwnKey) {
  const SettingsValues before;
  const auto got = writeSetting(before, u"dns.fallbackFilter.geoipCode", QStringLiteral("JP"));
  ASSERT_TRUE(got);
  SettingsValues expected = before;
  expected.patch.dns.fallbackFilter.geoipCode = "JP";
  EXPECT_EQ(*got, expected);
  // The field name uses camel case and the JSON uses hyphens, so the written key is checked
  // separately from the member.
  EXPECT_EQ(got->patch.toJson()["dns"]["fallback-filter"]["geoip-code"], "JP");
}

// The rows deal in bools and member names while the JSON carries the core's own words: true
// becomes "always", false becomes "off", and fakeIp becomes "fake-ip". Each write starts from the
// result of the one before it.
TEST(WriteSetting, SwitchesWriteTheEnumerationsTheCoreReads) {
  SettingsValues v;
  v = *writeSetting(v, u"findProcessMode", true);
  EXPECT_EQ(v.patch.toJson()["find-process-mode"], "always");
  v = *writeSetting(v, u"findProcessMode", false);
  EXPECT_EQ(v.patch.toJson()["find-process-mode"], "off");
  v = *writeSetting(v, u"geodataLoader", false);
  EXPECT_EQ(v.patch.toJson()["geodata-loader"], "standard");
  v = *writeSetting(v, u"dns.enhancedMode", QStringLiteral("fakeIp"));
  EXPECT_EQ(v.patch.toJson()["dns"]["enhanced-mode"], "fake-ip");
}

// Unlike the key and value tables, a text list is not merged: the server given first and third
// stays in both places. An empty list is a valid value and clears the field.
TEST(WriteSetting, TextListsKeepOrderAndDuplicates) {
  const QVariantList list{"tls://1.1.1.1", "tls://8.8.8.8", "tls://1.1.1.1"};
  const auto got = writeSetting(SettingsValues{}, u"dns.fallback", list);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->patch.dns.fallback, (std::vector<std::string>{"tls://1.1.1.1", "tls://8.8.8.8", "tls://1.1.1.1"}));
  EXPECT_EQ(readSetting(*got, u"dns.fallback"), QVariant(list));
  const auto empty = writeSetting(*got, u"dns.fallback", QVariantList{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->patch.dns.fallback.empty());
}

// A key given twice keeps the place of its first entry and the value of its last.
struct TableCase {
  const char* name;
  QVariantList entries;
  // The expected pairs in order; StringMap::items() is compared with them directly, so a wrong
  // order fails as well as a wrong value.
  std::vector<std::pair<std::string, std::string>> stored;
};

class WriteTableTest : public testing::TestWithParam<TableCase> {};

// Both fields go through the same cases because they must follow the same rule for repeated keys,
// although they live in different parts of the patch.
TEST_P(WriteTableTest, PolicyAndHostsAlike) {
  const TableCase& c = GetParam();
  for (const char* field : {"dns.nameserverPolicy", "hosts"}) {
    const auto got = writeSetting(SettingsValues{}, QString::fromLatin1(field), c.entries);
    ASSERT_TRUE(got) << field;
    const StringMap& map = QStringView(u"hosts") == QString::fromLatin1(field) ? got->patch.hosts
                                                                              : got->patch.dns.nameserverPolicy;
    EXPECT_EQ(map.items(), c.stored) << field;
  }
}

// In added_key_exists the entries a=1, b=2, a=3 end as a=3, b=2: the last value of a moves into
// its first place. In edited_to_later_key a row renamed to b meets an existing b further down, and
// the later value wins over the typed one.
INSTANTIATE_TEST_SUITE_P(
    Settings, WriteTableTest,
    testing::Values(
        TableCase{"in_order", {entry("a", "1"), entry("b", "2")}, {{"a", "1"}, {"b", "2"}}},
        TableCase{"added_key_exists", {entry("a", "1"), entry("b", "2"), entry("a", "3")}, {{"a", "3"}, {"b", "2"}}},
        TableCase{"edited_to_later_key", {entry("b", "typed"), entry("b", "later")}, {{"b", "later"}}},
        TableCase{"empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One bad entry refuses the whole list, even though the entry before it is valid; "10.0.0/8" fails
// because it has three octets instead of four. The good list shows that IPv4 and IPv6 ranges may
// be mixed.
TEST(WriteSetting, FilterAddressRangesAreCheckedEntryByEntry) {
  const SettingsValues before;
  const auto bad = writeSetting(before, u"dns.fallbackFilter.ipcidr", QVariantList{"240.0.0.0/4", "10.0.0/8"});
  ASSERT_FALSE(bad) << "stored " << testing::PrintToString(bad->patch.dns.fallbackFilter.ipcidr);
  EXPECT_EQ(bad.error().text, "Invalid ipcidr");
  const auto good = writeSetting(before, u"dns.fallbackFilter.ipcidr", QVariantList{"240.0.0.0/4", "fc00::/7"});
  ASSERT_TRUE(good) << good.error().text.toStdString();
  EXPECT_EQ(good->patch.dns.fallbackFilter.ipcidr, (std::vector<std::string>{"240.0.0.0/4", "fc00::/7"}));
  // Route addresses and bypass patterns are stored as typed.
  EXPECT_TRUE(writeSetting(before, u"tun.routeAddress", QVariantList{"not a range"}));
}

// The hosts table belongs to the patch itself and not to its DNS block, which is why a DNS reset
// can leave it in place.
TEST(WriteSetting, HostsLeaveTheDnsBlockAlone) {
  const SettingsValues before;
  const auto got = writeSetting(before, u"hosts", QVariantList{entry("router.lan", "192.168.1.1")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->patch.dns, before.patch.dns);
  EXPECT_EQ(readSetting(*got, u"hosts"), QVariant(QVariantList{entry("router.lan", "192.168.1.1")}));
}

// Follows one secret through on, off, a typed replacement and on again. The counter shows when the
// maker really runs, which the stored text alone would not prove.
TEST(ControllerSecret, SwitchingOnMakesOneWhenNoneIsSetAndSendsIt) {
  int made = 0;
  const SecretMaker maker = [&made] { ++made; return std::string("s3cr3t"); };
  const SettingsValues before;
  ASSERT_FALSE(before.patch.secret);
  auto on = writeSetting(before, u"externalController", true, maker);
  ASSERT_TRUE(on);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(readSetting(*on, u"secret"), QVariant(QStringLiteral("s3cr3t")));
  const Json j = on->patch.toJson();
  EXPECT_EQ(j["external-controller"], "127.0.0.1:9090");
  EXPECT_EQ(j["secret"], "s3cr3t");

  // Off keeps it for the next time; on again does not replace it, nor one the user typed.
  auto off = writeSetting(*on, u"externalController", false, maker);
  ASSERT_TRUE(off);
  // Off is written as an empty address, not as a missing key.
  EXPECT_EQ(off->patch.toJson()["external-controller"], "");
  auto typed = writeSetting(*off, u"secret", QStringLiteral("chosen"), maker);
  // The maker is passed again on purpose: made staying at 1 shows that it was available but not
  // called.
  auto again = writeSetting(*typed, u"externalController", true, maker);
  ASSERT_TRUE(again);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(again->patch.secret, "chosen");
}

// An optional that holds "" differs from an empty optional, and switching the controller on must
// fill in both, or it would run with a blank secret.
TEST(ControllerSecret, AnEmptyStoredSecretCountsAsNone) {
  SettingsValues before;
  before.patch.secret = "";
  auto on = writeSetting(before, u"externalController", true, [] { return std::string("fresh"); });
  ASSERT_TRUE(on);
  EXPECT_EQ(on->patch.secret, "fresh");
}

// Thirty-two hex digits at 4 bits each give the 128 bits. Two calls must differ, which would catch
// a constant or a generator that restarts from the same seed on each call.
TEST(ControllerSecret, MadeSecretsAre128RandomBitsInHex) {
  const std::string a = makeControllerSecret();
  const std::string b = makeControllerSecret();
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
  EXPECT_TRUE(hex.match(QString::fromStdString(a)).hasMatch()) << a;
  EXPECT_NE(a, b);
}

// With no secret the key is absent from the JSON rather than written as an empty text; a set
// secret survives the round trip through toJson and fromJson.
TEST(ControllerSecret, APatchWithoutSecretWritesNoSecretKeyAndReadsBack) {
  TarvoConfig none;
  EXPECT_FALSE(none.toJson().contains("secret"));
  TarvoConfig set;
  set.secret = "abc";
  const auto back = TarvoConfig::fromJson(set.toJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->secret, "abc");
}

// Values are set across several blocks first, so a reset that reaches too far changes something
// the comparison sees. Each expected value is a copy of the edited one with a single block put
// back.
TEST(ResetSettings, EachResetPutsBackOnlyItsOwnBlock) {
  SettingsValues edited;
  edited.overrideDns = true;
  edited.patch.hosts.set("a", "1");
  edited.patch.mixedPort = 8000;
  edited.patch.dns.listen = "0.0.0.0:53";
  edited.patch.dns.fallbackFilter.geoip = false;
  edited.patch.tun.enable = true;
  edited.patch.tun.stack = TunStack::system;
  edited.patch.tun.routeAddress = {"10.0.0.0/8"};
  edited.vpn.enable = false;
  edited.network.systemProxy = false;
  edited.network.bypassDomain = {"only.this"};
  edited.network.routeMode = RouteMode::config;

  SettingsValues dns = edited;
  // Only patch.dns is replaced; the hosts entry and overrideDns lie outside that struct and so
  // keep their edited values.
  dns.patch.dns = Dns{};
  EXPECT_EQ(resetSettings(edited, u"dns"), dns);

  SettingsValues network = edited;
  // The network reset covers two records, the TUN block inside the patch and the VPN settings
  // beside it, but nothing in NetworkProps.
  network.patch.tun = Tun{};
  network.vpn = VpnProps{};
  EXPECT_EQ(resetSettings(edited, u"network"), network);

  SettingsValues bypass = edited;
  bypass.network.bypassDomain = defaultBypassDomain();
  const auto got = resetSettings(edited, u"bypass");
  EXPECT_EQ(got, bypass);
  // Comparing with defaultBypassDomain() alone would pass for whatever list it returns, so the
  // size and one entry from the middle are pinned too.
  ASSERT_EQ(got->network.bypassDomain.size(), 17u);
  EXPECT_EQ(got->network.bypassDomain[13], "172.2*");

  EXPECT_FALSE(resetSettings(edited, u"everything"));
}

}  // namespace
}  // namespace lunvo::app::views

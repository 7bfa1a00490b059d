/*
 * Runs kitCheck over a table of field kinds and typed texts, and kitFieldFromName over field
 * names. A refusal comes in one of two forms: a finished message in text, or a catalogue name in
 * key for the caller to look up. The table covers fields that answer with text, and a separate
 * test covers notEmpty, which answers with a key.
 */
#include "views/kit_validators.h"

#include <gtest/gtest.h>

#include <string>

namespace lunvo::app::views {
namespace {

struct CheckCase {
  // Used as the test's name, so it must be unique and free of blanks and punctuation.
  std::string name;
  KitField field;
  QString text;
  QString error;  // empty: the text passes
};

class KitCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(KitCheckTest, MatchesTable) {
  const CheckCase& c = GetParam();
  const KitCheck got = kitCheck(c.field, c.text);
  // The verdict follows from the expected message: an empty one means that the text must pass. The
  // typed text is printed on failure.
  EXPECT_EQ(got.ok, c.error.isEmpty()) << c.text.toStdString();
  EXPECT_EQ(got.text, c.error) << c.text.toStdString();
  // No row may fill the key, whether it passes or fails.
  EXPECT_TRUE(got.key.isEmpty());
}

// For a number that can be read but lies outside 1024 to 49151, both ends allowed. Text that is no
// number, "78a" or one too large to hold, gets "Invalid number" with the text quoted instead.
// Blanks around a port are ignored.
const QString kPort = QStringLiteral("Invalid port");
const QString kUrl = QStringLiteral("Invalid url");
// The lowest interval accepted is 1.
const QString kKeepAlive = QStringLiteral("Invalid keepAliveInterval");
// The host may be empty, a name, an IPv4 address of four parts or an IPv6 address in brackets.
// ":::53" is refused because, without brackets, the port cannot be told from the address. Ports 0
// and 65536 are refused.
const QString kListen = QStringLiteral("Invalid listen");
const QString kCidr = QStringLiteral("Invalid fakeipRange");
// Exactly two letters are wanted, in either case.
const QString kGeoip = QStringLiteral("Invalid geoipCode");

// Both sides of a limit have a row where it matters, such as 1023 and 1024; a changed limit needs
// both rows changed.
INSTANTIATE_TEST_SUITE_P(Kit, KitCheckTest, testing::Values(
    CheckCase{"port_lowest", KitField::port, "1024", {}},
    CheckCase{"port_highest", KitField::port, "49151", {}},
    CheckCase{"port_default", KitField::port, "7890", {}},
    CheckCase{"port_below", KitField::port, "1023", kPort},
    CheckCase{"port_above", KitField::port, "49152", kPort},
    CheckCase{"port_negative", KitField::port, "-7890", kPort},
    CheckCase{"port_spaces", KitField::port, " 7890 ", {}},
    CheckCase{"port_not_number", KitField::port, "78a", "Invalid number: \"78a\""},
    CheckCase{"port_empty", KitField::port, "", "Invalid number: \"\""},
    CheckCase{"port_overflow", KitField::port, "99999999999999999999", "Invalid number: \"99999999999999999999\""},
    CheckCase{"keepalive_one", KitField::keepAliveInterval, "1", {}},
    CheckCase{"keepalive_zero", KitField::keepAliveInterval, "0", kKeepAlive},
    CheckCase{"keepalive_text", KitField::keepAliveInterval, "thirty", "Invalid number: \"thirty\""},
    CheckCase{"url_http", KitField::url, "http://www.gstatic.com/generate_204", {}},
    CheckCase{"url_https", KitField::url, "https://x", {}},
    CheckCase{"url_ftp_scheme_only", KitField::url, "ftp://", {}},
    CheckCase{"url_capitals", KitField::url, "HTTPS://x", kUrl},
    CheckCase{"url_no_slashes", KitField::url, "http:x", kUrl},
    CheckCase{"url_leading_space", KitField::url, " http://x", kUrl},
    CheckCase{"url_other_scheme", KitField::url, "socks5://x", kUrl},
    CheckCase{"listen_any", KitField::hostPort, "0.0.0.0:1053", {}},
    CheckCase{"listen_no_host", KitField::hostPort, ":53", {}},
    CheckCase{"listen_ipv6", KitField::hostPort, "[::]:53", {}},
    CheckCase{"listen_name", KitField::hostPort, "localhost:53", {}},
    CheckCase{"listen_no_port", KitField::hostPort, "0.0.0.0", kListen},
    CheckCase{"listen_port_zero", KitField::hostPort, "0.0.0.0:0", kListen},
    CheckCase{"listen_port_big", KitField::hostPort, "0.0.0.0:65536", kListen},
    CheckCase{"listen_bad_ipv4", KitField::hostPort, "0.0.0.256:53", kListen},
    CheckCase{"listen_short_ipv4", KitField::hostPort, "10.0.1:53", kListen},
    CheckCase{"listen_bare_ipv6", KitField::hostPort, ":::53", kListen},
    CheckCase{"listen_typo", KitField::hostPort, "0.0.0.0;53", kListen},
    CheckCase{"cidr_v4", KitField::cidr, "198.18.0.1/16", {}},
    CheckCase{"cidr_v4_all", KitField::cidr, "0.0.0.0/0", {}},
    CheckCase{"cidr_v6", KitField::cidr, "fc00::/18", {}},
    CheckCase{"cidr_v4_prefix_33", KitField::cidr, "10.0.0.0/33", kCidr},
    CheckCase{"cidr_v6_prefix_129", KitField::cidr, "fc00::/129", kCidr},
    CheckCase{"cidr_no_prefix", KitField::cidr, "198.18.0.1", kCidr},
    CheckCase{"cidr_empty_prefix", KitField::cidr, "198.18.0.1/", kCidr},
    CheckCase{"cidr_leading_zero", KitField::cidr, "198.018.0.1/16", kCidr},
    CheckCase{"cidr_mask_form", KitField::cidr, "10.0.0.0/255.0.0.0", kCidr},
    CheckCase{"ipcidr_entry", KitField::ipcidr, "240.0.0.0/4", {}},
    CheckCase{"ipcidr_entry_typo", KitField::ipcidr, "240.0.0/4", "Invalid ipcidr"},
    CheckCase{"cidr_name", KitField::cidr, "example.com/8", kCidr},
    CheckCase{"geoip_cn", KitField::geoipCode, "CN", {}},
    CheckCase{"geoip_lower", KitField::geoipCode, "us", {}},
    CheckCase{"geoip_three", KitField::geoipCode, "CHN", kGeoip},
    CheckCase{"geoip_digits", KitField::geoipCode, "C1", kGeoip},
    CheckCase{"geoip_empty", KitField::geoipCode, "", kGeoip}),
    [](const auto& info) { return info.param.name; });

// The text stays empty here, as the message is to be found in the catalogue under the key.
TEST(KitCheck, EmptyEntryNamesTheCatalogueText) {
  const KitCheck empty = kitCheck(KitField::notEmpty, QString());
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.key, QStringLiteral("notEmpty"));
  EXPECT_TRUE(empty.text.isEmpty());
  // A blank is not empty: list entries are not checked for form.
  EXPECT_TRUE(kitCheck(KitField::notEmpty, QStringLiteral(" ")).ok);
}

// Names must match exactly, including case: "Port" gives no field rather than a default one.
TEST(KitCheck, FieldNames) {
  EXPECT_EQ(kitFieldFromName(u"port"), KitField::port);
  EXPECT_EQ(kitFieldFromName(u"keepAliveInterval"), KitField::keepAliveInterval);
  EXPECT_EQ(kitFieldFromName(u"cidr"), KitField::cidr);
  EXPECT_EQ(kitFieldFromName(u"Port"), std::nullopt);
  EXPECT_EQ(kitFieldFromName(u""), std::nullopt);
}

}  // namespace
}  // namespace lunvo::app::views

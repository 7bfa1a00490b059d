/*
 * Checks the configuration code through its results and its exact error texts. The table of
 * PrepareCase entries starts from one valid configuration, changes it and compares what Prepare
 * reports. The tests after it cover null input, the normalised fields and decoded key, and the
 * helpers called directly.
 */
#include "transport/openvpn/config.h"

#include <functional>

#include <gtest/gtest.h>

namespace lunvo::transport::openvpn {
namespace {

// AAAA decodes to three zero bytes, which is no certificate. It is enough here because the code
// under test looks for PEM framing only, and for the same reason it also serves as a key.
constexpr const char* kPEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

// A static key file of n bytes (byte i is i), in OpenVPN's layout with the given line end.
std::string StaticKeyText(size_t n, std::string_view eol) {
  // The comment lines and markers are there so that the decoder has to skip both kinds.
  std::string s = "#\n# 2048 bit OpenVPN static key\n#";
  s += eol;
  s += "-----BEGIN OpenVPN Static key V1-----";
  s += eol;
  for (size_t i = 0; i < n; ++i) {
    s += fmt::format("{:02x}", i & 0xff);
    // Sixteen bytes, or 32 digits, make a line. With n = 256 the line end after the loop leaves a
    // blank line; with n = 255 it closes a last line of 15 bytes.
    if (i % 16 == 15) s += eol;
  }
  s += eol;
  s += "-----END OpenVPN Static key V1-----";
  s += eol;
  return s;
}

// The smallest configuration that Prepare accepts. Proto, Dev, Cipher and Auth stay empty so that
// their defaults are used, and the user name stands in for a certificate and key.
ClientConfig Valid() {
  ClientConfig c;
  c.RemoteHost = "192.0.2.10";
  c.RemotePort = 1194;
  c.CA = kPEM;
  c.TLSCrypt = StaticKeyText(256, "\n");
  c.Username = "user";
  return c;
}

// One row of the table: change edits a fresh copy of Valid(), so rows cannot affect each other.
struct PrepareCase {
  std::string name;
  std::function<void(ClientConfig&)> change;
  std::string error;  // empty: Prepare succeeds
};

class PrepareTest : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareTest, ErrorText) {
  auto c = Valid();
  GetParam().change(c);
  const auto err = Prepare(&c);
  if (GetParam().error.empty()) {
    EXPECT_FALSE(err) << err.message();
  } else {
    // ASSERT stops here if Prepare succeeded, since there would be no error text to compare.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), GetParam().error);
  }
}

// Each row breaks or varies one rule, with the rest valid, so the expected text can only come from
// that rule. Rows with spaces show the trimming: " TUN " passes, while "  " for Dev is not empty,
// misses the default and is quoted as "". ShortStaticKey gets past the validation, which only
// wants the text not to be blank, and fails in the decoding with its prefix. The names become
// parts of test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    OpenVPN, PrepareTest,
    ::testing::Values(
        PrepareCase{"Valid", [](ClientConfig&) {}, ""},
        PrepareCase{"NoHost", [](ClientConfig& c) { c.RemoteHost = "  "; }, "openvpn config requires remote host and port"},
        PrepareCase{"PortZero", [](ClientConfig& c) { c.RemotePort = 0; }, "openvpn config requires remote host and port"},
        PrepareCase{"DevTap", [](ClientConfig& c) { c.Dev = "tap"; },
                    "unsupported openvpn dev \"tap\": only dev tun is supported"},
        PrepareCase{"DevUpperTun", [](ClientConfig& c) { c.Dev = " TUN "; }, ""},
        PrepareCase{"DevSpacesOnly", [](ClientConfig& c) { c.Dev = "  "; },
                    "unsupported openvpn dev \"\": only dev tun is supported"},
        PrepareCase{"ProtoUdp6", [](ClientConfig& c) { c.Proto = "udp6"; },
                    "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
        PrepareCase{"ProtoQuoted", [](ClientConfig& c) { c.Proto = "a\"b"; },
                    "unsupported openvpn proto \"a\\\"b\": only udp and tcp are supported"},
        PrepareCase{"CipherCBC", [](ClientConfig& c) { c.Cipher = "AES-256-CBC"; },
                    "unsupported openvpn cipher \"AES-256-CBC\": only AES-128-GCM, AES-256-GCM and "
                    "CHACHA20-POLY1305 are supported"},
        PrepareCase{"CipherLower", [](ClientConfig& c) { c.Cipher = "aes-256-gcm"; }, ""},
        PrepareCase{"CipherChaCha", [](ClientConfig& c) { c.Cipher = "chacha20-poly1305"; }, ""},
        PrepareCase{"AuthSHA512", [](ClientConfig& c) { c.Auth = "SHA512"; },
                    "unsupported openvpn auth \"SHA512\": only SHA256 is supported"},
        PrepareCase{"AuthLower", [](ClientConfig& c) { c.Auth = "sha256"; }, ""},
        PrepareCase{"NoCA", [](ClientConfig& c) { c.CA = " \n"; }, "openvpn config requires inline <ca> block"},
        PrepareCase{"NoTLSCrypt", [](ClientConfig& c) { c.TLSCrypt = ""; },
                    "openvpn config requires inline <tls-crypt> block"},
        PrepareCase{"CANotPEM", [](ClientConfig& c) { c.CA = "hello"; }, "inline <ca> block is not PEM"},
        PrepareCase{"CertWithoutKey", [](ClientConfig& c) { c.Cert = kPEM; },
                    "openvpn cert and key must both be set when using client certificate auth"},
        PrepareCase{"CertNotPEM", [](ClientConfig& c) { c.Cert = "x"; c.Key = kPEM; }, "inline <cert> block is not PEM"},
        PrepareCase{"KeyNotPEM", [](ClientConfig& c) { c.Cert = kPEM; c.Key = "x"; }, "inline <key> block is not PEM"},
        PrepareCase{"CertAndKeyNoUser", [](ClientConfig& c) { c.Cert = kPEM; c.Key = kPEM; c.Username = ""; }, ""},
        PrepareCase{"UserSpacesOnly", [](ClientConfig& c) { c.Username = "   "; },
                    "openvpn requires either cert+key or username (auth-user-pass)"},
        PrepareCase{"ShortStaticKey", [](ClientConfig& c) { c.TLSCrypt = StaticKeyText(255, "\n"); },
                    "parse tls-crypt key: invalid static key length 255, expected 256 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST(OpenVPNConfig, NilRecord) {
  EXPECT_EQ(Prepare(nullptr).message(), "nil openvpn client config");
  EXPECT_EQ(ValidateInstallScriptSubset(nullptr).message(), "nil openvpn client config");
}

// Takes one configuration through all the steps of Prepare. Dev and Auth are left empty to show
// the defaults, and the key text has CRLF line ends, whose carriage returns must not reach the hex
// decoder.
TEST(OpenVPNConfig, PrepareNormalisesAndDecodesKey) {
  auto c = Valid();
  c.RemoteHost = " vpn.example ";
  c.Proto = " TCP4-Client ";
  c.Cipher = "aes-256-gcm";
  c.TLSCrypt = StaticKeyText(256, "\r\n");
  ASSERT_FALSE(Prepare(&c));
  EXPECT_EQ(c.RemoteHost, "vpn.example");
  EXPECT_EQ(c.Proto, "tcp");
  EXPECT_EQ(c.Dev, "tun");
  EXPECT_EQ(c.Cipher, "AES-256-GCM");
  EXPECT_EQ(c.Auth, "SHA256");
  EXPECT_EQ(c.DataCipherKeyLength(), 32u);
  ASSERT_EQ(c.TLSCryptKey.size(), 256u);
  // Byte i of the generated key is i, so a lost, doubled or swapped byte shows at its index.
  for (size_t i = 0; i < 256; ++i) ASSERT_EQ(c.TLSCryptKey[i], uint8_t(i)) << i;
}

// Sets Cipher without Prepare, so the names must be spelled exactly as the constants are.
TEST(OpenVPNConfig, KeyLengthPerCipher) {
  ClientConfig c;
  for (auto [cipher, len] : {std::pair{"AES-128-GCM", 16u}, {"AES-256-GCM", 32u}, {"CHACHA20-POLY1305", 32u}}) {
    c.Cipher = cipher;
    EXPECT_EQ(c.DataCipherKeyLength(), len) << cipher;
  }
}

// "udp6" and "tcp-server" must come back unchanged: mapping them to udp or tcp would hide an
// unsupported setting from the validation.
TEST(OpenVPNConfig, NormalizeProto) {
  for (auto [in, out] : {std::pair{"", "udp"}, {"udp", "udp"}, {"UDP4", "udp"}, {"tcp", "tcp"}, {"tcp4", "tcp"},
                         {"tcp-client", "tcp"}, {" TCP4-Client\t", "tcp"}, {"udp6", "udp6"}, {"tcp-server", "tcp-server"}})
    EXPECT_EQ(NormalizeProto(in), out) << in;
}

TEST(OpenVPNConfig, DecodeStaticKeyErrors) {
  // All three characters are valid digits, so only the odd length can fail. "zz" has an even
  // length and gets as far as the digit check.
  EXPECT_EQ(DecodeStaticKey("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_TRUE(DecodeStaticKey("zz").error().message().starts_with("encoding/hex: invalid byte"));
  // Upper-case digits, one long line, no markers.
  auto key = DecodeStaticKey(std::string(512, 'A'));
  // 512 digits make 256 bytes, exactly the size required, and each pair "AA" gives 0xAA.
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 256u);
  EXPECT_EQ((*key)[0], 0xAA);
  EXPECT_EQ((*key)[255], 0xAA);
}

// The bracketed and the bare IPv6 host must give the same address, and hosts without a colon get
// no brackets.
TEST(OpenVPNConfig, RemoteAddress) {
  ClientConfig c;
  for (auto [host, port, want] : {std::tuple{"2001:db8::1", 1194, "[2001:db8::1]:1194"},
                                  {"[2001:db8::1]", 1194, "[2001:db8::1]:1194"},
                                  {"192.0.2.10", 443, "192.0.2.10:443"},
                                  {"vpn.example", 1, "vpn.example:1"}}) {
    c.RemoteHost = host;
    c.RemotePort = uint16_t(port);
    EXPECT_EQ(c.RemoteAddress(), want) << host;
  }
}

}  // namespace
}  // namespace lunvo::transport::openvpn

// The service's TLS set-up: the client certificate made from the client's key, the settings,
// the server key pin with its joined failures, the key forms, the URI template checks and the
// ICMP answer for packets too large.
#include "transport/masque/tls_config.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "transport/masque/icmp.h"
#include "transport/masque/masque_testing.h"
#include "transport/masque/uri.h"

namespace lunvo::transport::masque {
namespace {

using masquetest::NewEcKey;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Gives null when the bytes do not parse as a certificate. The caller owns the result, and keys
// read from it with X509_get0_pubkey live only as long as it does.
std::unique_ptr<X509, X509Free> Decode(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, long(der.size())));
}

TEST(GenerateCertTest, OneSelfSignedCertificateOfTheKeyForADay) {
  auto key = NewEcKey();
  // Read from ProcessClock, the clock GenerateCert uses, so the comparison below holds even when
  // that clock is not the system's.
  const auto before = std::chrono::system_clock::to_time_t(ProcessClock().Wall());
  auto chain = GenerateCert(key);
  ASSERT_TRUE(chain) << chain.error().message();
  ASSERT_EQ(chain->size(), 1u);
  auto x = Decode((*chain)[0]);
  ASSERT_TRUE(x);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x.get()), key.get()), 1);
  EXPECT_EQ(X509_verify(x.get(), key.get()), 1);  // signed by the key itself
  int days = 0, secs = 0;
  // ASN1_TIME_diff splits the span into whole days and leftover seconds, so a full day arrives as
  // 1 and 0 and the two have to be added up.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(days * 86400 + secs, 24 * 3600);
  // X509_cmp_time returns -1 for equal times as well as earlier ones. Going back one second lets a
  // certificate made within the same second as before pass.
  time_t start = before - 1;
  EXPECT_GE(X509_cmp_time(X509_get0_notBefore(x.get()), &start), 0);
  // Each call makes a new certificate.
  auto again = GenerateCert(key);
  ASSERT_TRUE(again);
  // The decoded certificate is a temporary that lasts until the end of the full expression, long
  // enough for the key borrowed from it to be compared.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(Decode((*again)[0]).get()), key.get()), 1);
  // An RSA key could sign a certificate too; it is refused by the IsEcdsaKey check before anything
  // is built.
  EXPECT_FALSE(GenerateCert(masquetest::NewRsaKey()));
}

TEST(PrepareTlsConfigTest, PinsTheServerKeyUnlessInsecure) {
  auto client = NewEcKey();
  auto server = NewEcKey();
  auto cfg = PrepareTlsConfig(client, server, "vpn.example", false);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ServerName, "vpn.example");
  EXPECT_EQ(cfg->NextProtos, std::vector<std::string>{"h3"});
  EXPECT_TRUE(cfg->InsecureSkipVerify);  // the chain and the name are not what is checked
  ASSERT_TRUE(cfg->GetClientCertificate);
  // An empty request is enough, because the callback ignores its argument and returns the
  // certificate made earlier.
  auto cert = cfg->GetClientCertificate({});
  ASSERT_TRUE(cert && *cert);
  ASSERT_EQ((*cert)->Chain.size(), 1u);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(Decode((*cert)->Chain[0]).get()), client.get()), 1);
  ASSERT_TRUE(cfg->VerifyConnection);
  component::tls::ConnectionState st;
  st.PeerCertificates = {masquetest::SelfSignedDer(server, server)};
  EXPECT_TRUE(cfg->VerifyConnection(st));
  // The certificate has to hold the pinned key itself. The check does not look at who signed it,
  // so involving the server key in any other way does not help.
  st.PeerCertificates = {masquetest::SelfSignedDer(NewEcKey(), server)};
  EXPECT_FALSE(cfg->VerifyConnection(st));
  auto insecure = PrepareTlsConfig(client, server, "vpn.example", true);
  ASSERT_TRUE(insecure);
  // With insecure set, no callback is installed at all, as opposed to one that accepts everything.
  EXPECT_FALSE(insecure->VerifyConnection);
  // GenerateCert fails on the RSA key, and PrepareTlsConfig passes that on behind its own prefix.
  auto bad = PrepareTlsConfig(masquetest::NewRsaKey(), server, "vpn.example", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to generate cert: ")) << bad.error().message();
}

// Runs CheckServerKey directly on lists of certificates, so that the number, the order and the
// text of the joined failures can be compared exactly.
TEST(CheckServerKeyTest, EveryPresentedCertificateMustHoldThePinnedKey) {
  const auto pinned = NewEcKey();
  const auto other = NewEcKey();
  const auto rsa = masquetest::NewRsaKey();
  const std::string good = masquetest::SelfSignedDer(pinned, pinned);
  const std::string otherEc = masquetest::SelfSignedDer(other, other);
  const std::string notEc = masquetest::SelfSignedDer(rsa, rsa);
  const std::string differs =
      "x509: no valid chains built: remote endpoint has a different public key than what we trust";
  const std::string unimplemented = "x509: cannot verify signature: algorithm unimplemented";
  struct Case {
    const char* name;
    std::vector<std::string> presented;
    std::vector<std::string> failures;  // one per line of the joined error; none: accepted
  };
  // A good first certificate does not excuse a bad second one. Bytes that do not parse yield no
  // key and so share the error for a foreign algorithm, while an empty list gets the error for a
  // different key.
  const std::vector<Case> cases = {
      {"pinned key", {good}, {}},
      {"two certificates of the pinned key", {good, good}, {}},
      {"another ECDSA key", {otherEc}, {differs}},
      {"a key of another algorithm", {notEc}, {unimplemented}},
      {"second certificate of another key", {good, otherEc}, {differs}},
      {"each failure joined", {otherEc, notEc}, {differs, unimplemented}},
      {"bytes that are no certificate", {"junk"}, {unimplemented}},
      {"no certificate at all", {}, {differs}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckServerKey(c.presented, pinned);
    if (c.failures.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    std::string want;
    // Rebuilds the expected text in the order of presentation, with a newline between failures and
    // none at the end: {otherEc, notEc} gives the differs text, a newline, then the unimplemented
    // text.
    for (const auto& f : c.failures) want += (want.empty() ? "" : "\n") + f;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(KeyFormsTest, ReadsTheServiceForms) {
  auto key = NewEcKey();
  auto priv = ParseEcPrivateKey(masquetest::PrivateKeyDer(key));
  ASSERT_TRUE(priv) << priv.error().message();
  EXPECT_EQ(EVP_PKEY_eq(priv->get(), key.get()), 1);
  auto pub = ParsePublicKey(masquetest::PublicKeyDer(key));
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_TRUE(IsEcdsaKey(*pub));
  // ParsePublicKey succeeds for RSA as well, so a caller that needs an ECDSA key has to ask
  // IsEcdsaKey afterwards.
  auto rsa = ParsePublicKey(masquetest::PublicKeyDer(masquetest::NewRsaKey()));
  ASSERT_TRUE(rsa);
  EXPECT_FALSE(IsEcdsaKey(*rsa));
  // A PKIX public key is not a private key, and trailing bytes are refused.
  EXPECT_FALSE(ParseEcPrivateKey(masquetest::PublicKeyDer(key)));
  // The key itself parses, but the parser stops one byte before the end of the input, and that
  // makes it a failure.
  EXPECT_FALSE(ParsePublicKey(masquetest::PublicKeyDer(key) + "x"));
  EXPECT_FALSE(ParsePublicKey(""));
}

TEST(UriTemplateTest, VariablesAreRefusedAndTemplatesChecked) {
  struct Case {
    const char* uri;
    const char* error;  // whole text; empty: the URL below
    const char* authority;
    const char* path;
  };
  const Case cases[] = {
      {"https://cloudflareaccess.com", "", "cloudflareaccess.com:443", "/"},
      {"https://vpn.example:8443/masque?x=1", "", "vpn.example:8443", "/masque?x=1"},
      {"https://[2001:db8::1]/ip", "", "[2001:db8::1]:443", "/ip"},
      {"https://vpn.example/.well-known/masque/ip/{target}/{ipproto}/", "connect-ip: IP flow forwarding not supported",
       "", ""},
      {"https://vpn.example/{?target,ipproto}", "connect-ip: IP flow forwarding not supported", "", ""},
      {"https://vpn.example/{target", "connect-ip: invalid URI template: unclosed expression at 20", "", ""},
      {"https://vpn.example/}", "connect-ip: invalid URI template: unmatched '}' at 20", "", ""},
      {"https://vpn.example/{}", "connect-ip: invalid URI template: empty variable name", "", ""},
      {"https://vpn.example/{a b}", "connect-ip: invalid URI template: invalid variable \"a b\"", "", ""},
      {"vpn.example/ip", "connect-ip: failed to parse URI: parse \"vpn.example/ip\": missing protocol scheme", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto url = TunnelUrl(c.uri);
    // An empty text marks a case that must succeed; only then do authority and path apply.
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(AuthorityFromURL(*url), c.authority);
      EXPECT_EQ(url->RequestURI(), c.path);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(), c.error);
    }
  }
}

// The ones' complement sum of b, added to a starting value such as that of a pseudo-header. An odd
// last byte counts as the high half of a word padded with zero. Data that includes its own correct
// checksum gives 0xffff.
uint16_t Sum(std::span<const uint8_t> b, uint32_t sum = 0) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
  if (i < b.size()) sum += uint32_t{b[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

TEST(PacketTooBigTest, AnswersTheSenderWithTheUnitThatFits) {
  // IPv4 UDP 10.0.0.2 -> 192.0.2.9, 1400 bytes.
  std::vector<uint8_t> v4(1400, 0xab);
  // Bytes 2 and 3 hold the total length, 0x0578 = 1400, and byte 9 names UDP (17).
  v4[0] = 0x45, v4[2] = 0x05, v4[3] = 0x78, v4[8] = 64, v4[9] = 17;
  v4[12] = 10, v4[13] = 0, v4[14] = 0, v4[15] = 2;
  v4[16] = 192, v4[17] = 0, v4[18] = 2, v4[19] = 9;
  auto a = PacketTooBig(v4, 1198);
  // The answer is a 20-byte IPv4 header, an 8-byte ICMP header and a 28-byte quote: the original's
  // 20-byte header and the first 8 bytes after it.
  ASSERT_EQ(a.size(), 20u + 8 + 28);
  EXPECT_EQ(a[0], 0x45);
  EXPECT_EQ(a[9], 1);
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 12, a.begin() + 16), std::vector<uint8_t>({192, 0, 2, 9}));
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 16, a.begin() + 20), std::vector<uint8_t>({10, 0, 0, 2}));
  EXPECT_EQ(Sum(std::span(a).first(20)), 0xffff);
  // Type 3 with code 4 is "fragmentation needed". The unit that fits stands in bytes 6 and 7 of
  // the ICMP header, so at 26 and 27 of the packet.
  EXPECT_EQ(a[20], 3);
  EXPECT_EQ(a[21], 4);
  EXPECT_EQ(a[26] << 8 | a[27], 1198);
  // ICMPv4 sums its message alone, with no pseudo-header, unlike the IPv6 case further down.
  EXPECT_EQ(Sum(std::span(a).subspan(20)), 0xffff);
  EXPECT_TRUE(std::equal(v4.begin(), v4.begin() + 28, a.begin() + 28));

  // IPv6 fd00::2 -> 2001:db8::9, 1400 bytes: at most 1280 bytes in all come back.
  std::vector<uint8_t> v6(1400, 0xcd);
  v6[0] = 0x60, v6[6] = 17, v6[7] = 64;
  std::fill(v6.begin() + 8, v6.begin() + 40, 0);
  v6[8] = 0xfd, v6[23] = 2, v6[24] = 0x20, v6[25] = 0x01, v6[26] = 0x0d, v6[27] = 0xb8, v6[39] = 9;
  auto b = PacketTooBig(v6, 1198);
  // 1280 is the minimum MTU of IPv6, so an answer of this size needs no further "too big" message
  // on its way back.
  ASSERT_EQ(b.size(), 1280u);
  EXPECT_EQ(b[6], 58);
  // Source and destination trade places: the original's destination, at 24, becomes the source, at
  // 8.
  EXPECT_TRUE(std::equal(v6.begin() + 24, v6.begin() + 40, b.begin() + 8));
  EXPECT_TRUE(std::equal(v6.begin() + 8, v6.begin() + 24, b.begin() + 24));
  // Type 2 is ICMPv6 "packet too big". Its unit is a 32-bit field four bytes into the message, at
  // 44 to 47.
  EXPECT_EQ(b[40], 2);
  EXPECT_EQ(uint32_t(b[44]) << 24 | uint32_t(b[45]) << 16 | uint32_t(b[46]) << 8 | b[47], 1198u);
  // The payload length leaves out the fixed header: 1280 - 40 = 1240.
  EXPECT_EQ((b[4] << 8 | b[5]), 1240);
  // The checksum over the pseudo-header (addresses, length, next header) and the message.
  uint32_t pseudo = Sum(std::span(b).subspan(8, 32));
  // Adds the message length and the next header value 58 to the address sum. Both fit in 16 bits,
  // so the upper halves of their fields add nothing.
  pseudo += 1240 + 58;
  EXPECT_EQ(Sum(std::span(b).subspan(40), pseudo), 0xffff);

  // What is never answered: ICMP errors themselves, and cut-off headers.
  auto icmpErr = a;  // an ICMPv4 destination-unreachable
  // Answering an error with another error could set off an endless exchange, so the answers built
  // above serve as input that must yield nothing.
  EXPECT_TRUE(PacketTooBig(icmpErr, 1000).empty());
  auto icmp6Err = b;
  EXPECT_TRUE(PacketTooBig(icmp6Err, 1000).empty());
  // One byte less than the fixed header, 19 for IPv4 and 39 for IPv6, is already too short to
  // answer.
  EXPECT_TRUE(PacketTooBig(std::span(v4).first(19), 1000).empty());
  EXPECT_TRUE(PacketTooBig(std::span(v6).first(39), 1000).empty());
  EXPECT_TRUE(PacketTooBig({}, 1000).empty());
  // An echo request is answered.
  auto echo = v4;
  // Protocol 1 is ICMP, and type 8, in the first byte after the 20-byte header, is an echo
  // request. Being ICMP does not by itself rule out an answer.
  echo[9] = 1;
  echo[20] = 8;
  EXPECT_FALSE(PacketTooBig(echo, 1000).empty());
}

}  // namespace
}  // namespace lunvo::transport::masque

// The browsers' hellos, one template per identity, from public captures of their traffic.
#include "component/tlsclient/hello.h"

namespace lunvo::component::tlsclient {
namespace {

constexpr uint16_t G = kGreasePlaceholder;

const std::vector<uint16_t> kChromium15 = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                           0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kSigAlg8 = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kSafariSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                              0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

ExtTemplate grease1() { return {.kind = ExtKind::Grease1}; }
ExtTemplate grease2() { return {.kind = ExtKind::Grease2}; }
ExtTemplate sni() { return {.kind = ExtKind::ServerName, .code = kExtServerName}; }
ExtTemplate empty(uint16_t code) { return {.kind = ExtKind::Empty, .code = code}; }
ExtTemplate opaque(uint16_t code, Bytes body) { return {.kind = ExtKind::Opaque, .code = code, .body = std::move(body)}; }
ExtTemplate ems() { return empty(kExtExtendedMasterSecret); }
ExtTemplate reneg() { return opaque(kExtRenegotiationInfo, {0}); }
ExtTemplate groups(std::vector<uint16_t> v) { return {.kind = ExtKind::U16List, .code = kExtSupportedGroups, .values = std::move(v)}; }
ExtTemplate points() { return opaque(kExtPointFormats, {1, 0}); }
ExtTemplate ticket() { return empty(kExtSessionTicket); }
ExtTemplate alpn(std::vector<std::string> p = {"h2", "http/1.1"}) {
  return {.kind = ExtKind::ALPN, .code = kExtALPN, .protos = std::move(p)};
}
ExtTemplate status() { return opaque(kExtStatusRequest, {1, 0, 0, 0, 0}); }
ExtTemplate sigalgs(std::vector<uint16_t> v) {
  return {.kind = ExtKind::U16List, .code = kExtSignatureAlgorithms, .values = std::move(v)};
}
ExtTemplate sct() { return empty(kExtSCT); }
ExtTemplate keyShare(std::vector<uint16_t> v) { return {.kind = ExtKind::KeyShare, .code = kExtKeyShare, .values = std::move(v)}; }
ExtTemplate pskModes() { return {.kind = ExtKind::PskModes, .code = kExtPskModes}; }
ExtTemplate versions(std::vector<uint16_t> v) {
  return {.kind = ExtKind::U16ListLen8, .code = kExtSupportedVersions, .values = std::move(v)};
}
ExtTemplate compressCert(uint16_t alg) { return {.kind = ExtKind::U16ListLen8, .code = kExtCompressCertificate, .values = {alg}}; }
ExtTemplate alps(uint16_t code) { return {.kind = ExtKind::ALPS, .code = code, .protos = {"h2"}}; }
ExtTemplate echChrome() { return {.kind = ExtKind::EchGreaseChrome, .code = kExtECH}; }
ExtTemplate padding() { return {.kind = ExtKind::Padding, .code = kExtPadding}; }
ExtTemplate psk() { return {.kind = ExtKind::PreSharedKey, .code = kExtPreSharedKey}; }

// The Chromium block between the two GREASE extensions, in its base order.
std::vector<ExtTemplate> chromiumBlock(std::vector<uint16_t> group_list, std::vector<uint16_t> shares,
                                   std::vector<uint16_t> version_list, std::optional<uint16_t> alps_code,
                                   bool ech) {
  std::vector<ExtTemplate> v = {sni(),     ems(),          reneg(),   groups(std::move(group_list)), points(), ticket(),
                            alpn(),    status(),       sigalgs(kSigAlg8), sct(), keyShare(std::move(shares)),
                            pskModes(), versions(std::move(version_list)), compressCert(0x0002)};
  if (alps_code) v.push_back(alps(*alps_code));
  if (ech) v.push_back(echChrome());
  return v;
}

struct ChromeShape {
  std::vector<uint16_t> groups = {G, kGroupX25519, kGroupP256, kGroupP384};
  std::vector<uint16_t> shares = {G, kGroupX25519};
  std::vector<uint16_t> versions = {G, 0x0304, 0x0303};
  std::optional<uint16_t> alps = kExtALPSOld;
  bool ech = false;
  bool shuffle = false;
  bool padding = true;
  bool psk = false;
};

HelloTemplate chromium(const ChromeShape& c) {
  HelloTemplate s{.cipher_suites = kChromium15};
  s.extensions.push_back(grease1());
  for (auto& e : chromiumBlock(c.groups, c.shares, c.versions, c.alps, c.ech)) {
    e.shuffle = c.shuffle;
    s.extensions.push_back(std::move(e));
  }
  s.extensions.push_back(grease2());
  if (c.padding) s.extensions.push_back(padding());
  if (c.psk) s.extensions.push_back(psk());
  return s;
}

HelloTemplate safariLike(std::vector<uint16_t> ciphers, bool compress) {
  HelloTemplate s{.cipher_suites = std::move(ciphers)};
  s.extensions = {grease1(), sni(),    ems(),   reneg(), groups({G, kGroupX25519, kGroupP256, kGroupP384, kGroupP521}),
                  points(),  alpn(),   status(), sigalgs(kSafariSigAlgs), sct(), keyShare({G, kGroupX25519}),
                  pskModes(), versions({G, 0x0304, 0x0303, 0x0302, 0x0301})};
  if (compress) s.extensions.push_back(compressCert(0x0001));
  s.extensions.push_back(grease2());
  s.extensions.push_back(padding());
  return s;
}

HelloTemplate firefox120() {
  HelloTemplate s{.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009,
                                0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035}};
  s.extensions = {sni(),
                  ems(),
                  reneg(),
                  groups({kGroupX25519, kGroupP256, kGroupP384, kGroupP521, 0x0100, 0x0101}),
                  points(),
                  ticket(),
                  alpn(),
                  status(),
                  {.kind = ExtKind::U16List, .code = kExtDelegatedCredential, .values = {0x0403, 0x0503, 0x0603, 0x0203}},
                  keyShare({kGroupX25519, kGroupP256}),
                  versions({0x0304, 0x0303}),
                  sigalgs({0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}),
                  pskModes(),
                  opaque(kExtRecordSizeLimit, {0x40, 0x01}),
                  padding(),  // NSS's rule; the ECH GREASE keeps this hello above the window
                  {.kind = ExtKind::EchGreaseFirefox, .code = kExtECH}};
  return s;
}

HelloTemplate android11() {
  HelloTemplate s{.cipher_suites = {0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f,
                                0x0035},
              .session_id_len = 0,  // a TLS 1.2-only BoringSSL client on first contact
              .tls13 = false};
  s.extensions = {sni(),    ems(),  reneg(), groups({kGroupX25519, kGroupP256, kGroupP384}), points(), status(),
                  sigalgs({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201})};
  return s;
}

HelloTemplate browser360() {
  HelloTemplate s{.cipher_suites = {0xc00a, 0xc014, 0x0039, 0x006b, 0x0035, 0x003d, 0xc007, 0xc009, 0xc023, 0xc011,
                                0xc013, 0xc027, 0x0033, 0x0067, 0x0032, 0x0005, 0x0004, 0x002f, 0x003c, 0x000a},
              .session_id_len = 0,
              .tls13 = false};
  s.extensions = {sni(),
                  reneg(),
                  groups({kGroupP256, kGroupP384, kGroupP521}),
                  points(),
                  ticket(),
                  empty(kExtNPN),
                  alpn({"spdy/2", "spdy/3", "spdy/3.1", "http/1.1"}),
                  empty(kExtChannelIDOld),
                  status(),
                  sigalgs({0x0401, 0x0501, 0x0201, 0x0403, 0x0503, 0x0203, 0x0402, 0x0202})};
  return s;
}

}  // namespace

Result<HelloTemplate> TemplateFor(const ClientHelloID& id) {
  const std::string key = id.Client + "/" + id.Version;
  if (id.Client == "Randomized") {
    return RandomizedTemplate(id.seed.value_or(NewPRNGSeed()), id.weights.value_or(Weights{}));
  }
  if (key == "Chrome/133") {
    return chromium({.groups = {G, kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384},
                     .shares = {G, kGroupX25519MLKEM768, kGroupX25519},
                     .alps = kExtALPSNew,
                     .ech = true,
                     .shuffle = true});
  }
  if (key == "Chrome/120") return chromium({.ech = true, .shuffle = true});
  if (key == "Chrome/100_PSK") return chromium({.psk = true});
  if (key == "Chrome/106") return chromium({.shuffle = true});
  if (key == "Chrome/114_PSK") return chromium({.shuffle = true, .psk = true});
  if (key == "Chrome/115_PQ" || key == "Chrome/115_PQ_PSK") {
    return chromium({.groups = {G, kGroupX25519Kyber768Draft00, kGroupX25519, kGroupP256, kGroupP384},
                     .shares = {G, kGroupX25519Kyber768Draft00, kGroupX25519},
                     .shuffle = true,
                     .psk = key == "Chrome/115_PQ_PSK"});
  }
  if (key == "Edge/85") {
    return chromium({.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301}, .alps = std::nullopt});
  }
  if (key == "QQBrowser/11.1") return chromium({.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301}});
  if (key == "Firefox/120") return firefox120();
  if (key == "Safari/16.0") {
    return safariLike({G, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009,
                       0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
                      true);
  }
  if (key == "iOS/14") {
    return safariLike({G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                       0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                       0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
                      false);
  }
  if (key == "Android/11") return android11();
  if (key == "360Browser/7.5") return browser360();
  return Fail("tls: no client hello for " + id.Str());
}

}  // namespace lunvo::component::tlsclient

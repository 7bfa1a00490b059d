#include "component/tlsclient/hello.h"

#include <arpa/inet.h>

#include <algorithm>
#include <random>

#include <openssl/rand.h>

namespace lunvo::component::tlsclient {
namespace {

uint16_t greaseFrom(uint8_t seed) {
  const uint8_t b = static_cast<uint8_t>((seed & 0xf0) | 0x0a);
  return static_cast<uint16_t>(b << 8 | b);
}

uint32_t randU32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

void encodeProtos(Writer& w, const std::vector<std::string>& protos) {
  const size_t l = w.Open(2);
  for (const auto& p : protos) {
    const size_t pl = w.Open(1);
    w.raw(p);
    w.Close(pl);
  }
  w.Close(l);
}

// The body of one extension; false: the extension is not sent in this hello.
bool encodeBody(const ExtTemplate& e, const HelloState& st, Writer& w) {
  switch (e.kind) {
    case ExtKind::Grease1:
    case ExtKind::Empty:
      return true;
    case ExtKind::Grease2:
      w.u8(0);
      return true;
    case ExtKind::ServerName: {
      if (st.server_name.empty() || IsIPLiteral(st.server_name)) return false;
      const size_t l = w.Open(2);
      w.u8(0);
      const size_t n = w.Open(2);
      w.raw(st.server_name);
      w.Close(n);
      w.Close(l);
      return true;
    }
    case ExtKind::Opaque:
    case ExtKind::EchGreaseChrome:
    case ExtKind::EchGreaseFirefox:
    case ExtKind::Cookie:
      w.raw(e.body);
      return true;
    case ExtKind::U16List: {
      const size_t l = w.Open(2);
      for (uint16_t v : e.values) w.u16(v);
      w.Close(l);
      return true;
    }
    case ExtKind::U16ListLen8: {
      const size_t l = w.Open(1);
      for (uint16_t v : e.values) w.u16(v);
      w.Close(l);
      return true;
    }
    case ExtKind::ALPN:
    case ExtKind::ALPS:
      encodeProtos(w, e.protos);
      return true;
    case ExtKind::KeyShare: {
      const size_t l = w.Open(2);
      for (uint16_t g : e.values) {
        w.u16(g);
        const size_t k = w.Open(2);
        if (IsGrease(g)) {
          w.u8(0);
        } else if (KeyShare* key = st.FindKey(g)) {
          w.raw(key->Public());
        }
        w.Close(k);
      }
      w.Close(l);
      return true;
    }
    case ExtKind::PskModes:
      w.u8(1);
      w.u8(1);
      return true;
    case ExtKind::Padding:
    case ExtKind::PreSharedKey:
      return false;  // padding is placed by Marshal; no ticket is ever cached
  }
  return false;
}

}  // namespace

bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Seed NewPRNGSeed() {
  Seed s{};
  RAND_bytes(s.data(), static_cast<int>(s.size()));
  return s;
}

KeyShare* HelloState::FindKey(uint16_t group) const {
  for (const auto& k : keys) {
    if (k->Group() == group) return k.get();
  }
  return nullptr;
}

ExtTemplate* HelloState::Find(uint16_t code) {
  for (auto& e : extensions) {
    if (e.code == code && e.kind != ExtKind::Grease1 && e.kind != ExtKind::Grease2) return &e;
  }
  return nullptr;
}

Result<void> HelloState::SyncKeys() {
  const ExtTemplate* ks = Find(kExtKeyShare);
  std::vector<uint16_t> want;
  if (ks) {
    for (uint16_t g : ks->values) {
      if (!IsGrease(g)) want.push_back(g);
    }
  }
  std::erase_if(keys, [&](const KeySharePtr& k) { return std::ranges::find(want, k->Group()) == want.end(); });
  for (uint16_t g : want) {
    if (FindKey(g)) continue;
    auto k = NewKeyShare(g);
    if (!k) return Fail(k.error());
    keys.push_back(std::move(*k));
  }
  return {};
}

void HelloState::Marshal() {
  auto encode = [&](size_t padding_at, size_t padding_len) {
    Writer w;
    w.u8(1);
    const size_t hl = w.Open(3);
    w.u16(0x0303);
    w.raw(random);
    const size_t sl = w.Open(1);
    w.raw(session_id);
    w.Close(sl);
    const size_t cl = w.Open(2);
    for (uint16_t c : cipher_suites) w.u16(c);
    w.Close(cl);
    w.u8(1);
    w.u8(0);
    const size_t el = w.Open(2);
    for (size_t i = 0; i < extensions.size(); ++i) {
      const ExtTemplate& e = extensions[i];
      if (i == padding_at) {
        w.u16(kExtPadding);
        const size_t pl = w.Open(2);
        w.zeros(padding_len);
        w.Close(pl);
        continue;
      }
      Writer body;
      if (!encodeBody(e, *this, body)) continue;
      w.u16(e.code);
      const size_t bl = w.Open(2);
      w.raw(body.bytes());
      w.Close(bl);
    }
    w.Close(el);
    w.Close(hl);
    return w.take();
  };
  size_t padding_at = extensions.size();
  for (size_t i = 0; i < extensions.size(); ++i) {
    if (extensions[i].kind == ExtKind::Padding) padding_at = i;
  }
  raw = encode(extensions.size(), 0);
  if (padding_at == extensions.size()) return;
  // RFC 7685 as BoringSSL and NSS apply it: hellos of 256 to 511 bytes grow to 512.
  const size_t u = raw.size();
  if (u < 256 || u >= 512) return;
  const size_t p = u <= 507 ? 508 - u : 1;
  raw = encode(padding_at, p);
}

Result<HelloState> BuildHello(const HelloTemplate& tmpl, const std::string& server_name,
                              const std::vector<std::string>& next_protos) {
  HelloState st;
  st.random = randomBytes(32);
  st.session_id = randomBytes(tmpl.session_id_len);
  st.server_name = server_name;
  st.tls13 = tmpl.tls13;

  uint8_t seeds[8];
  RAND_bytes(seeds, sizeof seeds);
  const uint16_t g_cipher = greaseFrom(seeds[0]);
  const uint16_t g_group = greaseFrom(seeds[1]);
  const uint16_t g_ext1 = greaseFrom(seeds[2]);
  uint16_t g_ext2 = greaseFrom(seeds[3]);
  if (g_ext2 == g_ext1) g_ext2 ^= 0x1010;
  const uint16_t g_version = greaseFrom(seeds[4]);

  for (uint16_t c : tmpl.cipher_suites) st.cipher_suites.push_back(c == kGreasePlaceholder ? g_cipher : c);
  st.extensions = tmpl.extensions;
  for (auto& e : st.extensions) {
    switch (e.kind) {
      case ExtKind::Grease1:
        e.code = g_ext1;
        break;
      case ExtKind::Grease2:
        e.code = g_ext2;
        break;
      case ExtKind::ALPN:
        if (!next_protos.empty()) e.protos = next_protos;
        break;
      case ExtKind::EchGreaseChrome:
      case ExtKind::EchGreaseFirefox: {
        const bool chrome = e.kind == ExtKind::EchGreaseChrome;
        Writer w;
        w.u8(0);       // outer
        w.u16(0x0001); // HKDF-SHA256
        // Chrome on hardware with AES instructions always picks AES-128-GCM; NSS picks per hello.
        w.u16(chrome || (randU32() & 1) ? 0x0001 : 0x0003);
        w.u8(static_cast<uint8_t>(seeds[5]));
        const size_t el = w.Open(2);
        Bytes enc = randomBytes(32);
        // BoringSSL sends a fresh X25519 public key, which nobody ever uses: a uniformly random
        // u-coordinate (top bit clear, as every encoded X25519 key has it) looks the same on the
        // wire and costs no key generation. NSS sends 32 random bytes.
        if (chrome) enc[31] &= 0x7f;
        w.raw(enc);
        w.Close(el);
        const size_t payload = chrome ? 32 * (4 + (randU32() % 4)) + 16 : 239;
        const size_t pl = w.Open(2);
        w.raw(randomBytes(payload));
        w.Close(pl);
        e.body = w.take();
        break;
      }
      case ExtKind::U16List:
      case ExtKind::U16ListLen8:
      case ExtKind::KeyShare:
        for (auto& v : e.values) {
          if (v != kGreasePlaceholder) continue;
          v = e.code == kExtSupportedVersions ? g_version : g_group;
        }
        break;
      default:
        break;
    }
  }
  // Permute the marked block in place (uniform Fisher-Yates over the marked slots).
  std::vector<size_t> slots;
  for (size_t i = 0; i < st.extensions.size(); ++i) {
    if (st.extensions[i].shuffle) slots.push_back(i);
  }
  for (size_t i = slots.size(); i > 1; --i) {
    const size_t j = randU32() % i;
    std::swap(st.extensions[slots[i - 1]], st.extensions[slots[j]]);
  }
  if (auto r = st.SyncKeys(); !r) return Fail(r.error());
  st.Marshal();
  return st;
}

Result<void> RetryHello(HelloState& st, uint16_t group, std::span<const uint8_t> cookie) {
  ExtTemplate* ks = st.Find(kExtKeyShare);
  if (!ks) return Fail("tls: server sent a HelloRetryRequest to a hello without key shares");
  ks->values = {group};
  std::erase_if(st.extensions, [](const ExtTemplate& e) { return e.kind == ExtKind::Padding; });
  if (!cookie.empty()) {
    Writer w;
    const size_t l = w.Open(2);
    w.raw(cookie);
    w.Close(l);
    ExtTemplate c{.kind = ExtKind::Cookie, .code = kExtCookie, .body = w.take()};
    auto at = std::ranges::find_if(st.extensions, [](const ExtTemplate& e) { return e.code == kExtKeyShare; });
    st.extensions.insert(at + 1, std::move(c));
  }
  st.keys.clear();
  if (auto r = st.SyncKeys(); !r) return r;
  st.Marshal();
  return {};
}

HelloTemplate RandomizedTemplate(const Seed& seed, const Weights& w) {
  std::seed_seq sq(seed.begin(), seed.end());
  std::mt19937_64 rng(sq);
  auto coin = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto shuffled = [&](std::vector<uint16_t> v) {
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  };
  HelloTemplate s;
  const bool alpn = coin(w.ALPN);
  s.tls13 = coin(w.TLSVersMax_TLS13);
  const bool min10 = coin(w.TLSVersMin_TLS10);

  std::vector<uint16_t> ciphers = shuffled({0xcca8, 0xcca9, 0xc02f, 0xc02b, 0xc030, 0xc02c, 0xc027, 0xc023, 0x009c,
                                            0x009d, 0x003c});
  const auto b = shuffled({0xc013, 0xc009, 0xc014, 0xc00a, 0x002f, 0x0035, 0xc012, 0x000a, 0x0005, 0xc011, 0xc007});
  ciphers.insert(ciphers.end(), b.begin(), b.end());
  if (s.tls13) {
    std::erase_if(ciphers, [](uint16_t c) { return c == 0x0005 || c == 0xc011 || c == 0xc007; });
    const auto t = shuffled({0x1301, 0x1302, 0x1303});
    ciphers.insert(ciphers.begin(), t.begin(), t.end());
  }
  const size_t n = ciphers.size();
  std::vector<uint16_t> kept{ciphers[0]};
  for (size_t i = 1; i < n; ++i) {
    if (!coin(w.CipherSuites_Remove * static_cast<double>(i) / static_cast<double>(n))) kept.push_back(ciphers[i]);
  }
  s.cipher_suites = kept;

  std::vector<uint16_t> sigalgs = {0x0403, 0x0401, 0x0503, 0x0501, 0x0201, 0x0601};
  if (coin(w.SigAndHash_ECDSA_SHA1)) sigalgs.push_back(0x0203);
  if (coin(w.SigAndHash_ECDSA_P521_SHA512)) sigalgs.push_back(0x0603);
  if (coin(w.SigAndHash_PSS_SHA256) || s.tls13) {
    sigalgs.push_back(0x0804);
    if (coin(w.SigAndHash_PSS_SHA384_SHA512)) sigalgs.insert(sigalgs.end(), {0x0805, 0x0806});
  }
  sigalgs = shuffled(sigalgs);

  std::vector<uint16_t> groups;
  const bool pq = coin(w.Groups_X25519MLKEM768) && s.tls13;
  if (pq) groups.push_back(kGroupX25519MLKEM768);
  if (coin(w.Groups_X25519) || s.tls13) groups.push_back(kGroupX25519);
  groups.insert(groups.end(), {kGroupP256, kGroupP384});
  if (coin(w.Groups_P521)) groups.push_back(kGroupP521);

  std::vector<ExtTemplate> e;
  e.push_back({.kind = ExtKind::ServerName, .code = kExtServerName});
  e.push_back({.kind = ExtKind::Empty, .code = kExtSessionTicket});
  e.push_back({.kind = ExtKind::U16List, .code = kExtSignatureAlgorithms, .values = sigalgs});
  e.push_back({.kind = ExtKind::Opaque, .code = kExtPointFormats, .body = {1, 0}});
  e.push_back({.kind = ExtKind::U16List, .code = kExtSupportedGroups, .values = groups});
  if (alpn) e.push_back({.kind = ExtKind::ALPN, .code = kExtALPN, .protos = {"h2", "http/1.1"}});
  if (coin(w.Padding) || s.tls13) e.push_back({.kind = ExtKind::Padding, .code = kExtPadding});
  if (coin(w.StatusRequest)) e.push_back({.kind = ExtKind::Opaque, .code = kExtStatusRequest, .body = {1, 0, 0, 0, 0}});
  if (coin(w.SCT)) e.push_back({.kind = ExtKind::Empty, .code = kExtSCT});
  if (coin(w.RenegotiationInfo)) e.push_back({.kind = ExtKind::Opaque, .code = kExtRenegotiationInfo, .body = {0}});
  if (coin(w.ExtendedMasterSecret)) e.push_back({.kind = ExtKind::Empty, .code = kExtExtendedMasterSecret});
  if (s.tls13) {
    std::vector<uint16_t> shares;
    const bool p256_first = coin(w.FirstKeyShare_P256);
    shares.push_back(p256_first ? kGroupP256 : kGroupX25519);
    if (!p256_first && coin(w.KeyShare_AppendP256)) shares.push_back(kGroupP256);
    // A share for a group the hello does not list is forbidden (RFC 8446 4.2.8): the hybrid
    // share goes in only when the group is offered.
    if (coin(w.KeyShare_PrependX25519MLKEM768) && pq) shares.insert(shares.begin(), kGroupX25519MLKEM768);
    e.push_back({.kind = ExtKind::KeyShare, .code = kExtKeyShare, .values = shares});
    e.push_back({.kind = ExtKind::PskModes, .code = kExtPskModes});
    std::vector<uint16_t> versions = {0x0304, 0x0303};
    if (min10) versions.insert(versions.end(), {0x0302, 0x0301});
    e.push_back({.kind = ExtKind::U16ListLen8, .code = kExtSupportedVersions, .values = versions});
    if (alpn) {
      std::mt19937_64 alps_rng(rng() ^ 0x616c7073);  // separately salted
      if (std::uniform_real_distribution<double>(0, 1)(alps_rng) < w.ALPS) {
        e.push_back({.kind = ExtKind::ALPS, .code = kExtALPSOld, .protos = {"h2"}});
      }
    }
  }
  std::shuffle(e.begin(), e.end(), rng);
  s.extensions = std::move(e);
  s.session_id_len = 32;
  return s;
}

}  // namespace lunvo::component::tlsclient

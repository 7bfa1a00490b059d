/*
 * Reading and fingerprinting are separate steps: ParseHello copies one complete message into a
 * ParsedHello that outlives the input buffer, and JA3 and JA4 work from that copy. Both find
 * extensions by type and decode list bodies with U16s. GREASE values stay in the parsed vectors
 * and are dropped only when a string is built, so a test can still look at them. ParseHello
 * rejects the message on broken framing, while the list decoders return what they could read.
 */
#pragma once
// Test support: a ClientHello handshake message read back into its parts, and the JA3 / JA4
// strings computed from those parts, to check built hellos against published fingerprints.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "component/tlsclient/hello.h"

namespace lunvo::component::tlsclient::testutil {

struct ParsedExt {
  uint16_t type;
  Bytes body;
};
struct ParsedHello {
  Bytes random, session_id;
  std::vector<uint16_t> ciphers;
  std::vector<ParsedExt> exts;
  // Returns the first match when a type is repeated. The pointer refers into exts, so it dies with
  // this object or when exts is changed.
  const ParsedExt* find(uint16_t t) const {
    for (const auto& e : exts) {
      if (e.type == t) return &e;
    }
    return nullptr;
  }
  std::vector<uint16_t> types() const {
    std::vector<uint16_t> v;
    for (const auto& e : exts) v.push_back(e.type);
    return v;
  }
};

// Handshake type 1 is ClientHello. Bytes left over after the message or after the extensions block
// fail the parse, and so does a hello with no extensions block. The version and the compression
// methods are read to keep the position right but are not kept.
inline std::optional<ParsedHello> ParseHello(std::span<const uint8_t> msg) {
  Reader r(msg), body, sid, ciphers, comp, exts;
  uint8_t type;
  std::span<const uint8_t> random;
  uint16_t version;
  if (!r.u8(type) || type != 1 || !r.block(3, body) || !r.empty()) return std::nullopt;
  if (!body.u16(version) || !body.bytes(32, random) || !body.block(1, sid) || !body.block(2, ciphers) ||
      !body.block(1, comp) || !body.block(2, exts) || !body.empty()) {
    return std::nullopt;
  }
  ParsedHello h;
  h.random.assign(random.begin(), random.end());
  h.session_id.assign(sid.rest().begin(), sid.rest().end());
  uint16_t c;
  while (ciphers.u16(c)) h.ciphers.push_back(c);
  while (!exts.empty()) {
    uint16_t t;
    Reader e;
    // One extension whose length runs past the block discards the whole message, so callers get no
    // partial list.
    if (!exts.u16(t) || !exts.block(2, e)) return std::nullopt;
    h.exts.push_back({t, Bytes(e.rest().begin(), e.rest().end())});
  }
  return h;
}

// The u16 list of a list extension (len16 or len8 prefixed).
inline std::vector<uint16_t> U16s(const Bytes& body, int width) {
  // width is the size in bytes of the length prefix, not of the elements. With width 2, the body
  // 00 04 00 1d 00 17 gives 0x001d and 0x0017.
  Reader r(body), l;
  std::vector<uint16_t> v;
  if (!r.block(width, l)) return v;
  uint16_t x;
  while (l.u16(x)) v.push_back(x);
  return v;
}

// (group, key length) of each key_share entry.
inline std::vector<std::pair<uint16_t, size_t>> KeyShares(const Bytes& body) {
  Reader r(body), l;
  std::vector<std::pair<uint16_t, size_t>> v;
  if (!r.block(2, l)) return v;
  while (!l.empty()) {
    uint16_t g;
    Reader k;
    if (!l.u16(g) || !l.block(2, k)) break;
    // Nothing has been read from k yet, so left() is the full key length, 32 for X25519.
    v.push_back({g, k.left()});
  }
  return v;
}

inline std::string Md5Hex(const std::string& s) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

inline std::string Sha256Prefix12(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  char b[3];
  // Six bytes make the 12 hex digits that JA4 keeps of each hash.
  for (int i = 0; i < 6; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

inline std::string JoinDec(const std::vector<uint16_t>& v) {
  std::string s;
  for (uint16_t x : v) {
    // Skipped before the separator is added, so GREASE leaves no empty item: 0x0a0a, 4865, 4866
    // gives 4865-4866.
    if (IsGrease(x)) continue;
    if (!s.empty()) s += "-";
    s += std::to_string(x);
  }
  return s;
}

// JA3 string (not hashed): version,ciphers,extensions,groups,formats.
inline std::string JA3(const ParsedHello& h) {
  std::string groups, formats;
  if (auto* g = h.find(kExtSupportedGroups)) groups = JoinDec(U16s(g->body, 2));
  if (auto* f = h.find(kExtPointFormats)) {
    // Byte 0 is the list's own length, so formats start at index 1: the body 01 00 gives "0".
    for (size_t i = 1; i < f->body.size(); ++i) formats += (i > 1 ? "-" : "") + std::to_string(f->body[i]);
  }
  // 771 is 0x0303, the legacy version, written as a constant because ParsedHello holds no version.
  // An absent extension leaves its field empty but keeps its comma.
  return "771," + JoinDec(h.ciphers) + "," + JoinDec(h.types()) + "," + groups + "," + formats;
}

inline std::string Hex4(uint16_t v) {
  char b[5];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

// JA4 of a TCP hello.
inline std::string JA4(const ParsedHello& h) {
  // GREASE is filtered out first because both the counts and the hashes below must ignore it.
  std::vector<uint16_t> ciphers, exts;
  for (uint16_t c : h.ciphers) {
    if (!IsGrease(c)) ciphers.push_back(c);
  }
  for (const auto& e : h.exts) {
    if (!IsGrease(e.type)) exts.push_back(e.type);
  }
  std::string version = "12";
  if (auto* sv = h.find(kExtSupportedVersions)) {
    // TLS version numbers grow with the version, so the largest offered one is the best. Without
    // the extension the answer stays 12.
    uint16_t best = 0;
    for (uint16_t v : U16s(sv->body, 1)) {
      if (!IsGrease(v)) best = std::max(best, v);
    }
    version = best == 0x0304 ? "13" : "12";
  }
  std::string alpn = "00";
  if (auto* a = h.find(kExtALPN)) {
    Reader r(a->body), l, p;
    if (r.block(2, l) && l.block(1, p) && !p.empty()) {
      const auto s = p.rest();
      // First and last character of the first protocol offered: h2 gives h2, http/1.1 gives h1.
      alpn = std::string(1, static_cast<char>(s.front())) + static_cast<char>(s.back());
    }
  }
  char head[32];
  // The counts are capped at 99 to stay two digits wide. A TLS 1.3 hello with a server name, 15
  // ciphers, 16 extensions and h2 gives t13d1516h2.
  std::snprintf(head, sizeof head, "t%s%c%02zu%02zu%s", version.c_str(), h.find(kExtServerName) ? 'd' : 'i',
                std::min<size_t>(ciphers.size(), 99), std::min<size_t>(exts.size(), 99), alpn.c_str());
  // Sorting makes the hash independent of the order in which ciphers were offered.
  std::ranges::sort(ciphers);
  std::string cs;
  for (uint16_t c : ciphers) cs += (cs.empty() ? "" : ",") + Hex4(c);
  std::vector<uint16_t> sorted;
  for (uint16_t e : exts) {
    // These two are left out of the hash only; the count in head has already included them.
    if (e != kExtServerName && e != kExtALPN) sorted.push_back(e);
  }
  std::ranges::sort(sorted);
  std::string es;
  for (uint16_t e : sorted) es += (es.empty() ? "" : ",") + Hex4(e);
  std::string sigs;
  if (auto* s = h.find(kExtSignatureAlgorithms)) {
    // Signature algorithms keep their wire order, unlike the sorted lists, so reordering them
    // changes the fingerprint.
    for (uint16_t v : U16s(s->body, 2)) sigs += (sigs.empty() ? "" : ",") + Hex4(v);
  }
  const std::string c_part = sigs.empty() ? es : es + "_" + sigs;
  return std::string(head) + "_" + Sha256Prefix12(cs) + "_" + Sha256Prefix12(c_part);
}

}  // namespace lunvo::component::tlsclient::testutil

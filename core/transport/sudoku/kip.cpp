/*
 * Frames and parses the control messages, lays the two hellos out as bytes, derives the
 * record-layer keys and settles which table is used. A session starts on the pre-shared bases; the
 * hellos then carry the public keys and the nonce from which X25519SharedSecret and
 * DeriveSessionDirectionalBases give both ends the same new bases. On the client PickClientTable
 * decides whether the hello carries a table hint, and on the server ResolveClientHelloTable checks
 * that hint against the table found by probing. The functions keep no session state, so the order
 * of these steps is up to the caller.
 */
#include "transport/sudoku/kip.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/crypto/hkdf.h"
#include "common/net/read_full.h"
#include "common/utils/hex.h"
#include "transport/sudoku/constants.h"
#include "transport/sudoku/table.h"

namespace lunvo::transport::sudoku {

namespace {

using common::crypto::x25519::Key;

// Appends v in big-endian order: the shifts 24, 16, 8 and 0 each leave one byte in the low 8 bits,
// so 0x01020304 goes out as 1, 2, 3, 4.
void put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
}
// Needs four readable bytes at p. The top bytes are widened before the shift, since a plain
// uint8_t becomes a signed int and 0xA1 << 24 does not fit in one.
uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

std::array<uint8_t, 32> sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> d{};
  SHA256(b.data(), b.size(), d.data());
  return d;
}
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Wraps with %w, so callers can test for the class with Is(ErrKIPProtocol()) whatever the text
// says.
Error protocolError(std::string_view what) { return Errorf("%w: {}", ErrKIPProtocol(), what); }

Result<BaseKey> expand32(std::span<const uint8_t> prk, std::string_view label) {
  auto e = common::crypto::HkdfSha256Expand(prk, bytesOf(label), 32);
  if (!e) return Fail(e.error());
  BaseKey k{};
  std::copy(e->begin(), e->end(), k.begin());
  return k;
}

}  // namespace

const Error& ErrKIPProtocol() {
  static const Error e = Error::New("kip protocol error");
  return e;
}

// The payload is a view that is still read after the header's write has suspended, so its bytes
// must stay valid until the task ends. If the second write fails the peer has a header without its
// payload, and the stream cannot carry another message.
Task<Result<void>> WriteKIPMessage(NetConn* w, uint8_t type, std::span<const uint8_t> payload) {
  if (!w) co_return Fail(protocolError("nil writer"));
  // Two length bytes hold at most 65535. The check comes before the first write, so a refused
  // message leaves the stream untouched.
  if (payload.size() > 0xffff) co_return Fail(protocolError(fmt::format("payload too large: {}", payload.size())));
  const std::array<uint8_t, kKipHeaderSize> hdr{static_cast<uint8_t>(kKipMagic[0]), static_cast<uint8_t>(kKipMagic[1]),
                                                static_cast<uint8_t>(kKipMagic[2]), type,
                                                static_cast<uint8_t>(payload.size() >> 8),
                                                static_cast<uint8_t>(payload.size())};
  auto h = co_await w->Write(std::as_bytes(std::span(hdr)));
  if (!h) co_return Fail(h.error());
  if (!payload.empty()) {
    auto p = co_await w->Write(std::as_bytes(payload));
    if (!p) co_return Fail(p.error());
  }
  co_return Result<void>{};
}

Task<Result<KIPMessage>> ReadKIPMessage(NetConn* r) {
  if (!r) co_return Fail(protocolError("nil reader"));
  std::array<uint8_t, kKipHeaderSize> hdr{};
  auto h = co_await common::net::ReadFull(*r, std::as_writable_bytes(std::span(hdr)));
  if (!h) co_return Fail(h.error());
  // Checked before the length is used, so a stream that is not KIP is refused without waiting for
  // a payload.
  if (hdr[0] != kKipMagic[0] || hdr[1] != kKipMagic[1] || hdr[2] != kKipMagic[2]) {
    co_return Fail(protocolError("bad magic"));
  }
  KIPMessage m;
  m.Type = hdr[3];
  // 0x01, 0x2C gives 300. Two bytes cannot exceed 65535, which bounds the allocation below.
  const size_t len = size_t{hdr[4]} << 8 | hdr[5];
  if (len > 0) {
    m.Payload.resize(len);
    auto p = co_await common::net::ReadFull(*r, std::as_writable_bytes(std::span(m.Payload)));
    if (!p) co_return Fail(p.error());
  }
  co_return m;
}

// Offsets: timestamp 0, user hash 8, nonce 16, public key 32, features 64, which makes 68 bytes,
// and the hint at 68 when there is one. The decoder below uses these numbers as literals, so the
// two must change together.
std::vector<uint8_t> KIPClientHello::EncodePayload() const {
  std::vector<uint8_t> o;
  o.reserve(kClientHelloWithHintSize);
  put32(o, static_cast<uint32_t>(Timestamp >> 32));
  put32(o, static_cast<uint32_t>(Timestamp));
  o.insert(o.end(), UserHash.begin(), UserHash.end());
  o.insert(o.end(), Nonce.begin(), Nonce.end());
  o.insert(o.end(), ClientPub.begin(), ClientPub.end());
  put32(o, Features);
  // There is no flag for the hint on the wire; the receiver tells its presence from the length
  // alone.
  if (HasTableHint) put32(o, TableHint);
  return o;
}

// Nonce at 0, public key at 16, selected features at 48: 52 bytes in all.
std::vector<uint8_t> KIPServerHello::EncodePayload() const {
  std::vector<uint8_t> o;
  o.reserve(kServerHelloSize);
  o.insert(o.end(), Nonce.begin(), Nonce.end());
  o.insert(o.end(), ServerPub.begin(), ServerPub.end());
  put32(o, SelectedFeats);
  return o;
}

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> p) {
  // Only a lower bound: a tail of 1 to 3 bytes after the 68 is ignored, and so is whatever follows
  // a full hint.
  if (p.size() < kClientHelloSize) return Fail(protocolError("client hello too short"));
  KIPClientHello h;
  h.Timestamp = uint64_t{get32(p.data())} << 32 | get32(p.data() + 4);
  std::copy_n(p.begin() + 8, 8, h.UserHash.begin());
  std::copy_n(p.begin() + 16, 16, h.Nonce.begin());
  std::copy_n(p.begin() + 32, 32, h.ClientPub.begin());
  h.Features = get32(p.data() + 64);
  if (p.size() >= kClientHelloWithHintSize) {
    h.TableHint = get32(p.data() + 68);
    h.HasTableHint = true;
  }
  return h;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> p) {
  // An exact length, unlike the client hello, as there is no optional field here.
  if (p.size() != kServerHelloSize) return Fail(protocolError(fmt::format("server hello bad len: {}", p.size())));
  KIPServerHello h;
  std::copy_n(p.begin(), 16, h.Nonce.begin());
  std::copy_n(p.begin() + 16, 32, h.ServerPub.begin());
  h.SelectedFeats = get32(p.data() + 48);
  return h;
}

UserHashBytes KipUserHashFromKey(std::string_view key) {
  UserHashBytes out{};
  const std::string_view k = TrimSpace(key);
  if (k.empty()) return out;
  auto raw = common::utils::HexDecode(k);
  // A key that does not decode, or decodes to nothing, is hashed as text. "abcd" decodes, so the
  // two bytes 0xAB 0xCD are hashed and not the four letters.
  const auto d = (raw && !raw->empty()) ? sha256(*raw) : sha256(bytesOf(k));
  std::copy_n(d.begin(), 8, out.begin());
  return out;
}

std::string UserHashHex(const UserHashBytes& h) { return common::utils::HexEncode(h); }

DirectionalBases DerivePSKDirectionalBases(std::string_view seed) {
  // The hash is used as the pseudorandom key directly, without HKDF's extract step; at 32 bytes it
  // has the length that SHA-256 expansion asks for. The two labels are what makes the directions
  // differ.
  const auto prk = sha256(bytesOf(seed));
  DirectionalBases b;
  // 32 bytes never exceed HKDF's limit.
  b.c2s = *expand32(prk, kPskC2sLabel);
  b.s2c = *expand32(prk, kPskS2cLabel);
  return b;
}

Result<DirectionalBases> DeriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                       const HelloNonce& nonce) {
  const auto salt = sha256(bytesOf(seed));
  // The order, shared secret first and then the nonce, is part of the protocol: swapped at one
  // end, the bases would no longer match.
  std::vector<uint8_t> ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  const auto prk = common::crypto::HkdfSha256Extract(salt, ikm);
  DirectionalBases b;
  auto c = expand32(prk, kSessionC2sLabel);
  if (!c) return Fail(Errorf("hkdf expand c2s: %w", c.error()));
  auto s = expand32(prk, kSessionS2cLabel);
  if (!s) return Fail(Errorf("hkdf expand s2c: %w", s.error()));
  b.c2s = *c;
  b.s2c = *s;
  return b;
}

Result<Key> X25519SharedSecret(const Key* priv, std::span<const uint8_t> peerPub) {
  if (!priv) return Fail("nil priv");
  // Tested here so that a wrong length reads "parse peer pub" and a failure of the exchange itself
  // reads "ecdh".
  if (peerPub.size() != common::crypto::x25519::kKeySize) {
    return Fail(Errorf("parse peer pub: %w", common::crypto::x25519::ErrInvalidPublicKey()));
  }
  auto s = common::crypto::x25519::SharedSecret(*priv, peerPub);
  if (!s) return Fail(Errorf("ecdh: %w", s.error()));
  return s;
}

Result<ClientTableChoice> PickClientTable(const ProtocolConfig& cfg) {
  std::vector<TablePtr> cands = cfg.Tables;
  // cfg.Table counts only when the list is empty.
  if (cands.empty() && cfg.Table) cands.push_back(cfg.Table);
  if (cands.empty()) return Fail("no table configured");
  // With a single candidate there was no choice to tell the server about, so no hint is sent.
  if (cands.size() == 1) return ClientTableChoice{cands[0], cands[0]->Hint(), false};
  uint8_t b = 0;
  if (RAND_bytes(&b, 1) != 1) return Fail(Errorf("random table pick failed: %w", Error::New("secure random source failed")));
  // The remainder is the index: with two tables the byte 7 gives 1, the second one.
  const auto& t = cands[b % cands.size()];
  return ClientTableChoice{t, t->Hint(), true};
}

Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello* hello) {
  if (!probed) return Fail("nil selected table");
  // No hello, no hint, or a hint that names the probed table: nothing to resolve, so the
  // candidates are not looked at and may even be empty.
  if (!hello || !hello->HasTableHint || hello->TableHint == probed->Hint()) return probed;
  if (candidates.empty()) return Fail("no table candidates");
  for (const auto& c : candidates) {
    if (!c || c->Hint() != hello->TableHint) continue;
    // Moving to another table is allowed when both are ASCII tables. The first candidate with the
    // hint decides: if it does not fit, the hello is refused and later candidates are not tried.
    if (c == probed || (c->IsASCII && probed->IsASCII)) return c;
    return Failf("table hint {} mismatches probed uplink table", hello->TableHint);
  }
  return Failf("unknown table hint: {}", hello->TableHint);
}

}  // namespace lunvo::transport::sudoku

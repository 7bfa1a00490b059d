/*
 * Builds, encodes and parses the two ClientHellos of Encrypted Client Hello, the private inner one
 * and the public outer one that carries it. Sealing marshals the caller's hello state as the inner
 * hello, compresses and pads it, then turns the same state into the outer hello and encrypts the
 * inner one into its extension. Decoding reverses the compression with the outer hello's help, and
 * the client runs it too, to learn the exact inner bytes the server will hash. Parsed hellos are
 * views into the message they came from, so that buffer must outlive them.
 */
#include "component/tlsclient/ech_hello.h"

#include <algorithm>
#include <cstring>

#include "component/tlsclient/crypto.h"
#include "component/tlsclient/record.h"

#include <openssl/rand.h>

namespace lunvo::component::tlsclient {
namespace hpke = common::crypto::hpke;

namespace {
constexpr uint16_t kExtPaddingCode = 0x0015;
constexpr uint16_t kExtServerNameCode = 0x0000;
constexpr uint16_t kExtECHCode = 0xfe0d;
// The address of this constant identifies a rejection error; its value is not used.
constexpr int kRejectionTag = 0;

// For input that cannot be parsed, such as bad lengths or trailing bytes. Input that parses but
// breaks a rule goes through illegal() and gets a different alert.
Error malformed(std::string_view what) {
  return AlertError(kAlertDecodeError, "tls: malformed Encrypted Client Hello " + std::string(what));
}
Error illegal(std::string_view what) {
  return AlertError(kAlertIllegalParameter, "tls: invalid Encrypted Client Hello " + std::string(what));
}

// The host name of a server_name extension body, when it holds one.
std::optional<size_t> serverNameLength(std::span<const uint8_t> body) {
  Reader r(body), list, name;
  uint8_t kind = 0;
  // Just the first entry is read, and it must be of kind 0, a host name. Anything else gives no
  // length, and the padding then treats the hello as having no name.
  if (!r.block(2, list) || !list.u8(kind) || kind != 0 || !list.block(2, name)) return std::nullopt;
  return name.left();
}
}  // namespace

// Takes the first config with a supported key exchange and, within it, the first supported cipher
// pair, so the list's order decides. A list that parses but offers nothing usable gives an empty
// optional, not an error.
Result<std::optional<ECHTarget>> ChooseECHConfig(std::span<const uint8_t> list) {
  auto configs = ech::echparser::ParseECHConfigList(list);
  if (!configs) return Fail(configs.error());
  for (auto& c : *configs) {
    if (c.KemID != hpke::kKemX25519HkdfSha256 || c.PublicKey.size() != 32) continue;
    for (const auto& cs : c.SymmetricCipherSuite) {
      if (auto s = hpke::SuiteFor(cs.KDFID, cs.AEADID)) {
        return std::optional<ECHTarget>(ECHTarget{.config = c, .suite = *s, .kdf = cs.KDFID, .aead = cs.AEADID});
      }
    }
  }
  return std::optional<ECHTarget>();
}

// Hides the name's length, then rounds up to a multiple of 32. With 200 encoded bytes, a 9-byte
// name and a maximum of 32, p is 23 and the total 223; the rounding adds 31 - (222 % 32) = 1,
// giving 24 bytes of padding and 224 in all.
size_t ECHInnerPadding(size_t encoded_len, std::optional<size_t> server_name_len, uint8_t max_name_length) {
  size_t p = 0;
  if (server_name_len) {
    // A name at or above the maximum gets no name padding; the comparison also keeps the
    // subtraction from going below zero.
    p = *server_name_len < max_name_length ? max_name_length - *server_name_len : 0;
  } else {
    // The 9 covers extension type, extension length, list length (2 bytes each), name kind (1) and
    // name length (2).
    p = 9 + static_cast<size_t>(max_name_length);  // the size of a server_name extension of that name
  }
  const size_t total = encoded_len + p;
  // The test for zero keeps total - 1 from wrapping around.
  if (total > 0) p += 31 - ((total - 1) % 32);
  return p;
}

std::optional<std::span<const uint8_t>> RawHello::Find(uint16_t code) const {
  for (const auto& [c, b] : extensions) {
    if (c == code) return b;
  }
  return std::nullopt;
}

// The fields are spans into msg, nothing is copied. with_header says whether the four-byte
// handshake header comes first; without it msg starts at legacy_version.
Result<RawHello> ParseRawHello(std::span<const uint8_t> msg, bool with_header) {
  Reader r(msg), sid, suites, comp, exts;
  if (with_header) {
    uint8_t type = 0;
    uint32_t len = 0;
    // The header's length must match the remaining bytes exactly, so a truncated message and one
    // with a second message behind it are both refused.
    if (!r.u8(type) || type != 1 || !r.u24(len) || len != r.left()) return Fail(malformed("client hello header"));
  }
  RawHello h;
  if (!r.u16(h.legacy_version) || !r.bytes(32, h.random) || !r.block(1, sid) || sid.left() > 32 ||
      !r.block(2, suites) || suites.left() % 2 != 0 || !r.block(1, comp)) {
    return Fail(malformed("client hello"));
  }
  h.session_id = sid.rest();
  h.cipher_suites = suites.rest();
  h.compression = comp.rest();
  if (!r.block(2, exts) || !r.empty()) return Fail(malformed("client hello extensions"));
  while (!exts.empty()) {
    uint16_t code = 0;
    Reader e;
    if (!exts.u16(code) || !exts.block(2, e)) return Fail(malformed("client hello extension"));
    // Rejecting repeats here means Find has at most one match in a hello parsed by this function.
    for (const auto& [c, b] : h.extensions) {
      if (c == code) return Fail(illegal("hello: duplicate extension"));
    }
    h.extensions.emplace_back(code, e.rest());
  }
  return h;
}

namespace {
// Session ID and extensions are passed separately because the encoded inner hello uses an empty ID
// and a compressed list while the other fields stay as parsed.
void writeBody(Writer& w, const RawHello& h, std::span<const uint8_t> session_id,
               const std::vector<std::pair<uint16_t, std::span<const uint8_t>>>& exts) {
  w.u16(h.legacy_version);
  w.raw(h.random);
  w.u8(static_cast<uint8_t>(session_id.size()));
  w.raw(session_id);
  w.u16(static_cast<uint16_t>(h.cipher_suites.size()));
  w.raw(h.cipher_suites);
  w.u8(static_cast<uint8_t>(h.compression.size()));
  w.raw(h.compression);
  const size_t el = w.Open(2);
  for (const auto& [c, b] : exts) {
    w.u16(c);
    w.u16(static_cast<uint16_t>(b.size()));
    w.raw(b);
  }
  w.Close(el);
}
}  // namespace

Bytes MarshalRawHello(const RawHello& h, std::span<const uint8_t> session_id) {
  Writer w;
  w.u8(1);
  const size_t l = w.Open(3);
  writeBody(w, h, session_id, h.extensions);
  w.Close(l);
  return w.take();
}

// Extensions listed in compress are replaced by one list of their codes, to be copied from the
// outer hello later. They gather where the first of them stood: A, X, B, Y with X and Y compressed
// becomes A, (X, Y), B. Decoding therefore gives A, X, Y, B, which can differ from inner_msg.
Result<Bytes> EncodeClientHelloInner(std::span<const uint8_t> inner_msg, std::span<const uint16_t> compress,
                                     uint8_t max_name_length) {
  auto h = ParseRawHello(inner_msg);
  if (!h) return Fail(h.error());
  Writer refs;
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> exts;
  size_t refs_at = SIZE_MAX;
  size_t n_refs = 0;
  const size_t rl = refs.Open(1);
  for (const auto& [c, b] : h->extensions) {
    // A padding extension is dropped, as the zero bytes added at the end take over its purpose.
    if (c == kExtPaddingCode) continue;
    if (std::ranges::find(compress, c) != compress.end()) {
      if (refs_at == SIZE_MAX) {
        // The placeholder is remembered by index because later insertions may move the vector's
        // storage. Its body is filled in once the code list is complete.
        refs_at = exts.size();
        exts.emplace_back(kExtECHOuterExtensions, std::span<const uint8_t>());
      }
      refs.u16(c);
      ++n_refs;
      continue;
    }
    exts.emplace_back(c, b);
  }
  refs.Close(rl);
  const Bytes refs_body = refs.take();
  // The entry is a view of refs_body, which has to stay alive until writeBody has copied it.
  if (n_refs > 0) exts[refs_at].second = refs_body;
  Writer w;
  // The session ID is left empty here; the decoder restores it from the outer hello.
  writeBody(w, *h, {}, exts);
  Bytes out = w.take();
  std::optional<size_t> name_len;
  if (auto sn = h->Find(kExtServerNameCode)) name_len = serverNameLength(*sn);
  out.resize(out.size() + ECHInnerPadding(out.size(), name_len, max_name_length), 0);
  return out;
}

Result<Bytes> DecodeClientHelloInner(std::span<const uint8_t> encoded, std::span<const uint8_t> outer_msg) {
  auto outer = ParseRawHello(outer_msg);
  if (!outer) return Fail(outer.error());
  // The encoded hello is followed by its padding: read the fields, then check the rest is zero.
  Reader r(encoded), sid, suites, comp, exts;
  RawHello h;
  // Unlike ParseRawHello, this demands an empty session ID and allows bytes after the extensions,
  // so the two parsers are not interchangeable.
  if (!r.u16(h.legacy_version) || !r.bytes(32, h.random) || !r.block(1, sid) || !sid.empty() || !r.block(2, suites) ||
      suites.left() % 2 != 0 || !r.block(1, comp) || !r.block(2, exts)) {
    return Fail(malformed("inner hello"));
  }
  for (uint8_t b : r.rest()) {
    if (b != 0) return Fail(illegal("inner hello padding"));
  }
  h.cipher_suites = suites.rest();
  h.compression = comp.rest();
  size_t next_outer = 0;  // referenced extensions must follow the outer hello's order
  bool saw_refs = false;
  bool saw_inner_ech = false;
  while (!exts.empty()) {
    uint16_t code = 0;
    Reader e;
    if (!exts.u16(code) || !exts.block(2, e)) return Fail(malformed("inner hello extension"));
    if (code == kExtECHOuterExtensions) {
      Reader list;
      if (saw_refs) return Fail(illegal("inner hello: repeated ech_outer_extensions"));
      saw_refs = true;
      if (!e.block(1, list) || !e.empty() || list.empty() || list.left() % 2 != 0) {
        return Fail(malformed("ech_outer_extensions"));
      }
      // The cursor moves forward through the outer extensions and does not return. If the outer
      // order is 10, 13, 43, the references 10, 43 succeed, while 43, 10 fail because the search
      // for 10 starts after 43. It also bounds the work to one pass over the outer list.
      for (uint16_t ref = 0; list.u16(ref);) {
        // Following this reference would copy the outer ciphertext extension into the inner hello.
        if (ref == kExtECHCode) return Fail(illegal("inner hello: ech_outer_extensions names encrypted_client_hello"));
        while (next_outer < outer->extensions.size() && outer->extensions[next_outer].first != ref) ++next_outer;
        if (next_outer == outer->extensions.size()) {
          return Fail(illegal("inner hello: ech_outer_extensions names an extension the outer hello lacks"));
        }
        h.extensions.push_back(outer->extensions[next_outer++]);
      }
      continue;
    }
    if (code == kExtECHCode) {
      // The inner form is a single type byte, so the length is tested before that byte is read.
      if (e.left() != 1 || e.rest()[0] != kECHInner) return Fail(illegal("inner hello: not an inner ECH extension"));
      saw_inner_ech = true;
    }
    h.extensions.emplace_back(code, e.rest());
  }
  if (!saw_inner_ech) return Fail(illegal("inner hello: no inner ECH extension"));
  // Duplicates are checked after expansion, since a referenced extension can repeat one that was
  // written out directly.
  for (size_t i = 0; i < h.extensions.size(); ++i) {
    for (size_t j = i + 1; j < h.extensions.size(); ++j) {
      if (h.extensions[i].first == h.extensions[j].first) return Fail(illegal("inner hello: duplicate extension"));
    }
  }
  // The inner hello takes over the outer session ID, the one the server sees and echoes. The
  // extensions still point into encoded and outer_msg until this copies them.
  return MarshalRawHello(h, outer->session_id);
}

// The payload must stay the last field: ECHOuterAAD finds it by counting back from the end of the
// body.
Bytes MarshalECHOuter(const ECHOuterExt& e) {
  Writer w;
  w.u8(kECHOuter);
  w.u16(e.kdf);
  w.u16(e.aead);
  w.u8(e.config_id);
  w.u16(static_cast<uint16_t>(e.enc.size()));
  w.raw(e.enc);
  w.u16(static_cast<uint16_t>(e.payload.size()));
  w.raw(e.payload);
  return w.take();
}

// Three results are possible: an error, an empty optional for the inner marker, and the parsed
// fields for the outer form. An empty enc is accepted, an empty payload is not.
Result<std::optional<ECHOuterExt>> ParseECHExt(std::span<const uint8_t> body) {
  Reader r(body), enc, payload;
  uint8_t type = 0;
  if (!r.u8(type)) return Fail(malformed("extension"));
  if (type == kECHInner) {
    if (!r.empty()) return Fail(malformed("extension"));
    return std::optional<ECHOuterExt>();
  }
  if (type != kECHOuter) return Fail(illegal("extension type"));
  ECHOuterExt e;
  if (!r.u16(e.kdf) || !r.u16(e.aead) || !r.u8(e.config_id) || !r.block(2, enc) || !r.block(2, payload) || !r.empty() ||
      payload.empty()) {
    return Fail(malformed("extension"));
  }
  e.enc.assign(enc.rest().begin(), enc.rest().end());
  e.payload.assign(payload.rest().begin(), payload.rest().end());
  return std::optional<ECHOuterExt>(std::move(e));
}

// The zero byte ends the label and is part of it. The config is appended as received, because both
// sides must feed identical bytes into the HPKE set-up.
Bytes ECHInfo(std::span<const uint8_t> config_raw) {
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config_raw.begin(), config_raw.end());
  return info;
}

Result<Bytes> ECHOuterAAD(std::span<const uint8_t> outer_msg) {
  auto h = ParseRawHello(outer_msg);
  if (!h) return Fail(h.error());
  auto body = h->Find(kExtECHCode);
  if (!body) return Fail(illegal("outer hello: no ECH extension"));
  auto ext = ParseECHExt(*body);
  if (!ext) return Fail(ext.error());
  if (!*ext) return Fail(illegal("outer hello: inner ECH extension"));
  // The payload is the last field of the extension body; zero it in place.
  Bytes aad(outer_msg.begin() + 4, outer_msg.end());
  // The body is a view into outer_msg, so pointer arithmetic gives its position; the 4 accounts
  // for the header left out of aad. If the body ends at offset 350 and the payload has 200 bytes,
  // aad is zeroed from 146 up to 346.
  const size_t payload_end = static_cast<size_t>(body->data() + body->size() - outer_msg.data()) - 4;
  std::fill(aad.begin() + static_cast<std::ptrdiff_t>(payload_end - (*ext)->payload.size()),
            aad.begin() + static_cast<std::ptrdiff_t>(payload_end), 0);
  return aad;
}

Bytes ECHConfirmation(const EVP_MD* md, std::span<const uint8_t> inner_random, std::string_view label,
                      std::span<const uint8_t> transcript_hash) {
  // The empty salt becomes a block of zeros in HkdfExtract.
  const Bytes prk = HkdfExtract(md, {}, inner_random);
  return HkdfExpandLabel(md, prk, label, transcript_hash, 8);
}

// Computes the 8 bytes a server that accepted the inner hello puts at the end of its random. They
// cannot cover themselves, so the hash is taken over both messages with that part zeroed.
Bytes ECHServerHelloConfirmation(const EVP_MD* md, std::span<const uint8_t> inner_msg,
                                 std::span<const uint8_t> server_hello) {
  Bytes t(inner_msg.begin(), inner_msg.end());
  const size_t at = t.size();
  t.insert(t.end(), server_hello.begin(), server_hello.end());
  // header (4) + legacy_version (2) + random (32): the random's last 8 bytes end at 38.
  if (server_hello.size() >= 38) std::fill(t.begin() + static_cast<std::ptrdiff_t>(at + 30), t.begin() + static_cast<std::ptrdiff_t>(at + 38), 0);
  // The inner random follows the four-byte header and two-byte version. A shorter message is used
  // whole, which avoids slicing past its end.
  const size_t rand_off = 6;
  return ECHConfirmation(md, inner_msg.size() >= rand_off + 32 ? inner_msg.subspan(rand_off, 32) : inner_msg,
                         "ech accept confirmation", Digest(md, t));
}

// The retry configs travel inside the error as its detail, and the wrapped alert tells the peer
// why the handshake ended.
Error ECHRejectionError(std::vector<uint8_t> retry_configs) {
  return Error::Tagged("tls: server rejected ECH", &kRejectionTag,
                       AlertError(kAlertECHRequired, "tls: server rejected ECH"),
                       std::make_shared<const std::vector<uint8_t>>(std::move(retry_configs)));
}

std::optional<std::vector<uint8_t>> ECHRetryConfigs(const Error& err) {
  const Error e = err.FindTag(&kRejectionTag);
  // An empty optional means this was no such rejection. A rejection without retry configs gives an
  // empty vector instead, so callers can tell the two apart.
  if (!e || !e.Detail()) return std::nullopt;
  return *static_cast<const std::vector<uint8_t>*>(e.Detail().get());
}

}  // namespace lunvo::component::tlsclient

namespace lunvo::component::tlsclient {

// On success st describes the outer hello, ready to send, while the inner random, name and message
// survive just in the result. Failures after the first marshal leave st partly changed, so it
// should not be sent then.
Result<ECHClientState> SealClientHello(HelloState& st, const ECHTarget& target) {
  if (!st.tls13) return Fail("tls: Encrypted Client Hello needs TLS 1.3");
  ExtTemplate* ech = st.Find(kExtECH);
  if (!ech) {
    st.extensions.push_back({.kind = ExtKind::Opaque, .code = kExtECH});
    // The pointer is taken after the insertion, which may have moved the elements.
    ech = &st.extensions.back();
  }
  ech->kind = ExtKind::Opaque;
  ech->body = {kECHInner};
  st.Marshal();
  ECHClientState out;
  // Saved now because the steps below overwrite both fields with the outer hello's values.
  out.inner_random = st.random;
  out.server_name = st.server_name;
  out.public_name.assign(target.config.PublicName.begin(), target.config.PublicName.end());
  auto encoded = EncodeClientHelloInner(st.raw, kECHCompressed, target.config.MaxNameLength);
  if (!encoded) return Fail(encoded.error());
  auto setup = hpke::SetupBaseS(target.suite, target.config.PublicKey, ECHInfo(target.config.Raw));
  if (!setup) return Fail(setup.error());
  ECHOuterExt ext{.kdf = target.kdf,
                  .aead = target.aead,
                  .config_id = target.config.ConfigID,
                  .enc = Bytes(setup->enc.begin(), setup->enc.end()),
                  .payload = Bytes(encoded->size() + hpke::kTagSize, 0)};
  // The outer hello needs a random of its own; reusing the inner one would expose the secret input
  // of the acceptance check.
  st.random.resize(32);
  if (RAND_bytes(st.random.data(), 32) != 1) return Fail("tls: no randomness for the outer hello");
  st.server_name = out.public_name;
  ech = st.Find(kExtECH);
  ech->body = MarshalECHOuter(ext);
  st.Marshal();
  // The associated data is the outer hello with a zeroed payload, so it can be computed before the
  // ciphertext exists and matches what the server derives from the finished message.
  auto aad = ECHOuterAAD(st.raw);
  if (!aad) return Fail(aad.error());
  auto sealed = setup->context.Seal(*aad, *encoded);
  if (!sealed) return Fail(sealed.error());
  ext.payload = std::move(*sealed);
  ech->body = MarshalECHOuter(ext);
  // The lengths are part of the associated data. If marshaling again changed the size, the server
  // would derive different data and could not open the payload.
  const size_t before = st.raw.size();
  st.Marshal();
  if (st.raw.size() != before) return Fail("tls: outer hello changed size while sealing");
  // Uses the decoded form, not the first marshaled one, because compression may have reordered
  // extensions and the transcript must match the server's.
  auto inner = DecodeClientHelloInner(*encoded, st.raw);
  if (!inner) return Fail(inner.error());
  out.inner_msg = std::move(*inner);
  return out;
}

}  // namespace lunvo::component::tlsclient

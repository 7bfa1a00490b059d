/*
 * Answers TLS 1.3 clients as a server. ReadClientHello collects the hello plus whatever arrived
 * behind it, ParseClientHello turns the message into a ClientHelloInfo, and ServerHandshake takes
 * both, first letting OpenECH replace an outer hello with its decrypted inner one. serverFlight
 * then computes, without any I/O, the bytes to send and the secrets needed afterwards.
 * ServerHandshake writes them, checks the client's Finished and moves the socket and record layer
 * into a ServerConn. Each secret depends on what the transcript holds when it is derived, so the
 * order of transcript additions and key changes must stay as it is.
 */
#include "component/tlsserver/server.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/base/stream_conn.h"
#include "common/base/tls_layer.h"
#include "common/crypto/x25519mlkem768.h"

#include "component/tlsclient/crypto.h"
#include "component/tlsclient/ech_hello.h"
#include "component/tlsclient/hello.h"
#include "component/tlsclient/key_share.h"
#include "component/tlsclient/verify.h"

namespace lunvo::component::tlsserver {
namespace {

using namespace tlsclient;

// A client hello larger than this is refused (real ones stay far below).
constexpr size_t kMaxHello = 16384;

// Built without an alert code of its own; OpenECH rewraps such an error as illegal_parameter when
// it comes from an inner hello.
Error malformed(std::string_view what) { return Error::New(fmt::format("tls: malformed client hello ({})", what)); }

// Puts the 4-byte handshake header, a type and a 24-bit big-endian length, before the body. Type 8
// with a 512-byte body starts 08 00 02 00. The body must be shorter than 2^24 bytes, since higher
// length bits are not encoded.
Bytes handshakeMessage(uint8_t type, std::span<const uint8_t> body) {
  Bytes m = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The application-data side of a finished server handshake.
class ServerConn final : public WrappedConn<>, public TLSLayer {
public:
  ServerConn(NetConnPtr inner, std::unique_ptr<RecordLayer> rec) : WrappedConn(std::move(inner)), rec_(std::move(rec)) {}
  ~ServerConn() override { (void)Close(); }

  // Serves leftover plaintext first, then the end of stream, then the next buffered record, and
  // touches the socket only when no whole record is buffered. With a 1000-byte record and a
  // 300-byte buf, the first call returns 300 and leaves 700 in pending_ for later calls.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    co_await QuietCancellation();
    while (true) {
      if (off_ < pending_.size()) {
        const size_t n = std::min(buf.size(), pending_.size() - off_);
        std::memcpy(buf.data(), pending_.data() + off_, n);
        off_ += n;
        co_return n;
      }
      if (eof_) co_return Fail(errors::EOF_());
      auto rec = rec_->Next();
      if (!rec) co_return Fail(rec.error());
      if (!*rec) {
        // Next had no complete record, so the read goes straight into the record layer's own
        // buffer. Commit reports how many bytes really arrived, and the loop tries again because
        // one read may still be short of a record.
        auto space = rec_->ReadSpace(rec_->Want());
        auto n = co_await inner_->Read(std::as_writable_bytes(space));
        if (!n) co_return Fail(n.error());
        rec_->Commit(*n);
        continue;
      }
      const auto& r = **rec;
      if (r.type == kRecordApplicationData) {
        // Replacing pending_ loses nothing: this point is reached only once off_ has caught up
        // with its size. An empty record leaves nothing to deliver and the loop goes on to the
        // next one.
        pending_.assign(r.data.begin(), r.data.end());
        off_ = 0;
      } else if (r.type == kRecordAlert) {
        eof_ = true;
      } else if (r.type != kRecordHandshake) {  // post-handshake messages are ignored
        co_return Fail(AlertError(kAlertUnexpectedMessage, "tls: unexpected record from the client"));
      }
    }
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    co_await QuietCancellation();
    Bytes out;
    rec_->Seal(kRecordApplicationData, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), out);
    auto w = co_await inner_->Write(std::as_bytes(std::span(out)));
    if (!w) co_return Fail(w.error());
    // Reports the plaintext length, because the sealed bytes in out are longer than what the
    // caller passed in.
    co_return buf.size();
  }
  Result<void> Close() override { return inner_ ? inner_->Close() : Result<void>{}; }
  const std::string& Protocol() const { return protocol_; }
  void SetProtocol(std::string p) { protocol_ = std::move(p); }

  // Only TLS 1.3 is served, and a connection exists once its handshake is done.
  bool HandshakeComplete() const override { return true; }
  uint16_t NegotiatedVersion() const override { return tls::VersionTLS13; }
  NetConn* RecordConn() const override { return inner_.get(); }
  size_t DecryptedPending() const override { return pending_.size() - off_; }
  // Shares off_ with Read, so bytes taken here are not delivered a second time. A caller that goes
  // on with RecordConn directly has to drain this plaintext before the undecrypted bytes, as it
  // came earlier in the stream.
  size_t TakeDecrypted(std::span<std::byte> out) override {
    const size_t n = std::min(out.size(), pending_.size() - off_);
    if (n > 0) std::memcpy(out.data(), pending_.data() + off_, n);
    off_ += n;
    return n;
  }
  size_t UndecryptedPending() const override { return rec_->Buffered(); }
  size_t TakeUndecrypted(std::span<std::byte> out) override {
    return rec_->TakeBuffered(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }

private:
  std::unique_ptr<RecordLayer> rec_;
  std::string protocol_;
  // Plaintext of the latest application-data record; the bytes from off_ onwards are still
  // undelivered, and off_ never passes the size.
  Bytes pending_;
  size_t off_ = 0;
  bool eof_ = false;
};

}  // namespace

// Walks the message with nested readers, each limited to its own length-prefixed block. Unknown
// extensions are skipped, and a repeated server name, ECH or key share value overwrites the
// earlier one.
Result<ClientHelloInfo> ParseClientHello(std::span<const uint8_t> msg) {
  ClientHelloInfo h;
  Reader r(msg), sid, suites, comp, exts;
  uint8_t type = 0;
  uint32_t len = 0;
  uint16_t legacy = 0;
  // Type 1 is ClientHello. The length must match the remaining bytes exactly, so msg has to hold
  // one whole message and nothing more.
  if (!r.u8(type) || type != 1 || !r.u24(len) || len != r.left()) return Fail(malformed("header"));
  h.raw.assign(msg.begin(), msg.end());
  std::span<const uint8_t> random;
  if (!r.u16(legacy) || !r.bytes(32, random) || !r.block(1, sid) || sid.left() > 32 || !r.block(2, suites) ||
      suites.left() % 2 != 0 || !r.block(1, comp)) {
    return Fail(malformed("fixed fields"));
  }
  h.random.assign(random.begin(), random.end());
  h.session_id.assign(sid.rest().begin(), sid.rest().end());
  // Suites are two bytes each and the block length was checked to be even, so the loop ends with
  // no byte left over.
  for (uint16_t s = 0; suites.u16(s);) h.cipher_suites.push_back(s);
  // A hello may end without an extensions block. It parses, but tls13 stays false and serverFlight
  // refuses it later.
  if (r.empty()) return h;
  if (!r.block(2, exts) || !r.empty()) return Fail(malformed("extensions"));
  while (!exts.empty()) {
    uint16_t code = 0;
    Reader e;
    if (!exts.u16(code) || !exts.block(2, e)) return Fail(malformed("extension"));
    if (code == kExtServerName) {
      Reader list, name;
      uint8_t kind = 0;
      if (!e.block(2, list) || !list.u8(kind) || !list.block(2, name)) return Fail(malformed("server name"));
      // Name type 0 is a host name; only the first entry of the list is looked at.
      if (kind == 0) h.server_name.assign(name.rest().begin(), name.rest().end());
    } else if (code == kExtECH) {
      h.ech.assign(e.rest().begin(), e.rest().end());
      // Recorded apart from the body, since an empty body would otherwise look the same as no
      // extension.
      h.ech_sent = true;
    } else if (code == kExtALPN) {
      Reader list;
      if (!e.block(2, list) || !e.empty()) return Fail(malformed("alpn"));
      while (!list.empty()) {
        Reader name;
        if (!list.block(1, name) || name.empty()) return Fail(malformed("alpn protocol"));
        h.alpn.emplace_back(name.rest().begin(), name.rest().end());
      }
    } else if (code == kExtSupportedVersions) {
      Reader list;
      if (!e.block(1, list)) return Fail(malformed("versions"));
      for (uint16_t v = 0; list.u16(v);) h.tls13 = h.tls13 || v == 0x0304;
    } else if (code == kExtKeyShare) {
      Reader list;
      if (!e.block(2, list)) return Fail(malformed("key share"));
      while (!list.empty()) {
        uint16_t group = 0;
        Reader key;
        if (!list.u16(group) || !list.block(2, key)) return Fail(malformed("key share entry"));
        const auto k = key.rest();
        // A share whose size does not fit its group is passed over rather than refused, so a
        // non-empty share field always has the exact length that later code relies on.
        if (group == kGroupX25519 && k.size() == 32) h.x25519_share.assign(k.begin(), k.end());
        if (group == kGroupX25519MLKEM768 && k.size() == 1216) h.mlkem_share.assign(k.begin(), k.end());
      }
    }
  }
  // The hybrid share is 1184 bytes of ML-KEM key followed by 32 bytes of X25519. Filling in the
  // tail lets a client that sent only the hybrid share pass serverFlight's X25519 check. It runs
  // after the loop so that a separate X25519 share wins whatever the extension order.
  if (h.x25519_share.empty() && !h.mlkem_share.empty()) h.x25519_share.assign(h.mlkem_share.end() - 32, h.mlkem_share.end());
  return h;
}

// Alternates between parsing the whole records in f.all and reading more. The hello may be split
// over several records, so payloads are joined in f.message while at marks the first unparsed
// record.
Task<Result<FirstFlight>> ReadClientHello(NetConn& conn, std::function<Task<Result<void>>(Bytes)> mirror) {
  co_await QuietCancellation();
  FirstFlight f;
  size_t at = 0;  // start of the next record in f.all
  while (true) {
    // Whole records so far: gather their handshake payload.
    while (f.all.size() >= at + 5) {
      if (f.all[at] != kRecordHandshake) co_return Fail(malformed("not a handshake record"));
      // The length is the last two bytes of the 5-byte record header: 02 00 means 512, and at then
      // moves on by 517.
      const size_t len = static_cast<size_t>(f.all[at + 3]) << 8 | f.all[at + 4];
      if (len == 0 || len > kMaxPlaintext) co_return Fail(malformed("record length"));
      if (f.all.size() < at + 5 + len) break;
      f.message.insert(f.message.end(), f.all.begin() + static_cast<long>(at + 5),
                       f.all.begin() + static_cast<long>(at + 5 + len));
      at += 5 + len;
      if (f.message.size() >= 4) {
        // Needs the 4-byte handshake header first. 01 00 02 00 announces 512 body bytes, so want
        // is 516; the size limit applies before the body has arrived.
        const size_t want = 4 + (static_cast<size_t>(f.message[1]) << 16 | f.message[2] << 8 | f.message[3]);
        if (f.message[0] != 1 || want > kMaxHello) co_return Fail(malformed("message length"));
        if (f.message.size() >= want) {
          if (f.message.size() > want) co_return Fail(malformed("data after the hello"));
          // at already points past the record that completed the hello, so rest starts at a record
          // boundary and may end in a partial record.
          f.rest.assign(f.all.begin() + static_cast<long>(at), f.all.end());
          co_return f;
        }
      }
    }
    // Bounds the raw bytes held while the hello is incomplete: the hello limit plus room for 64
    // record headers, 16704 bytes in all.
    if (f.all.size() > kMaxHello + 64 * 5) co_return Fail(malformed("too long"));
    Bytes buf(4096);
    auto n = co_await conn.Read(std::as_writable_bytes(std::span(buf)));
    if (!n) co_return Fail(n.error());
    buf.resize(*n);
    if (mirror) {
      // The mirror gets a copy and is awaited before these bytes are parsed, so it has seen even
      // the bytes of a hello that is then refused. Its failure ends the read.
      auto m = co_await mirror(buf);
      if (!m) co_return Fail(m.error());
    }
    f.all.insert(f.all.end(), buf.begin(), buf.end());
  }
}

namespace {

// The server's whole first flight and the keys that follow it.
struct Flight {
  Bytes out;
  std::unique_ptr<RecordLayer> rec;
  const Suite* suite = nullptr;
  // The client handshake secret, the client and server application secrets, and the verify data
  // the client's Finished must carry.
  Bytes c_hs, c_ap, s_ap, client_finished;
  std::string protocol;  // ALPN
};

std::string chooseProtocol(const ClientHelloInfo& hello, const ServerIdentity& id) {
  // The outer loop runs over our list, so our order decides: with h2 before http/1.1 here, a
  // client offering http/1.1 then h2 gets h2.
  for (const auto& ours : id.alpn) {
    if (std::ranges::find(hello.alpn, ours) != hello.alpn.end()) return ours;
  }
  return {};
}

// Builds ServerHello, EncryptedExtensions, Certificate, CertificateVerify and Finished in one
// pass, adding each to the transcript as soon as it is complete. The client's Finished can be
// computed in advance because no client certificate is requested, so nothing else enters the
// transcript before it.
Result<Flight> serverFlight(const ClientHelloInfo& hello, const ServerIdentity& id) {
  if (!hello.tls13) return Fail(AlertError(kAlertProtocolVersion, "tls: client does not offer TLS 1.3"));
  if (hello.x25519_share.empty()) return Fail(AlertError(kAlertHandshakeFailure, "tls: no X25519 key share"));
  const Suite* suite = nullptr;
  // The client's order decides here: its first suite that FindSuite knows as a TLS 1.3 one is
  // taken.
  for (uint16_t s : hello.cipher_suites) {
    const Suite* f = FindSuite(s);
    if (f && f->tls13) {
      suite = f;
      break;
    }
  }
  if (!suite) return Fail(AlertError(kAlertHandshakeFailure, "tls: no TLS 1.3 cipher suite in common"));
  // The hybrid group when the client offers it (as current servers prefer), else X25519.
  uint16_t group = kGroupX25519;
  Bytes server_share, shared;
  if (!hello.mlkem_share.empty()) {
    auto r = common::crypto::x25519mlkem768::Respond(hello.mlkem_share);
    if (!r) return Fail(AlertError(kAlertIllegalParameter, r.error().message()));
    group = kGroupX25519MLKEM768;
    server_share.assign(r->key_share.begin(), r->key_share.end());
    shared.assign(r->shared_secret.begin(), r->shared_secret.end());
    OPENSSL_cleanse(r->shared_secret.data(), r->shared_secret.size());
  } else {
    auto share = NewKeyShare(kGroupX25519);
    if (!share) return Fail(share.error());
    auto agreed = (*share)->Agree(hello.x25519_share);
    if (!agreed) return Fail(AlertError(kAlertIllegalParameter, agreed.error().message()));
    const auto pub = (*share)->Public();
    server_share.assign(pub.begin(), pub.end());
    shared = std::move(*agreed);
  }

  Writer sh;
  sh.u16(0x0303);
  Bytes random(32);
  RAND_bytes(random.data(), 32);
  sh.raw(random);
  const size_t sl = sh.Open(1);
  // TLS 1.3 requires the client's session id to be echoed unchanged, even though no session is
  // resumed.
  sh.raw(hello.session_id);
  sh.Close(sl);
  sh.u16(suite->id);
  sh.u8(0);
  const size_t el = sh.Open(2);
  sh.u16(kExtSupportedVersions);
  sh.u16(2);
  sh.u16(0x0304);
  sh.u16(kExtKeyShare);
  const size_t ksl = sh.Open(2);
  sh.u16(group);
  const size_t kl = sh.Open(2);
  sh.raw(server_share);
  sh.Close(kl);
  sh.Close(ksl);
  sh.Close(el);

  const EVP_MD* md = suite->md();
  const size_t hl = suite->HashLen();
  Bytes server_hello = handshakeMessage(2, sh.take());
  if (hello.ech_accepted) {
    // The last 8 bytes of our random tell the client its inner hello was used.
    const Bytes confirm = tlsclient::ECHServerHelloConfirmation(md, hello.raw, server_hello);
    // The random starts at offset 6, after the 4-byte header and 2-byte version, so its last 8
    // bytes are at 30 to 37. They must be patched before ServerHello enters the transcript, or the
    // two sides would derive different keys.
    std::copy(confirm.begin(), confirm.end(), server_hello.begin() + 30);
  }
  Transcript transcript;
  transcript.SetHash(md);
  // After an accepted ECH this is the inner hello, which is the one the client hashes too.
  transcript.Add(hello.raw);
  transcript.Add(server_hello);
  // Stands in for the missing pre-shared key in the early secret and for the missing input in the
  // master secret.
  const Bytes zeros(hl, 0);
  const Bytes early = HkdfExtract(md, {}, zeros);
  const Bytes hs_secret = HkdfExtract(md, HkdfExpandLabel(md, early, "derived", Digest(md, {}), hl), shared);
  // Both handshake secrets cover exactly the client hello and ServerHello, so they are derived
  // before anything else is added.
  const Bytes c_hs = HkdfExpandLabel(md, hs_secret, "c hs traffic", transcript.Current(), hl);
  const Bytes s_hs = HkdfExpandLabel(md, hs_secret, "s hs traffic", transcript.Current(), hl);

  auto rec = std::make_unique<RecordLayer>();
  rec->SetPlainVersion(0x0303);
  Flight f;
  Bytes& out = f.out;
  // ServerHello is sealed before the write keys are set because the client needs it in plaintext
  // to derive those keys. The change_cipher_spec record after it is also plaintext and, not being
  // a handshake message, stays out of the transcript.
  rec->Seal(kRecordHandshake, server_hello, out);
  out.insert(out.end(), {kRecordChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01});
  rec->SetWriteTLS13(*suite, HkdfExpandLabel(md, s_hs, "key", {}, suite->KeyLen()), HkdfExpandLabel(md, s_hs, "iv", {}, 12));
  // A client whose encrypted hello we could not use gets the configurations to retry with.
  Writer eew;
  const size_t eel = eew.Open(2);
  if (!hello.ech_accepted && !hello.ech.empty() && hello.ech[0] == tlsclient::kECHOuter) {
    const Bytes list = RetryConfigList(id.ech_keys);
    if (!list.empty()) {
      eew.u16(kExtECH);
      eew.u16(static_cast<uint16_t>(list.size()));
      eew.raw(list);
    }
  }
  f.protocol = chooseProtocol(hello, id);
  if (!f.protocol.empty()) {
    eew.u16(kExtALPN);
    const size_t al = eew.Open(2);
    // ALPN carries a list even for a single choice, hence three nested lengths: extension, list
    // and name. For h2 they are 5, 3 and 2.
    const size_t pl = eew.Open(2);
    const size_t nl = eew.Open(1);
    eew.raw(std::string_view(f.protocol));
    eew.Close(nl);
    eew.Close(pl);
    eew.Close(al);
  }
  eew.Close(eel);
  const Bytes ee = handshakeMessage(8, eew.take());
  transcript.Add(ee);
  Writer cert;
  // An empty request context, as this certificate was not asked for by a CertificateRequest.
  cert.u8(0);
  const size_t cl = cert.Open(3);
  const auto entry = [&cert](const std::string& der) {
    const size_t one = cert.Open(3);
    cert.raw(std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
    cert.Close(one);
    // Each certificate entry ends with its own extension block, empty here.
    cert.u16(0);
  };
  entry(id.certificate_der);
  for (const auto& der : id.intermediates) entry(der);
  cert.Close(cl);
  const Bytes certificate = handshakeMessage(11, cert.take());
  transcript.Add(certificate);
  uint16_t scheme = 0;
  // The scheme follows from the key type alone: Ed25519, ECDSA P-256 with SHA-256, and RSA-PSS
  // with SHA-256 for every other type.
  switch (EVP_PKEY_get_id(id.key)) {
    case EVP_PKEY_ED25519: scheme = 0x0807; break;
    case EVP_PKEY_EC: scheme = 0x0403; break;
    default: scheme = 0x0804; break;
  }
  // 64 spaces, the context string with its terminating zero, the transcript hash.
  static constexpr char kContext[] = "TLS 1.3, server CertificateVerify";
  // Taken after Certificate and before CertificateVerify is added, since the signature cannot
  // cover itself.
  const Bytes th = transcript.Current();
  // Filling with 0x20 provides the 64 leading spaces. sizeof counts the terminating zero, so the
  // context takes 34 bytes and a SHA-256 suite signs 64 + 34 + 32 = 130 bytes.
  Bytes signed_msg(64 + sizeof kContext + th.size(), 0x20);
  std::memcpy(signed_msg.data() + 64, kContext, sizeof kContext);
  std::memcpy(signed_msg.data() + 64 + sizeof kContext, th.data(), th.size());
  auto sig = Sign(scheme, id.key, signed_msg);
  if (!sig) return Fail("tls: signing the handshake failed");
  Writer cv;
  cv.u16(scheme);
  const size_t svl = cv.Open(2);
  cv.raw(*sig);
  cv.Close(svl);
  const Bytes cert_verify = handshakeMessage(15, cv.take());
  transcript.Add(cert_verify);
  // Keyed from the server handshake secret and computed over everything up to CertificateVerify.
  const Bytes finished = handshakeMessage(20, Hmac(md, HkdfExpandLabel(md, s_hs, "finished", {}, hl), transcript.Current()));
  transcript.Add(finished);
  Bytes flight = ee;
  for (const Bytes* m : {&certificate, &cert_verify, &finished}) flight.insert(flight.end(), m->begin(), m->end());
  rec->Seal(kRecordHandshake, flight, out);
  const Bytes master = HkdfExtract(md, HkdfExpandLabel(md, hs_secret, "derived", Digest(md, {}), hl), zeros);
  // The transcript now ends with the server's Finished, which is where both application secrets
  // and the expected client Finished are defined to stop.
  const Bytes c_ap = HkdfExpandLabel(md, master, "c ap traffic", transcript.Current(), hl);
  const Bytes s_ap = HkdfExpandLabel(md, master, "s ap traffic", transcript.Current(), hl);
  const Bytes client_finished = Hmac(md, HkdfExpandLabel(md, c_hs, "finished", {}, hl), transcript.Current());
  f.rec = std::move(rec);
  f.suite = suite;
  f.c_hs = c_hs;
  f.c_ap = c_ap;
  f.s_ap = s_ap;
  f.client_finished = client_finished;
  return f;
}

}  // namespace

// Tries each key that could fit. Mismatches and failed decryptions move on to the next key, but
// once a payload opens, that key is the right one and later problems are errors. hello is changed
// only on success.
Result<bool> OpenECH(ClientHelloInfo& hello, const std::vector<tls::EncryptedClientHelloKey>& keys) {
  if (!hello.ech_sent || hello.ech_accepted || keys.empty()) return false;
  auto ext = tlsclient::ParseECHExt(hello.ech);
  if (!ext) return Fail(ext.error());
  // A null result without an error is the inner form of the extension, which belongs only inside
  // an encrypted hello.
  if (!*ext) return Fail(AlertError(kAlertIllegalParameter, "tls: inner ECH extension in an outer hello"));
  const auto& outer = **ext;
  auto aad = tlsclient::ECHOuterAAD(hello.raw);
  if (!aad) return Fail(aad.error());
  for (const auto& key : keys) {
    auto parsed = ech::echparser::ParseECHConfig(key.Config);
    if (!parsed || parsed->Skip || parsed->Config.ConfigID != outer.config_id ||
        parsed->Config.KemID != common::crypto::hpke::kKemX25519HkdfSha256 || key.PrivateKey.size() != 32) {
      continue;
    }
    const auto& cfg = parsed->Config;
    const bool offered = std::ranges::any_of(cfg.SymmetricCipherSuite, [&](const auto& cs) {
      return cs.KDFID == outer.kdf && cs.AEADID == outer.aead;
    });
    auto suite = common::crypto::hpke::SuiteFor(outer.kdf, outer.aead);
    if (!offered || !suite) continue;
    common::crypto::x25519::Key priv{};
    std::copy(key.PrivateKey.begin(), key.PrivateKey.end(), priv.begin());
    auto ctx = common::crypto::hpke::SetupBaseR(*suite, outer.enc, priv, tlsclient::ECHInfo(cfg.Raw));
    // Wiped before ctx is checked, so the private key copy is cleared on success and failure
    // alike.
    OPENSSL_cleanse(priv.data(), priv.size());
    if (!ctx) continue;
    auto plain = ctx->Open(*aad, outer.payload);
    if (!plain) continue;  // another key may share the id; none opening is a rejection
    auto inner_msg = tlsclient::DecodeClientHelloInner(*plain, hello.raw);
    if (!inner_msg) return Fail(inner_msg.error());
    auto inner = ParseClientHello(*inner_msg);
    if (!inner) return Fail(AlertError(kAlertIllegalParameter, inner.error().message()));
    if (!inner->tls13) return Fail(AlertError(kAlertIllegalParameter, "tls: inner hello does not offer TLS 1.3"));
    // Set by hand because ParseClientHello cannot know where its message came from. The move also
    // replaces raw, so the transcript will use the inner hello.
    inner->ech_accepted = true;
    hello = std::move(*inner);
    return true;
  }
  return false;
}

Bytes RetryConfigList(const std::vector<tls::EncryptedClientHelloKey>& keys) {
  const bool marked = std::ranges::any_of(keys, [](const auto& k) { return k.SendAsRetry; });
  Writer list;
  const size_t ll = list.Open(2);
  for (const auto& k : keys) {
    // Without any mark every configuration goes in; with at least one mark, only the marked ones
    // do.
    if (k.SendAsRetry || !marked) list.raw(k.Config);
  }
  list.Close(ll);
  // The list starts with a 2-byte length, so a size of 2 means no configuration was added.
  // Returning empty bytes then makes serverFlight leave the extension out.
  return list.size() > 2 ? list.take() : Bytes{};
}

std::optional<std::string> NegotiatedProtocol(const NetConn& conn) {
  // Recognises only the connection object itself; one wrapped in another type gives nullopt.
  const auto* c = dynamic_cast<const ServerConn*>(&conn);
  if (!c) return std::nullopt;
  return c->Protocol();
}

Bytes AlertRecord(const Error& err) {
  // A plaintext record: type, version, a length of 2, then the level and the alert code.
  return {kRecordAlert, 0x03, 0x03, 0x00, 0x02, 2 /*fatal*/, AlertOf(err)};
}

namespace {
// Sends the alert of a refused hello (best effort: the connection ends either way).
Task<void> sendAlert(NetConn& conn, const Error& err) {
  const Bytes alert = AlertRecord(err);
  (void)co_await conn.Write(std::as_bytes(std::span(alert)));
}
}  // namespace

// Takes hello, rest and id by value so that they live as long as the coroutine. The key in id is
// only a pointer and must stay valid until serverFlight has signed.
Task<Result<NetConnPtr>> ServerHandshake(NetConnPtr conn, ClientHelloInfo hello, Bytes rest, ServerIdentity id) {
  co_await QuietCancellation();
  if (!hello.ech_accepted && !id.ech_keys.empty()) {
    // Only an error stops here. Whether the hello was opened shows in hello.ech_accepted, and a
    // rejected one continues with the outer hello and may receive retry configurations.
    auto opened = OpenECH(hello, id.ech_keys);
    if (!opened) {
      co_await sendAlert(*conn, opened.error());
      co_return Fail(opened.error());
    }
  }
  auto flight = serverFlight(hello, id);
  if (!flight) {
    co_await sendAlert(*conn, flight.error());
    co_return Fail(flight.error());
  }
  const Suite* suite = flight->suite;
  const EVP_MD* md = suite->md();
  auto rec = std::move(flight->rec);
  const Bytes& out = flight->out;
  const Bytes& c_hs = flight->c_hs;
  const Bytes& c_ap = flight->c_ap;
  const Bytes& s_ap = flight->s_ap;
  const Bytes& client_finished = flight->client_finished;
  const size_t hl = suite->HashLen();
  auto w = co_await conn->Write(std::as_bytes(std::span(out)));
  if (!w) co_return Fail(w.error());

  // The client's next encrypted message is its Finished, protected with the handshake keys and not
  // yet the application ones.
  rec->SetReadTLS13(*suite, HkdfExpandLabel(md, c_hs, "key", {}, suite->KeyLen()), HkdfExpandLabel(md, c_hs, "iv", {}, 12));
  // Bytes that arrived behind the hello must enter the record layer before the first socket read,
  // or the stream would be out of order.
  rec->Append(rest);
  while (true) {
    auto next = rec->Next();
    if (!next) co_return Fail(next.error());
    if (!*next) {
      auto space = rec->ReadSpace(rec->Want());
      auto n = co_await conn->Read(std::as_writable_bytes(space));
      if (!n) co_return Fail(n.error());
      rec->Commit(*n);
      continue;
    }
    const auto& r = **next;
    if (r.type == kRecordChangeCipherSpec) continue;
    // Finished must fill its record exactly: 4 header bytes plus one hash, 36 bytes with SHA-256.
    if (r.type != kRecordHandshake || r.data.size() != 4 + hl || r.data[0] != 20) {
      co_return Fail(AlertError(kAlertUnexpectedMessage, "tls: expected the client's Finished"));
    }
    if (!ConstantTimeEqual(r.data.subspan(4), client_finished)) {
      co_return Fail(AlertError(kAlertDecryptError, "tls: invalid client finished hash"));
    }
    break;
  }
  // The application keys come in only after Finished has been verified. Nothing was written since
  // our own Finished, so changing the write keys at this point still matches what the client
  // expects.
  rec->SetReadTLS13(*suite, HkdfExpandLabel(md, c_ap, "key", {}, suite->KeyLen()), HkdfExpandLabel(md, c_ap, "iv", {}, 12));
  rec->SetWriteTLS13(*suite, HkdfExpandLabel(md, s_ap, "key", {}, suite->KeyLen()), HkdfExpandLabel(md, s_ap, "iv", {}, 12));
  // Records read past the client's Finished stay buffered in rec, and moving it along lets the
  // first Read find them.
  auto done = std::make_unique<ServerConn>(std::move(conn), std::move(rec));
  done->SetProtocol(std::move(flight->protocol));
  co_return NetConnPtr(std::move(done));
}

}  // namespace lunvo::component::tlsserver

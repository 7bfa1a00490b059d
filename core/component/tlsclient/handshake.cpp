/*
 * Drives the client side of a TLS 1.3 or TLS 1.2 handshake as a state machine that takes received
 * bytes in and appends the bytes to send to an out buffer. Start sends the ClientHello; Feed then
 * pulls records from rec_, handleRecord reassembles handshake messages in hs_buf_, and
 * handleMessage accepts the message types that state_ permits. The ServerHello picks the version,
 * and with it one of two chains of states that both end in Done. transcript_ is shared by nearly
 * every step, so the place where a message is added relative to a hash, signature or key
 * derivation is part of the protocol. After Done, PostHandshakeRecord takes over for key updates
 * and tickets.
 */
#include "component/tlsclient/handshake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "component/tlsclient/verify.h"

namespace lunvo::component::tlsclient {
namespace {

// Handshake message types as they stand in the first byte of each message. Both versions use this
// one set, and state_ decides which of them is acceptable at a given moment.
constexpr uint8_t kServerHello = 2, kNewSessionTicket = 4, kEncryptedExtensions = 8,
                  kCertificate = 11, kServerKeyExchange = 12, kCertificateRequest = 13, kServerHelloDone = 14,
                  kCertificateVerify = 15, kClientKeyExchange = 16, kFinished = 20, kKeyUpdate = 24,
                  kCompressedCertificate = 25;

// SHA-256("HelloRetryRequest"), the random of a HelloRetryRequest.
constexpr uint8_t kHrrRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                    0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                    0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// The two helpers below fix the alert code together with the text, so the error a handler returns
// already says which alert Feed will send to the server.
Error decodeError(const char* what) { return AlertError(kAlertDecodeError, std::string("tls: malformed ") + what); }
Error unexpected(const char* what) {
  return AlertError(kAlertUnexpectedMessage, std::string("tls: unexpected message: ") + what);
}

// Lower-case hex, high nibble first: the byte 0xcf becomes "cf". The key log lines are built from
// it.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// What a TLS 1.3 CertificateVerify signs (RFC 8446 4.4.3).
Bytes signedContent(std::string_view label, const Bytes& transcript_hash) {
  // The result is 64 spaces, the label, one zero byte and the hash. With a 32-byte hash and the
  // 33-character server label that makes 64 + 33 + 1 + 32 = 130 bytes. The client and server
  // labels differ, so a signature made by one side cannot pass as the other's.
  Writer w;
  for (int i = 0; i < 64; ++i) w.u8(0x20);
  w.raw(label);
  w.u8(0);
  w.raw(transcript_hash);
  return w.take();
}

}  // namespace

void ClientHandshake::PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

ClientHandshake::ClientHandshake(const Config& cfg, HelloState&& hello) : cfg_(cfg), hello_(std::move(hello)) {}

// Writes one line of label, client random and secret, the last two in hex. The random is read from
// hello_ at the time of the call, so serverHello must have swapped in the inner random before the
// first secret is logged when ECH is accepted.
void ClientHandshake::keyLog(std::string_view label, std::span<const uint8_t> secret) {
  if (!cfg_.KeyLogWriter) return;
  const std::string line = std::string(label) + " " + hex(hello_.random) + " " + hex(secret);
  cfg_.KeyLogWriter(line);
}

// Looks at the signature_algorithms list of the hello we sent; a hello without that extension
// offers nothing, and the answer is then false.
bool ClientHandshake::offeredSigAlg(uint16_t scheme) {
  const ExtTemplate* s = hello_.Find(kExtSignatureAlgorithms);
  return s && std::ranges::find(s->values, scheme) != s->values.end();
}

// The first record carries version 0x0301 and the later plaintext ones 0x0303, the form RFC 8446
// allows for old middleboxes. The hello goes into the transcript before any hash is chosen, since
// the cipher suite is known only after the ServerHello.
Bytes ClientHandshake::Start() {
  transcript_ = Transcript();
  transcript_.Add(hello_.raw);
  Bytes out;
  rec_.SetPlainVersion(0x0301);
  rec_.Seal(kRecordHandshake, hello_.raw, out);
  rec_.SetPlainVersion(0x0303);
  state_ = State::WaitServerHello;
  return out;
}

// Sends a handshake message and records it in one step. A hash that must not cover the message,
// such as the one inside our own Finished, has to be taken before this call.
void ClientHandshake::sendHandshake(std::span<const uint8_t> msg, Bytes& out) {
  transcript_.Add(msg);
  rec_.Seal(kRecordHandshake, msg, out);
}

// Level 2 is fatal. The alert is sealed with whatever write keys rec_ holds at that moment, so it
// is plaintext early in the handshake and encrypted later.
void ClientHandshake::SendAlert(const Error& err, Bytes& out) {
  const uint8_t a[2] = {2, AlertOf(err)};
  rec_.Seal(kRecordAlert, a, out);
}

// Input may end anywhere: an incomplete record stays in rec_ and the call returns success, to be
// resumed by the next Feed. The loop stops as soon as state_ is Done, so records that follow the
// handshake are left in rec_ unread. On failure the alert is already in out, which the caller
// still has to send.
Result<void> ClientHandshake::Feed(std::span<const uint8_t> in, Bytes& out) {
  rec_.Append(in);
  while (state_ != State::Done) {
    auto r = rec_.Next();
    if (!r) {
      SendAlert(r.error(), out);
      return Fail(r.error());
    }
    // An empty optional means that no whole record is buffered yet, which is not an error.
    if (!*r) return {};
    if (auto h = handleRecord((*r)->type, (*r)->data, out); !h) {
      // A peer's alert is not answered with one.
      if (AlertOf(h.error()) != 0xff) SendAlert(h.error(), out);
      return h;
    }
  }
  return {};
}

// Handles one record. The value 0xff stands here for "no alert to send" and marks errors that come
// from the server's own alert, including a close_notify, which is reported as EOF.
Result<void> ClientHandshake::handleRecord(uint8_t type, std::span<const uint8_t> data, Bytes& out) {
  switch (type) {
    case kRecordAlert: {
      if (data.size() != 2) return Fail(decodeError("alert"));
      if (data[1] == kAlertCloseNotify) return Fail(AlertError(0xff, "EOF"));
      return Fail(AlertError(0xff, RemoteAlertText(data[1])));
    }
    case kRecordChangeCipherSpec:
      if (data.size() != 1 || data[0] != 1) return Fail(decodeError("change cipher spec"));
      // After a HelloRetryRequest version_ is already TLS 1.3 while state_ is WaitServerHello
      // again, so this test has to come before the state tests below, or the server's
      // compatibility record would end the handshake.
      if (version_ == tls::VersionTLS13) return {};  // middlebox compatibility: ignored
      if (state_ == State::WaitServerHello) return Fail(unexpected("change cipher spec"));
      // Wait12Ticket is accepted as well, so a server that announced a ticket in its ServerHello
      // but then sends none can still go on to its Finished.
      if (state_ != State::Wait12ChangeCipherSpec && state_ != State::Wait12Ticket) {
        return Fail(unexpected("change cipher spec"));
      }
      // Buffered bytes here are the start of a message that arrived under the old keys. Its
      // remainder would come under the new ones, so the change is refused.
      if (!hs_buf_.empty()) return Fail(unexpected("handshake message split across a key change"));
      {
        // The key block is client key, server key, client IV, server IV. With a 16-byte key and a
        // 4-byte IV it has 2 * 16 + 2 * 4 = 40 bytes, and the server's parts are bytes 16 to 31
        // and 36 to 39. The seed puts the server random first, the reverse of the order used for
        // the master secret. helloDone12 derives the same block and takes the client's parts, so
        // the two layouts must stay in step.
        const Bytes kb = Prf12(suite_->md(), master12_, "key expansion",
                               [&] {
                                 Bytes s = server_random_;
                                 s.insert(s.end(), hello_.random.begin(), hello_.random.end());
                                 return s;
                               }(),
                               2 * suite_->KeyLen() + 2 * (suite_->aead == AeadKind::CHACHA20POLY1305 ? 12 : 4));
        const size_t kl = suite_->KeyLen(), il = suite_->aead == AeadKind::CHACHA20POLY1305 ? 12 : 4;
        rec_.SetReadTLS12(*suite_, std::span(kb).subspan(kl, kl), std::span(kb).subspan(2 * kl + il, il));
      }
      state_ = State::Wait12Finished;
      return {};
    case kRecordHandshake: {
      // An empty handshake record would make no progress, and TLS forbids it.
      if (data.empty()) return Fail(decodeError("handshake record"));
      hs_buf_.insert(hs_buf_.end(), data.begin(), data.end());
      size_t off = 0;
      // Messages and records need not line up: one record may hold several messages and one
      // message may span several records. Each turn needs the 4-byte header, one type byte and a
      // 24-bit length; 0b 00 0f a0 announces a certificate body of 0x0fa0 = 4000 bytes. The loop
      // also ends at Done, because what follows is handled by other rules.
      while (state_ != State::Done && hs_buf_.size() - off >= 4) {
        const size_t len = static_cast<size_t>(hs_buf_[off + 1]) << 16 | static_cast<size_t>(hs_buf_[off + 2]) << 8 |
                           hs_buf_[off + 3];
        // The announced length is checked before waiting for the body, so a huge value fails at
        // once instead of making the buffer grow.
        if (len > kMaxHandshakeMessage) {
          return Fail(AlertError(kAlertIllegalParameter, "tls: handshake message too large"));
        }
        if (hs_buf_.size() - off < 4 + len) break;
        Bytes msg(hs_buf_.begin() + static_cast<long>(off), hs_buf_.begin() + static_cast<long>(off + 4 + len));
        off += 4 + len;
        // The number of bytes after the current message, set before the handler runs. Handlers
        // that change the read keys require it to be 0: if 10 more bytes follow the ServerHello in
        // the same buffer, they came in plaintext where encrypted messages are due.
        hs_rest_ = hs_buf_.size() - off;
        if (auto r = handleMessage(msg[0], msg, out); !r) return r;
      }
      hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<long>(off));
      if (state_ == State::Done && !hs_buf_.empty()) {
        // The rest are post-handshake messages sent with the last flight.
        Bytes rest = std::move(hs_buf_);
        // PostHandshakeRecord appends its argument to hs_buf_ itself, so the buffer must be empty
        // first, and a moved-from vector is not guaranteed to be.
        hs_buf_.clear();
        return PostHandshakeRecord(rest, out);
      }
      if (hs_buf_.size() > kMaxHandshakeMessage + 4) {
        return Fail(AlertError(kAlertIllegalParameter, "tls: handshake message too large"));
      }
      return {};
    }
    default:
      return Fail(unexpected("application data during the handshake"));
  }
}

// Checks the message type against state_, adds the message to the transcript and moves the state
// on. msg includes the 4-byte header, which the transcript needs; body does not. Most messages are
// added before they are parsed, but a message that proves something about the transcript is added
// after its check.
Result<void> ClientHandshake::handleMessage(uint8_t type, std::span<const uint8_t> msg, Bytes& out) {
  const auto body = msg.subspan(4);
  switch (state_) {
    case State::WaitServerHello:
      if (type != kServerHello) return Fail(unexpected("expected ServerHello"));
      return serverHello(msg, out);
    case State::WaitEncryptedExtensions:
      if (type != kEncryptedExtensions) return Fail(unexpected("expected EncryptedExtensions"));
      transcript_.Add(msg);
      // The state moves on before the body is parsed. A parsing error ends the handshake anyway,
      // since Feed returns it.
      state_ = State::WaitCertificate;
      return encryptedExtensions(body);
    case State::WaitCertificate:
      if (type == kCertificateRequest) {
        // The request is optional and leaves the state at WaitCertificate, so without this flag a
        // second one would be accepted and append to the same lists.
        if (cert_requested_) return Fail(unexpected("second CertificateRequest"));
        Reader r(body), ctx, exts;
        if (!r.block(1, ctx) || !r.block(2, exts) || !r.empty()) return Fail(decodeError("certificate request"));
        // The context must be returned unchanged in our Certificate message, so it is kept until
        // finished13 builds that message.
        cert_request_context_.assign(ctx.rest().begin(), ctx.rest().end());
        while (!exts.empty()) {
          uint16_t type = 0;
          Reader ext;
          if (!exts.u16(type) || !exts.block(2, ext)) return Fail(decodeError("certificate request"));
          if (type == kExtSignatureAlgorithms) {
            Reader l;
            if (!ext.block(2, l)) return Fail(decodeError("certificate request"));
            uint16_t v;
            while (l.u16(v)) peer_sigalgs_.push_back(v);
          } else if (type == 0x002f) {  // certificate_authorities
            if (auto a = readAuthorities(ext); !a) return a;
          }
        }
        cert_requested_ = true;
        transcript_.Add(msg);
        return {};
      }
      if (type == kCompressedCertificate) {
        // RFC 8879: the transcript holds the compressed message; the certificate inside is
        // read as if it had come plain.
        auto plain = decompressCertificate(body);
        if (!plain) return Fail(plain.error());
        transcript_.Add(msg);
        // The decompressed bytes have no handshake header, just like body in the plain case, so
        // both forms go through the same parser.
        if (auto r = certificate(*plain, true); !r) return r;
        state_ = State::WaitCertificateVerify;
        return {};
      }
      if (type != kCertificate) return Fail(unexpected("expected Certificate"));
      transcript_.Add(msg);
      if (auto r = certificate(body, true); !r) return r;
      state_ = State::WaitCertificateVerify;
      return {};
    case State::WaitCertificateVerify: {
      if (type != kCertificateVerify) return Fail(unexpected("expected CertificateVerify"));
      // The signature covers the transcript up to the Certificate message, so this message is
      // added only after the check has passed.
      auto r = certificateVerify(body);
      if (!r) return r;
      transcript_.Add(msg);
      state_ = State::WaitFinished;
      return {};
    }
    case State::WaitFinished:
      if (type != kFinished) return Fail(unexpected("expected Finished"));
      return finished13(msg, out);
    case State::Wait12Certificate:
      if (type != kCertificate) return Fail(unexpected("expected Certificate"));
      transcript_.Add(msg);
      if (auto r = certificate(body, false); !r) return r;
      state_ = State::Wait12KeyExchange;
      return {};
    case State::Wait12KeyExchange:
      if (type != kServerKeyExchange) return Fail(unexpected("expected ServerKeyExchange"));
      transcript_.Add(msg);
      if (auto r = serverKeyExchange(body); !r) return r;
      state_ = State::Wait12HelloDone;
      return {};
    case State::Wait12HelloDone:
      // The request is optional here too and keeps the state. A second one fails the test on
      // cert_requested_ and is reported as an unexpected message in place of ServerHelloDone.
      if (type == kCertificateRequest && !cert_requested_) {
        Reader r(body), types, algs;
        if (!r.block(1, types) || !r.block(2, algs)) return Fail(decodeError("certificate request"));
        uint16_t v;
        while (algs.u16(v)) peer_sigalgs_.push_back(v);
        // Unlike in TLS 1.3 the authorities are a fixed field, not an extension, so they are read
        // straight from r, after which the body must be used up.
        if (auto a = readAuthorities(r); !a) return a;
        if (!r.empty()) return Fail(decodeError("certificate request"));
        cert_requested_ = true;
        transcript_.Add(msg);
        return {};
      }
      if (type != kServerHelloDone) return Fail(unexpected("expected ServerHelloDone"));
      if (!body.empty()) return Fail(decodeError("server hello done"));
      transcript_.Add(msg);
      return helloDone12(out);
    case State::Wait12Ticket:
      if (type != kNewSessionTicket) return Fail(unexpected("expected NewSessionTicket"));
      // The ticket itself is not kept, but the server's Finished covers this message, so it has to
      // enter the transcript.
      transcript_.Add(msg);
      state_ = State::Wait12ChangeCipherSpec;
      return {};
    case State::Wait12Finished:
      if (type != kFinished) return Fail(unexpected("expected Finished"));
      return finished12(msg);
    default:
      return Fail(unexpected("handshake message out of order"));
  }
}

// Handles a ServerHello and a HelloRetryRequest, which share one format and differ in the random.
// First all extensions are collected, then version and suite are settled, and only then does the
// path split into retry, TLS 1.2 or the TLS 1.3 key schedule. Nothing read from an extension is
// acted on before the version is known.
Result<void> ClientHandshake::serverHello(std::span<const uint8_t> msg, Bytes& out) {
  Reader r(msg.subspan(4)), sid, exts;
  uint16_t legacy = 0, suite = 0;
  uint8_t compression = 0;
  std::span<const uint8_t> random;
  if (!r.u16(legacy) || !r.bytes(32, random) || !r.block(1, sid) || !r.u16(suite) || !r.u8(compression)) {
    return Fail(decodeError("server hello"));
  }
  // A TLS 1.2 server may leave out the extension block altogether; when it is there, it must reach
  // exactly to the end of the message.
  if (!r.empty() && (!r.block(2, exts) || !r.empty())) return Fail(decodeError("server hello"));
  uint16_t selected_version = 0, share_group = 0, hrr_group = 0;
  std::span<const uint8_t> share_key, cookie;
  bool have_share = false, have_ems = false, have_ticket = false, have_cookie = false;
  std::vector<uint16_t> seen;
  while (!exts.empty()) {
    uint16_t type = 0;
    Reader ext;
    if (!exts.u16(type) || !exts.block(2, ext)) return Fail(decodeError("server hello extensions"));
    if (std::ranges::find(seen, type) != seen.end()) {
      return Fail(AlertError(kAlertIllegalParameter, "tls: server sent a duplicate extension"));
    }
    seen.push_back(type);
    // The server may answer only what we offered (RFC 8446 4.2, RFC 5246 7.4.1.4).
    if (type != kExtCookie && !hello_.Find(type)) {
      return Fail(AlertError(kAlertUnsupportedExtension, "tls: server sent an extension we did not offer"));
    }
    switch (type) {
      case kExtSupportedVersions:
        if (!ext.u16(selected_version) || !ext.empty()) return Fail(decodeError("supported_versions"));
        break;
      case kExtKeyShare:
        // In a HelloRetryRequest key_share is just the 2-byte group the server wants; in a
        // ServerHello it is the group followed by the server's public key.
        if (std::ranges::equal(random, std::span(kHrrRandom))) {
          if (!ext.u16(hrr_group) || !ext.empty()) return Fail(decodeError("key_share"));
        } else {
          Reader k;
          if (!ext.u16(share_group) || !ext.block(2, k) || !ext.empty()) return Fail(decodeError("key_share"));
          share_key = k.rest();
          have_share = true;
        }
        break;
      case kExtCookie: {
        Reader c;
        if (!ext.block(2, c) || !ext.empty() || c.empty()) return Fail(decodeError("cookie"));
        cookie = c.rest();
        have_cookie = true;
        break;
      }
      case kExtExtendedMasterSecret:
        have_ems = true;
        break;
      case kExtSessionTicket:
        have_ticket = true;
        break;
      // On a first handshake renegotiation_info must hold an empty value, which is the single byte
      // 00.
      case kExtRenegotiationInfo: {
        Reader ri;
        if (!ext.block(1, ri) || !ri.empty() || !ext.empty()) {
          return Fail(AlertError(kAlertHandshakeFailure, "tls: initial handshake had non-empty renegotiation extension"));
        }
        break;
      }
      case kExtPreSharedKey:
        return Fail(AlertError(kAlertIllegalParameter, "tls: server selected a PSK we did not offer"));
      case kExtALPN: {
        // TLS 1.2 answers the protocol here (TLS 1.3 in EncryptedExtensions).
        Writer w;
        // Rebuilds the extension with its type and length, so that encryptedExtensions can parse
        // it later, once the version is known to be TLS 1.2.
        w.u16(kExtALPN);
        w.u16(static_cast<uint16_t>(ext.left()));
        w.raw(ext.rest());
        alpn_ext_ = w.take();
        break;
      }
      default:
        break;
    }
  }
  if (compression != 0) return Fail(AlertError(kAlertIllegalParameter, "tls: server selected unsupported compression format"));
  if (std::ranges::find(hello_.cipher_suites, suite) == hello_.cipher_suites.end()) {
    return Fail(AlertError(kAlertIllegalParameter, "tls: server chose an unconfigured cipher suite"));
  }
  // The result may be null for a suite that the hello lists but this client does not implement;
  // that case is caught below, together with a suite of the wrong version.
  const Suite* s = FindSuite(suite);
  const bool offered13 = hello_.tls13;
  // A nonzero supported_versions answer decides the version, since a TLS 1.3 server leaves the
  // legacy field at 0x0303. Without that answer the legacy field counts, and 0x0303 is the one
  // value accepted: 0x0302 is reported as version 3.2 with a protocol_version alert, 0x0304 as an
  // illegal parameter.
  if (selected_version != 0) {
    if (!offered13 || selected_version != tls::VersionTLS13) {
      return Fail(AlertError(kAlertIllegalParameter, "tls: server selected an invalid version"));
    }
    version_ = tls::VersionTLS13;
  } else {
    if (legacy < 0x0303) {
      return Fail(AlertError(kAlertProtocolVersion, "tls: server selected unsupported protocol version " +
                                                        std::to_string(legacy >> 8) + "." + std::to_string(legacy & 0xff)));
    }
    if (legacy != 0x0303) return Fail(AlertError(kAlertIllegalParameter, "tls: server selected an invalid version"));
    version_ = 0x0303;
    // RFC 8446 4.1.3: a TLS 1.3 client seeing TLS 1.2 with the downgrade marker aborts.
    static constexpr uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
    // The marker fills bytes 24 to 31 of the random, the ASCII letters DOWNGRD and the byte 01. It
    // matters only if we offered TLS 1.3 ourselves.
    if (offered13 && std::memcmp(random.data() + 24, kDowngrade12, 8) == 0) {
      return Fail(AlertError(kAlertIllegalParameter, "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
    }
  }
  if (!s || s->tls13 != (version_ == tls::VersionTLS13)) {
    return Fail(AlertError(kAlertHandshakeFailure, "tls: server chose an unsupported cipher suite"));
  }
  // suite_ is already set here when a HelloRetryRequest came first. The second answer must name
  // the same suite, which also rules out falling back to TLS 1.2 after a retry, because a suite
  // belongs to one version.
  if (suite_ && suite_ != s) return Fail(AlertError(kAlertIllegalParameter, "tls: server changed cipher suite after a HelloRetryRequest"));
  suite_ = s;
  // The hash may be set already from a HelloRetryRequest, whose restarted transcript depends on
  // it.
  if (!transcript_.md()) transcript_.SetHash(s->md());

  // TLS 1.3 servers echo our session id; a TLS 1.2 server picks its own.
  if (version_ == tls::VersionTLS13 && !ConstantTimeEqual(sid.rest(), hello_.session_id)) {
    return Fail(AlertError(kAlertIllegalParameter, "tls: server echoed the wrong session id"));
  }
  if (version_ == tls::VersionTLS13 && std::ranges::equal(random, std::span(kHrrRandom))) {
    if (ech_) {
      return Fail(AlertError(kAlertHandshakeFailure,
                             "tls: HelloRetryRequest after an Encrypted Client Hello is not supported"));
    }
    if (!have_cookie) cookie = {};
    return helloRetry(hrr_group, cookie, msg, out);
  }
  if (ech_ && version_ != tls::VersionTLS13) {
    return Fail(AlertError(kAlertProtocolVersion, "tls: server answered an Encrypted Client Hello with TLS 1.2"));
  }
  // The last 8 bytes of the server's random tell whether it decrypted the inner hello. A mismatch
  // is not an error at this point: the handshake goes on with the outer hello and its transcript,
  // and finished13 reports the rejection once the server has been authenticated.
  if (ech_) {
    const Bytes confirm = ECHServerHelloConfirmation(s->md(), ech_->inner_msg, msg);
    ech_accepted_ = ConstantTimeEqual(random.subspan(24, 8), confirm);
    if (ech_accepted_) {
      // The server goes on with the inner hello: so do the transcript and the key log.
      transcript_ = Transcript();
      transcript_.Add(ech_->inner_msg);
      transcript_.SetHash(s->md());
      hello_.random = ech_->inner_random;
      hello_.server_name = ech_->server_name;
    }
  }
  // Added after the ECH decision, because accepting replaces the whole transcript and would lose
  // the message.
  transcript_.Add(msg);
  server_random_.assign(random.begin(), random.end());

  if (version_ != tls::VersionTLS13) {
    // The saved extension is wrapped in a 2-byte list length, which gives it the shape of an
    // EncryptedExtensions body, so both versions use the same ALPN checks.
    if (!alpn_ext_.empty()) {
      Writer w;
      w.u16(static_cast<uint16_t>(alpn_ext_.size()));
      w.raw(alpn_ext_);
      if (auto a = encryptedExtensions(w.bytes()); !a) return a;
    }
    ems_ = have_ems;
    ticket_expected_ = have_ticket;
    state_ = State::Wait12Certificate;
    return {};
  }
  if (!have_share) return Fail(AlertError(kAlertIllegalParameter, "tls: server did not send a key share"));
  // Finds our private share for the group the server chose; a group for which we sent no share
  // cannot be completed.
  KeyShare* key = hello_.FindKey(share_group);
  if (!key) return Fail(AlertError(kAlertIllegalParameter, "tls: server selected unsupported group"));
  group_ = share_group;
  auto shared = key->Agree(share_key);
  if (!shared) return Fail(AlertError(kAlertIllegalParameter, shared.error().message()));

  const EVP_MD* md = s->md();
  const size_t hl = s->HashLen();
  // Without a PSK the early secret comes from empty inputs. The schedule then runs early,
  // handshake, master, with a "derived" step over the hash of nothing between the stages.
  const Bytes early = HkdfExtract(md, {}, {});
  const Bytes empty_hash = Digest(md, {});
  const Bytes derived = HkdfExpandLabel(md, early, "derived", empty_hash, hl);
  handshake_secret_ = HkdfExtract(md, derived, *shared);
  // Covers the hello messages up to and including the ServerHello, as both handshake traffic
  // secrets require, so nothing may be added to the transcript before this line.
  const Bytes th = transcript_.Current();
  client_hs_ = HkdfExpandLabel(md, handshake_secret_, "c hs traffic", th, hl);
  server_hs_ = HkdfExpandLabel(md, handshake_secret_, "s hs traffic", th, hl);
  keyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", client_hs_);
  keyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", server_hs_);
  const Bytes derived2 = HkdfExpandLabel(md, handshake_secret_, "derived", empty_hash, hl);
  // The master secret needs no further input from the server, so it is computed now and kept for
  // finished13.
  master_secret_ = HkdfExtract(md, derived2, {});
  if (hs_rest_ > 0) return Fail(unexpected("handshake message split across a key change"));
  // Only the read side changes here. Our next messages are sent from finished13, which installs
  // the write keys itself.
  rec_.SetReadTLS13(*s, HkdfExpandLabel(md, server_hs_, "key", {}, s->KeyLen()),
                    HkdfExpandLabel(md, server_hs_, "iv", {}, 12));
  state_ = State::WaitEncryptedExtensions;
  return {};
}

// Answers a HelloRetryRequest with a second ClientHello. state_ is left at WaitServerHello, so the
// next ServerHello comes back through serverHello, with retried_ preventing a second round.
Result<void> ClientHandshake::helloRetry(uint16_t group, std::span<const uint8_t> cookie, std::span<const uint8_t> msg,
                                         Bytes& out) {
  if (retried_) return Fail(unexpected("second HelloRetryRequest"));
  retried_ = true;
  const ExtTemplate* groups = hello_.Find(kExtSupportedGroups);
  const bool offered = groups && std::ranges::find(groups->values, group) != groups->values.end();
  // Such a request would change nothing in our hello, and RFC 8446 has the client abort.
  if (group == 0 && cookie.empty()) {
    return Fail(AlertError(kAlertIllegalParameter, "tls: server sent an unnecessary HelloRetryRequest message"));
  }
  // The group must be one we listed but sent no share for, and one we can make a share for. If we
  // listed two groups and sent a share for the first, only the second is a valid answer; asking
  // again for the first is refused.
  if (group != 0 && (!offered || IsGrease(group) || hello_.FindKey(group) || !HaveKeyShare(group))) {
    return Fail(AlertError(kAlertIllegalParameter, "tls: server selected unsupported group"));
  }
  if (group == 0) {
    // A cookie alone: keep the shares we sent.
    const ExtTemplate* ks = hello_.Find(kExtKeyShare);
    group = ks && !ks->values.empty() ? ks->values.back() : kGroupX25519;
  }
  // The first hello is replaced by its hash before the retry request is added, and the new hello
  // follows through sendHandshake. The server builds its transcript in this same order.
  transcript_.RestartWithMessageHash();
  transcript_.Add(msg);
  if (auto r = RetryHello(hello_, group, cookie); !r) return Fail(AlertError(kAlertInternalError, r.error().message()));
  // Middlebox compatibility: a change_cipher_spec before the second flight.
  const uint8_t ccs = 1;
  rec_.Seal(kRecordChangeCipherSpec, std::span(&ccs, 1), out);
  // finished13 would otherwise send a second change_cipher_spec.
  sent_ccs_ = true;
  sendHandshake(hello_.raw, out);
  return {};
}

// Parses a list of extensions and keeps the ALPN choice and the ECH retry configurations; other
// types are passed over. TLS 1.2 reaches it too, from serverHello, with a list that holds just
// ALPN.
Result<void> ClientHandshake::encryptedExtensions(std::span<const uint8_t> body) {
  Reader r(body), exts;
  if (!r.block(2, exts) || !r.empty()) return Fail(decodeError("encrypted extensions"));
  while (!exts.empty()) {
    uint16_t type = 0;
    Reader ext;
    if (!exts.u16(type) || !exts.block(2, ext)) return Fail(decodeError("encrypted extensions"));
    if (type == kExtECH) {
      // Retry configurations: only a server that rejected our ECH may send them.
      if (!ech_ || ech_accepted_) {
        if (ech_accepted_) return Fail(AlertError(kAlertUnsupportedExtension, "tls: server sent ECH retry configurations after accepting"));
        continue;  // a GREASE ECH: nothing to retry with
      }
      auto parsed = ech::echparser::ParseECHConfigList(ext.rest());
      if (!parsed) return Fail(decodeError("ECH retry configurations"));
      // Kept in wire form after the parse has shown the list to be well formed, and handed to the
      // caller through ECHRejectionError at the end of the handshake.
      ech_retry_configs_.assign(ext.rest().begin(), ext.rest().end());
      continue;
    }
    if (type == kExtALPN) {
      Reader list, proto;
      // The server must choose exactly one protocol, so the list holds a single non-empty name: 00
      // 03 02 68 32 is "h2".
      if (!ext.block(2, list) || !ext.empty() || !list.block(1, proto) || !list.empty() || proto.empty()) {
        return Fail(decodeError("ALPN"));
      }
      alpn_.assign(proto.rest().begin(), proto.rest().end());
      const ExtTemplate* ours = hello_.Find(kExtALPN);
      if (!ours || std::ranges::find(ours->protos, alpn_) == ours->protos.end()) {
        return Fail(AlertError(kAlertNoApplicationProtocol, "tls: server selected unadvertised ALPN protocol"));
      }
    }
  }
  return {};
}

// The two versions differ in framing: TLS 1.3 puts a request context in front, which must be empty
// for a server, and an extension block after each certificate. The certificates are kept as DER in
// the order sent, so the leaf is peer_certs_[0].
Result<void> ClientHandshake::certificate(std::span<const uint8_t> body, bool tls13) {
  Reader r(body), list;
  if (tls13) {
    Reader ctx;
    if (!r.block(1, ctx) || !ctx.empty()) return Fail(decodeError("certificate"));
  }
  if (!r.block(3, list) || !r.empty()) return Fail(decodeError("certificate"));
  peer_certs_.clear();
  while (!list.empty()) {
    Reader cert;
    if (!list.block(3, cert) || cert.empty()) return Fail(decodeError("certificate"));
    peer_certs_.emplace_back(cert.rest().begin(), cert.rest().end());
    if (tls13) {
      // The block has to be read to reach the next certificate, though its contents are not used.
      Reader exts;
      if (!list.block(2, exts)) return Fail(decodeError("certificate"));
    }
  }
  if (peer_certs_.empty()) return Fail(AlertError(kAlertDecodeError, "tls: received empty certificates message"));
  return checkCertificates();
}

// Returns a plain Certificate body. The algorithm must be one from our hello, and the length the
// server states is handed to the decompressor along with the data.
Result<Bytes> ClientHandshake::decompressCertificate(std::span<const uint8_t> body) {
  Reader r(body), data;
  uint16_t alg = 0;
  uint32_t length = 0;
  if (!r.u16(alg) || !r.u24(length) || !r.block(3, data) || !r.empty() || data.empty()) {
    return Fail(decodeError("compressed certificate"));
  }
  const ExtTemplate* offered = hello_.Find(kExtCompressCertificate);
  if (!offered || std::ranges::find(offered->values, alg) == offered->values.end()) {
    return Fail(AlertError(kAlertIllegalParameter, "tls: server compressed its certificate with an algorithm we did not offer"));
  }
  // The stated size is bounded before anything is allocated for it.
  if (length == 0 || length > kMaxHandshakeMessage) {
    return Fail(AlertError(kAlertBadCertificate, "tls: compressed certificate too large"));
  }
  auto plain = DecompressCertificate(alg, data.rest(), length);
  if (!plain) return Fail(AlertError(kAlertBadCertificate, plain.error().message()));
  cert_compression_ = alg;
  return plain;
}

// Decides whether the chain is acceptable and leaves the leaf's public key in leaf_key_, which the
// signature checks that follow depend on. After an ECH rejection the public name replaces the
// configured one, and a rejection callback, if set, replaces the built-in check.
Result<void> ClientHandshake::checkCertificates() {
  tls::ConnectionState st = ConnectionState();
  if (echRejected() && cfg_.EncryptedClientHelloRejectionVerify) {
    // The caller decides on the outer handshake's certificate itself.
    if (auto v = cfg_.EncryptedClientHelloRejectionVerify(st); !v) {
      return Fail(AlertError(kAlertBadCertificate, v.error().message()));
    }
  } else if (!cfg_.InsecureSkipVerify || echRejected()) {
    // After a rejection the outer handshake is authenticated for the public name even when
    // verification is otherwise off: the retry configurations must come from that server.
    const WallTime now = cfg_.Time ? cfg_.Time() : std::chrono::system_clock::now();
    EVP_PKEY* key = nullptr;
    auto chain = VerifyChain(peer_certs_, verifyName(), now, cfg_.RootCAs.get(), &key);
    // Ownership is taken before the result is looked at, so a key handed back along with an error
    // is still freed.
    leaf_key_.reset(key);
    if (!chain) {
      const uint8_t alert = AlertOf(chain.error());
      // A failure inside our own verification is sent as bad_certificate rather than
      // internal_error; the error text keeps the cause.
      const uint8_t sent = alert == kAlertInternalError ? uint8_t{kAlertBadCertificate} : alert;
      return Fail(AlertError(sent, chain.error().message()));
    }
    verified_chains_ = {*chain};
    // st was filled before verification, so the chains are added here for the VerifyConnection
    // callback below.
    st.VerifiedChains = verified_chains_;
  }
  // This callback also runs when InsecureSkipVerify is set, which lets a caller replace the
  // built-in check with its own. It is skipped after a rejection, when the certificate belongs to
  // the public name.
  if (cfg_.VerifyConnection && !echRejected()) {
    if (auto v = cfg_.VerifyConnection(st); !v) return Fail(AlertError(kAlertBadCertificate, v.error().message()));
  }
  // The key is still missing when chain verification was skipped or left to a callback. The
  // server's signature is checked in those cases too, so it is read from the leaf here.
  if (!leaf_key_) leaf_key_.reset(LeafPublicKey(peer_certs_[0]));
  if (!leaf_key_) return Fail(AlertError(kAlertBadCertificate, "tls: failed to parse certificate from server"));
  return {};
}

Result<void> ClientHandshake::certificateVerify(std::span<const uint8_t> body) {
  Reader r(body), sig;
  uint16_t scheme = 0;
  if (!r.u16(scheme) || !r.block(2, sig) || !r.empty()) return Fail(decodeError("certificate verify"));
  EVP_PKEY* const key = leaf_key_.get();
  // Ed25519 (0x0807) can be allowed by configuration even though the hello did not list it. The
  // scheme must also suit the type of the leaf key.
  const bool allowed = offeredSigAlg(scheme) || (scheme == 0x0807 && cfg_.AcceptEd25519CertificateVerify);
  if (!allowed || !SchemeFitsKey(scheme, key, true)) {
    return Fail(AlertError(kAlertIllegalParameter, "tls: certificate used with invalid signature algorithm"));
  }
  const Bytes signed_msg = signedContent("TLS 1.3, server CertificateVerify", transcript_.Current());
  if (!VerifySignature(scheme, key, signed_msg, sig.rest())) {
    return Fail(AlertError(kAlertDecryptError, "tls: invalid signature by the server certificate"));
  }
  return {};
}

// Checks the server's Finished, derives the application secrets, then sends our closing flight.
// Order matters throughout: the MAC is checked before the message joins the transcript, the
// application secrets are taken right after it, and our own messages come later still.
Result<void> ClientHandshake::finished13(std::span<const uint8_t> msg, Bytes& out) {
  const EVP_MD* md = suite_->md();
  const size_t hl = suite_->HashLen();
  const Bytes finished_key = HkdfExpandLabel(md, server_hs_, "finished", {}, hl);
  const Bytes expect = Hmac(md, finished_key, transcript_.Current());
  if (!ConstantTimeEqual(msg.subspan(4), expect)) {
    return Fail(AlertError(kAlertDecryptError, "tls: invalid server finished hash"));
  }
  // The server's next record uses application keys, so nothing may follow its Finished in the
  // handshake buffer.
  if (hs_rest_ > 0) return Fail(unexpected("handshake message split across a key change"));
  transcript_.Add(msg);
  // The hash ends with the server's Finished. Taken after our Certificate or Finished was added,
  // it would give secrets that differ from the server's.
  const Bytes th = transcript_.Current();
  client_app_ = HkdfExpandLabel(md, master_secret_, "c ap traffic", th, hl);
  server_app_ = HkdfExpandLabel(md, master_secret_, "s ap traffic", th, hl);
  keyLog("CLIENT_TRAFFIC_SECRET_0", client_app_);
  keyLog("SERVER_TRAFFIC_SECRET_0", server_app_);
  if (!sent_ccs_) {
    const uint8_t ccs = 1;
    rec_.Seal(kRecordChangeCipherSpec, std::span(&ccs, 1), out);
    sent_ccs_ = true;
  }
  // The change_cipher_spec above goes out unprotected, so the handshake write keys are installed
  // after it and before our first encrypted message.
  rec_.SetWriteTLS13(*suite_, HkdfExpandLabel(md, client_hs_, "key", {}, suite_->KeyLen()),
                     HkdfExpandLabel(md, client_hs_, "iv", {}, 12));
  if (cert_requested_) {
    // After an ECH rejection the outer server is not the one the certificate is for.
    auto cert = echRejected() ? Result<tls::CertificatePtr>(tls::CertificatePtr{}) : clientCertificate();
    if (!cert) return Fail(cert.error());
    Writer w;
    w.u8(kCertificate);
    const size_t l = w.Open(3);
    const size_t c = w.Open(1);
    w.raw(cert_request_context_);
    w.Close(c);
    const size_t list = w.Open(3);
    // A request must be answered even when there is no certificate; the list is then empty, and no
    // CertificateVerify follows.
    if (*cert) {
      for (const auto& der : (*cert)->Chain) {
        const size_t e = w.Open(3);
        w.raw(AsU8(der));
        w.Close(e);
        w.u16(0);  // no per-certificate extensions
      }
    }
    w.Close(list);
    w.Close(l);
    sendHandshake(w.bytes(), out);
    if (*cert) {
      // The transcript now includes the Certificate message just sent, which the signature must
      // cover.
      const Bytes signed_msg = signedContent("TLS 1.3, client CertificateVerify", transcript_.Current());
      auto cv = certificateVerifyMessage(**cert, signed_msg, true);
      if (!cv) return Fail(cv.error());
      sendHandshake(*cv, out);
    }
  }
  // Taken from the client's handshake secret, while the check of the server's Finished used the
  // server's. The MAC below covers everything up to our optional Certificate and
  // CertificateVerify.
  const Bytes client_finished_key = HkdfExpandLabel(md, client_hs_, "finished", {}, hl);
  Writer f;
  f.u8(kFinished);
  f.u24(static_cast<uint32_t>(hl));
  f.raw(Hmac(md, client_finished_key, transcript_.Current()));
  sendHandshake(f.bytes(), out);
  // Our Finished still had to go out under the handshake keys, so the write side switches only
  // after it has been sealed.
  rec_.SetWriteTLS13(*suite_, HkdfExpandLabel(md, client_app_, "key", {}, suite_->KeyLen()),
                     HkdfExpandLabel(md, client_app_, "iv", {}, 12));
  rec_.SetReadTLS13(*suite_, HkdfExpandLabel(md, server_app_, "key", {}, suite_->KeyLen()),
                    HkdfExpandLabel(md, server_app_, "iv", {}, 12));
  // Done is set before the rejection is reported, and both directions already use application
  // keys, so an alert that Feed sends for that error goes out under them.
  state_ = State::Done;
  // The outer handshake was authenticated for the public name; its connection carries nothing.
  if (echRejected()) return Fail(ECHRejectionError(ech_retry_configs_));
  return {};
}

// The name the certificate must match: the outer name after a rejection, the configured one
// otherwise.
const std::string& ClientHandshake::verifyName() const {
  return echRejected() ? ech_->public_name : cfg_.ServerName;
}

// Accepts the server's ephemeral public key once the certificate's key has signed it. helloDone12
// then uses group_ and ske_public_ for the key agreement.
Result<void> ClientHandshake::serverKeyExchange(std::span<const uint8_t> body) {
  Reader r(body), point, sig;
  uint8_t curve_type = 0;
  uint16_t group = 0, scheme = 0;
  if (!r.u8(curve_type) || !r.u16(group) || !r.block(1, point)) return Fail(decodeError("server key exchange"));
  // The length of the signed part: curve type, group, length byte and point. For X25519 that is 1
  // + 2 + 1 + 32 = 36 bytes. It must be taken before the signature fields are read.
  const size_t params_len = body.size() - r.left();
  if (!r.u16(scheme) || !r.block(2, sig) || !r.empty()) return Fail(decodeError("server key exchange"));
  const ExtTemplate* groups = hello_.Find(kExtSupportedGroups);
  // Curve type 3 is a named curve, the only form accepted. The hybrid post-quantum groups may be
  // in our list, but they exist for TLS 1.3 key shares, so they are refused here.
  if (curve_type != 3 || !groups || std::ranges::find(groups->values, group) == groups->values.end() ||
      group == kGroupX25519MLKEM768 || group == kGroupX25519Kyber768Draft00 || !HaveKeyShare(group)) {
    return Fail(AlertError(kAlertIllegalParameter, "tls: server selected unsupported curve"));
  }
  EVP_PKEY* const key = leaf_key_.get();
  const int id = EVP_PKEY_get_base_id(key);
  // An ECDSA suite may come with an EC or an Ed25519 key; the other suites need an RSA key.
  if ((suite_->ecdsa && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) || (!suite_->ecdsa && id != EVP_PKEY_RSA)) {
    return Fail(AlertError(kAlertUnsupportedCertificate, "tls: server's certificate does not match the cipher suite"));
  }
  if (!offeredSigAlg(scheme) || !SchemeFitsKey(scheme, key, false)) {
    return Fail(AlertError(kAlertIllegalParameter, "tls: certificate used with invalid signature algorithm"));
  }
  // The signature covers client random, server random and the parameters. The randoms tie it to
  // this connection, so an old signed key cannot be replayed.
  Bytes signed_msg = hello_.random;
  signed_msg.insert(signed_msg.end(), server_random_.begin(), server_random_.end());
  signed_msg.insert(signed_msg.end(), body.begin(), body.begin() + static_cast<long>(params_len));
  if (!VerifySignature(scheme, key, signed_msg, sig.rest())) {
    return Fail(AlertError(kAlertDecryptError, "tls: invalid signature by the server certificate"));
  }
  group_ = group;
  ske_public_.assign(point.rest().begin(), point.rest().end());
  return {};
}

// Sends the whole TLS 1.2 client flight: an optional Certificate, ClientKeyExchange, an optional
// CertificateVerify, change_cipher_spec and Finished. The key share is made only now, because the
// server's message chose the group.
Result<void> ClientHandshake::helloDone12(Bytes& out) {
  auto share = NewKeyShare(group_);
  if (!share) return Fail(AlertError(kAlertInternalError, share.error().message()));
  auto pms = (*share)->Agree(ske_public_);
  if (!pms) return Fail(AlertError(kAlertIllegalParameter, pms.error().message()));
  tls::CertificatePtr client_cert;
  if (cert_requested_) {
    // After an ECH rejection the outer server is not the one the certificate is for.
    auto cert = echRejected() ? Result<tls::CertificatePtr>(tls::CertificatePtr{}) : clientCertificate();
    if (!cert) return Fail(cert.error());
    client_cert = *cert;
    Writer w;
    w.u8(kCertificate);
    const size_t l = w.Open(3);
    const size_t list = w.Open(3);
    if (client_cert) {
      for (const auto& der : client_cert->Chain) {
        const size_t e = w.Open(3);
        w.raw(AsU8(der));
        w.Close(e);
      }
    }
    w.Close(list);
    w.Close(l);
    sendHandshake(w.bytes(), out);
  }
  Writer cke;
  cke.u8(kClientKeyExchange);
  const size_t l = cke.Open(3);
  const size_t p = cke.Open(1);
  cke.raw((*share)->Public());
  cke.Close(p);
  cke.Close(l);
  sendHandshake(cke.bytes(), out);
  // The extended master secret covers the messages up to ClientKeyExchange (RFC 7627 3).
  const Bytes session_hash = transcript_.Current();
  // Comes after ClientKeyExchange, as TLS 1.2 requires, and after session_hash was taken, which
  // must not include this message. Without a client certificate there is nothing to prove.
  if (client_cert) {
    // TLS 1.2 signs the handshake messages themselves.
    auto cv = certificateVerifyMessage(*client_cert, transcript_.All(), false);
    if (!cv) return Fail(cv.error());
    sendHandshake(*cv, out);
  }
  const EVP_MD* md = suite_->md();
  // The extended form binds the master secret to the handshake hash; the older one uses only the
  // two randoms, client first. Both give 48 bytes. Choosing the form the server did not agree to
  // would make the Finished check fail.
  if (ems_) {
    master12_ = Prf12(md, *pms, "extended master secret", session_hash, 48);
  } else {
    Bytes seed = hello_.random;
    seed.insert(seed.end(), server_random_.begin(), server_random_.end());
    master12_ = Prf12(md, *pms, "master secret", seed, 48);
  }
  keyLog("CLIENT_RANDOM", master12_);
  Bytes seed = server_random_;
  seed.insert(seed.end(), hello_.random.begin(), hello_.random.end());
  const size_t kl = suite_->KeyLen(), il = suite_->aead == AeadKind::CHACHA20POLY1305 ? 12 : 4;
  const Bytes kb = Prf12(md, master12_, "key expansion", seed, 2 * kl + 2 * il);
  const uint8_t ccs = 1;
  rec_.Seal(kRecordChangeCipherSpec, std::span(&ccs, 1), out);
  // Takes the client's halves of the block, bytes 0 to 15 and 32 to 35 with a 16-byte key and a
  // 4-byte IV. The change_cipher_spec is sealed before this line and the Finished after it, as the
  // server switches its read keys between them.
  rec_.SetWriteTLS12(*suite_, std::span(kb).first(kl), std::span(kb).subspan(2 * kl, il));
  Writer f;
  f.u8(kFinished);
  f.u24(12);
  // The hash covers everything sent and received so far, and sendHandshake then adds this
  // Finished, which the server's own Finished must cover.
  f.raw(Prf12(md, master12_, "client finished", transcript_.Current(), 12));
  sendHandshake(f.bytes(), out);
  // A ticket, if announced, comes before the server's change_cipher_spec.
  state_ = ticket_expected_ ? State::Wait12Ticket : State::Wait12ChangeCipherSpec;
  return {};
}

// The server's 12 verify bytes cover the transcript including our Finished, so a change to any
// earlier message in transit shows up here.
Result<void> ClientHandshake::finished12(std::span<const uint8_t> msg) {
  const Bytes expect = Prf12(suite_->md(), master12_, "server finished", transcript_.Current(), 12);
  if (!ConstantTimeEqual(msg.subspan(4), expect)) {
    return Fail(AlertError(kAlertDecryptError, "tls: server's Finished message was incorrect"));
  }
  transcript_.Add(msg);
  state_ = State::Done;
  return {};
}

// Reassembles messages that arrive after the handshake. A partial message stays in hs_buf_ for the
// next call, so data has to be passed in the order it was received.
Result<void> ClientHandshake::PostHandshakeRecord(std::span<const uint8_t> data, Bytes& out) {
  hs_buf_.insert(hs_buf_.end(), data.begin(), data.end());
  size_t off = 0;
  while (hs_buf_.size() - off >= 4) {
    const size_t len =
        static_cast<size_t>(hs_buf_[off + 1]) << 16 | static_cast<size_t>(hs_buf_[off + 2]) << 8 | hs_buf_[off + 3];
    if (len > kMaxHandshakeMessage) return Fail(AlertError(kAlertIllegalParameter, "tls: handshake message too large"));
    if (hs_buf_.size() - off < 4 + len) break;
    Bytes msg(hs_buf_.begin() + static_cast<long>(off), hs_buf_.begin() + static_cast<long>(off + 4 + len));
    off += 4 + len;
    if (auto r = PostHandshake(msg, out); !r) return r;
  }
  hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<long>(off));
  return {};
}

// Handles one complete message with its 4-byte header. In TLS 1.3 a session ticket or a key update
// is valid here, and other types are an error.
Result<void> ClientHandshake::PostHandshake(std::span<const uint8_t> msg, Bytes& out) {
  if (version_ != tls::VersionTLS13) {
    // Renegotiation is never accepted: a HelloRequest gets a no_renegotiation warning.
    if (msg[0] == 0 && msg.size() == 4) {
      const uint8_t a[2] = {1, 100};
      rec_.Seal(kRecordAlert, a, out);
      return {};
    }
    return Fail(unexpected("handshake message after the handshake"));
  }
  switch (msg[0]) {
    case kNewSessionTicket:
      return {};  // no session cache: tickets are dropped
    case kKeyUpdate: {
      if (msg.size() != 5 || msg[4] > 1) return Fail(decodeError("key update"));
      const EVP_MD* md = suite_->md();
      const size_t hl = suite_->HashLen();
      // The new secret is derived from the current one, so each update from the server must be
      // applied exactly once and in order. Its next record already uses the new keys.
      server_app_ = HkdfExpandLabel(md, server_app_, "traffic upd", {}, hl);
      rec_.SetReadTLS13(*suite_, HkdfExpandLabel(md, server_app_, "key", {}, suite_->KeyLen()),
                        HkdfExpandLabel(md, server_app_, "iv", {}, 12));
      if (msg[4] == 1) {
        // The last byte is 0, which asks for no update in return; answering a request with another
        // request would make the two sides go on forever.
        const uint8_t reply[5] = {kKeyUpdate, 0, 0, 1, 0};
        rec_.Seal(kRecordHandshake, reply, out);
        // The reply is sealed with the old write keys before this line, because the server
        // switches only after it has read it.
        client_app_ = HkdfExpandLabel(md, client_app_, "traffic upd", {}, hl);
        rec_.SetWriteTLS13(*suite_, HkdfExpandLabel(md, client_app_, "key", {}, suite_->KeyLen()),
                           HkdfExpandLabel(md, client_app_, "iv", {}, 12));
      }
      return {};
    }
    default:
      return Fail(unexpected("handshake message after the handshake"));
  }
}

// Reads the list of distinguished names and leaves r just behind it. The list may be empty, but a
// single name may not.
Result<void> ClientHandshake::readAuthorities(Reader& r) {
  Reader list;
  if (!r.block(2, list)) return Fail(decodeError("certificate request"));
  while (!list.empty()) {
    Reader dn;
    if (!list.block(2, dn) || dn.empty()) return Fail(decodeError("certificate request"));
    acceptable_cas_.emplace_back(dn.rest().begin(), dn.rest().end());
  }
  return {};
}

// An empty pointer means "send no certificate" and is not an error. A callback, when set, has the
// final say: if it returns nothing or an empty chain, the configured certificates are not tried.
Result<tls::CertificatePtr> ClientHandshake::clientCertificate() {
  if (cfg_.GetClientCertificate) {
    tls::CertificateRequestInfo info;
    info.AcceptableCAs = acceptable_cas_;
    info.Version = version_;
    auto got = cfg_.GetClientCertificate(info);
    if (!got) return Fail(AlertError(kAlertInternalError, got.error().message()));
    if (*got && !(*got)->Chain.empty()) return *got;
    return tls::CertificatePtr{};
  }
  if (!cfg_.Certificates.empty() && !cfg_.Certificates[0].Chain.empty()) {
    return std::make_shared<const tls::Certificate>(cfg_.Certificates[0]);
  }
  return tls::CertificatePtr{};
}

// Builds a CertificateVerify with its header. For TLS 1.3 signed_msg is the labelled content
// around the transcript hash, for TLS 1.2 the raw handshake messages. The caller sends the result,
// and so adds it to the transcript.
Result<Bytes> ClientHandshake::certificateVerifyMessage(const tls::Certificate& cert, std::span<const uint8_t> signed_msg,
                                                        bool tls13) {
  // d2i_AutoPrivateKey moves the pointer it is given, so it gets a copy and not the key data's
  // own.
  const auto* p = reinterpret_cast<const unsigned char*>(cert.PrivateKey.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(cert.PrivateKey.size())));
  if (!key) return Fail(AlertError(kAlertInternalError, "tls: client certificate key could not be read"));
  // Our preference among what the server accepts and the key can make.
  static constexpr uint16_t kPrefs[] = {0x0807, 0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
  // Zero means that no scheme was found, which works because 0 is not among the preferences. A
  // server that lists 0x0804 before 0x0403 still gets 0x0403 from an EC key that fits it, since
  // our order decides.
  uint16_t scheme = 0;
  for (uint16_t s : kPrefs) {
    if (std::ranges::find(peer_sigalgs_, s) != peer_sigalgs_.end() && SchemeFitsKey(s, key.get(), tls13)) {
      scheme = s;
      break;
    }
  }
  if (!scheme) return Fail(AlertError(kAlertHandshakeFailure, "tls: client certificate key fits none of the server's signature schemes"));
  auto sig = Sign(scheme, key.get(), signed_msg);
  if (!sig) return Fail(AlertError(kAlertInternalError, "tls: client certificate signature failed"));
  Writer w;
  w.u8(kCertificateVerify);
  const size_t l = w.Open(3);
  w.u16(scheme);
  const size_t sl = w.Open(2);
  w.raw(*sig);
  w.Close(sl);
  w.Close(l);
  return w.take();
}

// A snapshot that can be taken at any point; checkCertificates takes one midway, when
// HandshakeComplete is still false. After an ECH rejection the name shown is the public one,
// because that is the name the certificate was checked against.
tls::ConnectionState ClientHandshake::ConnectionState() const {
  tls::ConnectionState st;
  st.Version = version_;
  st.HandshakeComplete = state_ == State::Done;
  st.ServerName = cfg_.ServerName;
  st.NegotiatedProtocol = alpn_;
  st.PeerCertificates = peer_certs_;
  st.VerifiedChains = verified_chains_;
  st.ECHAccepted = ech_accepted_;
  if (echRejected()) st.ServerName = ech_->public_name;
  return st;
}

}  // namespace lunvo::component::tlsclient

#include "component/tlsserver/reality.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/base/clock.h"
#include "common/base/stream_conn.h"
#include "common/net/relay.h"
#include "component/tlsclient/crypto.h"
#include "component/tlsclient/key_share.h"
#include "log/log.h"

namespace lunvo::component::tlsserver {
namespace {

using namespace tlsclient;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The session id sits after type (1), length (3), version (2), random (32) and its length (1).
constexpr size_t kSessionIDOffset = 39;

Error notOurs(std::string_view why) { return Error::New(fmt::format("REALITY: not authenticated: {}", why)); }

// A temporary Ed25519 certificate whose signature field is the HMAC-SHA-512 of its public key
// under the authentication key: the proof the client checks.
Result<std::pair<std::string, PkeyPtr>> proofCertificate(std::span<const uint8_t> auth_key) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) return Fail("REALITY: temporary certificate failed");
  // The field counts from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  // Ed25519 takes no separate digest, hence the null. The signature made here is overwritten
  // below; signing still gives the DER its final layout and length.
  if (X509_sign(x.get(), key.get(), nullptr) <= 0) return Fail("REALITY: temporary certificate failed");
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  // Catches an encoding error (negative length) and guarantees that the 64-byte tail replaced
  // below exists.
  if (len <= 64) return Fail("REALITY: temporary certificate failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  uint8_t pub[32];
  size_t pub_len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len);
  // An Ed25519 signature closes the certificate and is as long as the HMAC.
  const Bytes mac = Hmac(EVP_sha512(), auth_key, std::span<const uint8_t>(pub, pub_len));
  std::copy(mac.begin(), mac.end(), out.end() - 64);
  return std::make_pair(std::move(out), std::move(key));
}

// One direction of a fallback relay under its limit.
class LimitedConn final : public WrappedConn<> {
public:
  LimitedConn(NetConnPtr inner, RealityLimitFallback limit)
      : WrappedConn(std::move(inner)), limiter_(limit, std::chrono::steady_clock::now()) {}
  // Charges the bytes after they arrive and holds them back for the computed wait, so the relay
  // cannot read more in the meantime. Failed reads cost nothing.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    co_await QuietCancellation();
    auto n = co_await inner_->Read(buf);
    if (!n) co_return n;
    const auto wait = limiter_.Delay(std::chrono::steady_clock::now(), *n);
    if (wait.count() > 0) {
      const bool slept = co_await Sleep(wait);
      if (!slept) co_return Fail(errors::Canceled());
    }
    co_return n;
  }
  // Writes are not charged: the opposite direction is paced by the reads of the other connection's
  // wrapper.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return inner_->Write(buf); }
  Result<void> Close() override { return inner_->Close(); }

private:
  FallbackLimiter limiter_;
};

NetConnPtr limited(NetConnPtr c, const RealityLimitFallback& l) {
  if (l.BytesPerSec == 0) return c;
  return std::make_unique<LimitedConn>(std::move(c), l);
}

// Takes the bytes by value so that they live in the coroutine frame while the write is suspended.
Task<Result<void>> mirrorTo(NetConn* dest, Bytes b) {
  auto w = co_await dest->Write(std::as_bytes(std::span(b)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

}  // namespace

FallbackLimiter::FallbackLimiter(RealityLimitFallback limit, std::chrono::steady_clock::time_point start)
    : limit_(limit), bucket_(limit.BytesPerSec, std::max(limit.BurstBytesPerSec, limit.BytesPerSec), start) {}

std::chrono::steady_clock::duration FallbackLimiter::Delay(std::chrono::steady_clock::time_point now, uint64_t n) {
  if (limit_.BytesPerSec == 0) return {};
  const uint64_t before = total_;
  total_ += n;
  // Bytes up to AfterBytes pass freely; only the part of n beyond it is charged.
  const uint64_t charged = total_ <= limit_.AfterBytes ? 0 : total_ - std::max(before, limit_.AfterBytes);
  return bucket_.Take(charged, now);
}

Result<std::array<uint8_t, 16>> RealityAuthenticate(const RealityServerConfig& cfg, const ClientHelloInfo& hello,
                                                    Bytes* auth_key) {
  if (!hello.tls13) return Fail(notOurs("no TLS 1.3"));
  // The fixed sizes matter below: the session id is split into 16 bytes of ciphertext and 16 of
  // tag, and the random into 20 bytes for the key derivation and 12 for the nonce.
  if (hello.session_id.size() != 32 || hello.random.size() != 32) return Fail(notOurs("session id"));
  if (hello.x25519_share.size() != 32) return Fail(notOurs("no X25519 key share"));
  if (!cfg.ServerNames.contains(hello.server_name)) return Fail(notOurs("server name " + hello.server_name));
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, cfg.PrivateKey.data(), cfg.PrivateKey.size()));
  if (!priv) return Fail(notOurs("private key"));
  auto shared = X25519Derive(priv.get(), hello.x25519_share);
  if (!shared) return Fail(notOurs("key share"));
  static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  const Bytes key = HkdfExpand(EVP_sha256(), HkdfExtract(EVP_sha256(), std::span(hello.random).first(20), *shared), kInfo, 32);
  Bytes aad = hello.raw;
  if (aad.size() < kSessionIDOffset + 32) return Fail(notOurs("session id"));
  // The token is itself stored in the session id, so it cannot cover its own bytes; the hello is
  // authenticated with that field zeroed. Any other changed byte makes the tag fail.
  std::fill_n(aad.begin() + kSessionIDOffset, 32, 0);
  std::array<uint8_t, 16> plain{};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  Bytes tag(hello.session_id.begin() + 16, hello.session_id.end());
  // The order is fixed by GCM: nonce length before key and nonce, associated data (null output)
  // before ciphertext, tag before the final call. Only that final call verifies the tag, so plain
  // must not be used unless the whole chain succeeds.
  const bool opened =
      c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), hello.random.data() + 20) == 1 &&
      EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c.get(), plain.data(), &len, hello.session_id.data(), 16) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.get(), plain.data() + len, &len) == 1;
  if (!opened) return Fail(notOurs("token does not open"));
  if (cfg.MaxTimeDifference.count() > 0) {
    uint64_t secs = 0;
    // Bytes 3 to 7 are big-endian Unix seconds: 00 00 00 01 2c gives 300.
    for (int i = 3; i < 8; ++i) secs = secs << 8 | plain[i];
    const auto client = WallTime(std::chrono::seconds(secs));
    const auto now = ProcessClock().Wall();
    // Subtracts the earlier from the later, so a clock ahead and a clock behind are treated alike.
    // A difference equal to the limit passes.
    const auto diff = client > now ? client - now : now - client;
    if (diff > cfg.MaxTimeDifference) return Fail(notOurs("client clock too far off"));
  }
  std::array<uint8_t, 8> short_id{};
  std::copy(plain.begin() + 8, plain.end(), short_id.begin());
  if (!cfg.ShortIDs.contains(short_id)) return Fail(notOurs("short id"));
  // Written only once every check has passed; callers that don't need the key may pass null.
  if (auth_key) *auth_key = key;
  return plain;
}

Task<Result<NetConnPtr>> RealityServerHandshake(NetConnPtr conn, const RealityServerConfig& cfg, Deadline deadline) {
  co_await QuietCancellation();
  (void)conn->SetDeadline(deadline);
  // Dialled before the hello is read, so a failure here ends the connection even for a client that
  // would have authenticated.
  auto dial = cfg.DialDest();
  auto dest = co_await std::move(dial);
  if (!dest) {
    (void)conn->Close();
    co_return Fail(Errorf("REALITY: dial dest: %w", dest.error()));
  }
  (void)(*dest)->SetDeadline(deadline);
  NetConn* d = dest->get();
  // Captures a bare pointer, which is valid because dest stays in this frame until reading the
  // hello has finished.
  std::function<Task<Result<void>>(Bytes)> mirror = [d](Bytes b) { return mirrorTo(d, std::move(b)); };
  auto read = ReadClientHello(*conn, mirror);
  auto flight = co_await std::move(read);
  Error why;
  if (flight) {
    auto hello = ParseClientHello(flight->message);
    Bytes auth_key;
    auto token = hello ? RealityAuthenticate(cfg, *hello, &auth_key) : Result<std::array<uint8_t, 16>>(Fail(hello.error()));
    if (token) {
      (void)(*dest)->Close();
      dest->reset();
      auto cert = proofCertificate(auth_key);
      if (!cert) co_return Fail(cert.error());
      ServerIdentity id;
      id.certificate_der = cert->first;
      // A borrowed pointer: cert owns the key and must stay alive until the handshake below has
      // been awaited.
      id.key = cert->second.get();
      auto hs = ServerHandshake(std::move(conn), std::move(*hello), std::move(flight->rest), std::move(id));
      co_return co_await std::move(hs);
    }
    why = token.error();
  } else {
    why = flight.error();
    if (why.Timeout()) {
      // Out of time for the hello: a silent or trickling client is not worth a relay.
      (void)(*dest)->Close();
      (void)conn->Close();
      co_return Fail(Errorf("REALITY: read client hello: %w", why));
    }
  }
  // The site behind us keeps its own time-outs: the relay runs without ours.
  (void)conn->SetDeadline(kNoDeadline);
  (void)(*dest)->SetDeadline(kNoDeadline);
  log::Debugln("REALITY: relaying {} to dest: {}", conn->RemoteAddr().String(), why.message());
  // Upload is limited on reads from the client, download on reads from dest.
  auto relay = common::net::Relay(limited(std::move(conn), cfg.LimitFallbackUpload),
                                  limited(std::move(*dest), cfg.LimitFallbackDownload));
  co_await std::move(relay);
  // Even a relay that ended normally returns the reason for the refusal, since there is no TLS
  // connection to hand back.
  co_return Fail(why);
}

}  // namespace lunvo::component::tlsserver

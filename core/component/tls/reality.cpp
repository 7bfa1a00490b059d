/*
 * Dials a server with a token hidden in the TLS hello and decides from its certificate what the
 * connection is worth. GetRealityConn builds the hello, derives a key from its X25519 share, seals
 * the token into the session id and only then starts the handshake. The verification callback
 * reads that key from a shared Verifier and notes there whether the proof held. Three ends are
 * possible: a proven server yields the connection, an ordinary valid certificate leads to the
 * decoy task and an error, and anything else fails the handshake.
 */
#include "component/tls/reality.h"

#include <algorithm>
#include <chrono>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "component/h2/session.h"
#include "component/tlsclient/crypto.h"
#include "component/tlsclient/key_share.h"
#include "component/tlsclient/verify.h"
#include "log/log.h"

namespace lunvo::component::tls {
namespace {

using tlsclient::Bytes;

// The decoy request never runs longer than this, whatever the caller's deadline.
constexpr auto kFallbackLimit = std::chrono::seconds(10);

// The result lies in 0 to n-1; n must not be 0.
uint32_t randomBelow(uint32_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r % n;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One state per attempt, shared with the verification callback.
struct Verifier {
  std::string server_name;
  std::shared_ptr<const CertPool> roots;
  // Filled in after the callback is installed but before the handshake starts, which is when the
  // callback needs it.
  Bytes auth_key;
  // Tells apart the two ways a handshake can succeed: by the proof, or by an ordinary certificate
  // chain.
  bool verified = false;
  tlsclient::UConn* conn = nullptr;  // valid while the handshake runs
};

Result<void> verifyConnection(Verifier& v, const ConnectionState& st) {
  if (v.conn) {
    log::Debugln("REALITY remote {}: X25519MLKEM768 key share: {}", v.conn->RemoteAddr().String(),
                 v.conn->KeyShareGroup() == tlsclient::kGroupX25519MLKEM768);
  }
  // Guards the front() call below.
  if (st.PeerCertificates.empty()) return Fail("tls: server sent no certificate");
  // The proof is tried first, since a proving certificate carries an HMAC in place of its
  // signature and would not pass as an ordinary one. Success by VerifyChain leaves verified false,
  // which later sends the connection to the decoy.
  if (RealityCertificateProof(st.PeerCertificates.front(), v.auth_key)) {
    v.verified = true;
    return {};
  }
  auto chain = tlsclient::VerifyChain(st.PeerCertificates, v.server_name, ProcessClock().Wall(), v.roots.get());
  if (!chain) return Fail(chain.error());
  return {};
}

// The X25519 key the token is sealed with: the classic share's, else the hybrid's half.
EVP_PKEY* authPrivateKey(const tlsclient::HelloState& h) {
  // When the hello has both shares the classic one wins, so the server must derive its secret from
  // that share too.
  if (auto* k = h.FindKey(tlsclient::kGroupX25519)) return k->X25519Key();
  if (auto* k = h.FindKey(tlsclient::kGroupX25519MLKEM768)) return k->X25519Key();
  return nullptr;
}

Task<Result<void>> decoyRequest(std::shared_ptr<h2::Session> session, std::string server_name, std::string browser) {
  // Gives 30 to 61 zeros, so the length of the cookie differs between requests.
  const std::string padding(30 + randomBelow(32), '0');
  const h2::Headers headers = {{":method", "GET"},       {":scheme", "https"},
                               {":authority", server_name}, {":path", "/"},
                               {"user-agent", browser},   {"cookie", "padding=" + padding}};
  auto stream = session->Open(headers, false);
  if (!stream) co_return Fail(stream.error());
  // What a browser does next: hold the connection a while, then walk away without reading.
  const bool slept = co_await Sleep(std::chrono::seconds(5 + randomBelow(10)));
  (*stream)->Reset();
  (void)slept;
  co_return Result<void>{};
}

// Owns the connection from now on and closes it when it ends, at the deadline at the latest.
Task<void> realityFallback(NetConnPtr conn, std::string server_name, std::string browser,
                           std::chrono::steady_clock::time_point deadline) {
  auto session = h2::Session::Client(std::move(conn));
  {
    // Starts from Background and not from the caller's context, because the caller has its error
    // by now and may have ended that context. Its deadline still counts, as it went into the value
    // passed here.
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), deadline);
    auto op = decoyRequest(session, server_name, browser);
    auto r = co_await WithContext(ctx, std::move(op));
    if (!r) log::Debugln("REALITY fallback to {} ended: {}", server_name, r.error().message());
  }
  // Reached whether the request ended by itself, failed or hit the deadline; Done is awaited so
  // the task outlasts the session's shutdown.
  session->Close();
  co_await session->Done();
}

}  // namespace

std::array<uint8_t, 16> RealitySessionPlaintext(WallTime now, const std::array<uint8_t, 8>& short_id) {
  std::array<uint8_t, 16> p{};
  const auto secs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Writes the seconds big-endian over bytes 0 to 7. For 1765000123 (0x6933C3BB) bytes 3 to 7
  // become 00 69 33 C3 BB; the version then replaces bytes 0 to 2, so it must be set after this
  // loop.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  p[0] = 1;
  p[1] = 8;
  p[2] = 2;
  std::copy(short_id.begin(), short_id.end(), p.begin() + 8);
  return p;
}

Result<Bytes> RealityAuthKey(EVP_PKEY* x25519_private, std::span<const uint8_t> server_public,
                             std::span<const uint8_t> hello_random) {
  // The random is split in two: bytes 0 to 19 salt this key, bytes 20 to 31 are the nonce in
  // SealRealitySessionID.
  if (hello_random.size() != 32) return Fail("REALITY: the hello's random is not 32 bytes");
  auto shared = tlsclient::X25519Derive(x25519_private, server_public);
  if (!shared) return Fail(shared.error());
  if (shared->empty()) return Fail("nil auth_key");
  const Bytes prk = tlsclient::HkdfExtract(EVP_sha256(), hello_random.first(20), *shared);
  static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  return tlsclient::HkdfExpand(EVP_sha256(), prk, kInfo, 32);
}

Result<void> SealRealitySessionID(tlsclient::HelloState& hello, std::span<const uint8_t> auth_key,
                                  const std::array<uint8_t, 16>& plaintext) {
  if (auth_key.size() != 32) return Fail("nil auth_key");
  if (hello.random.size() != 32) return Fail("REALITY: the hello's random is not 32 bytes");
  // Zeros of the final length keep the layout fixed, so the second Marshal can put the sealed
  // bytes in the same place. The server gets the additional data back by zeroing those 32 bytes.
  hello.session_id.assign(32, 0);
  hello.Marshal();
  // A copy, taken while the session id is still zero.
  const Bytes aad = hello.raw;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  Bytes sealed(32);
  int len = 0;
  const uint8_t* nonce = hello.random.data() + 20;
  // The order matters: the nonce length is set before key and nonce, additional data goes in
  // before the plaintext, and the tag can be read only after the final call. 16 bytes of
  // ciphertext and a 16-byte tag fill the 32.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, auth_key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), sealed.data(), &len, plaintext.data(), 16) != 1 || len != 16 ||
      EVP_EncryptFinal_ex(c.get(), sealed.data() + 16, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 16) != 1) {
    return Fail("REALITY: sealing the session id failed");
  }
  hello.session_id = std::move(sealed);
  hello.Marshal();
  return {};
}

bool RealityCertificateProof(std::string_view leaf_der, std::span<const uint8_t> auth_key) {
  if (auth_key.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(leaf_der.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())), X509_free);
  if (!x) return false;
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  // The proof is defined for Ed25519 alone: its raw key is 32 bytes and its signature field has
  // the 64 bytes of an HMAC-SHA-512.
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return false;
  uint8_t pub[32];
  size_t pub_len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key, pub, &pub_len) != 1 || pub_len != sizeof pub) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  // sig points into x, so it is not freed here and must not outlive x.
  X509_get0_signature(&sig, nullptr, x.get());
  if (!sig) return false;
  const Bytes mac = tlsclient::Hmac(EVP_sha512(), auth_key, std::span<const uint8_t>(pub, pub_len));
  return tlsclient::ConstantTimeEqual(mac, std::span<const uint8_t>(ASN1_STRING_get0_data(sig),
                                                                    static_cast<size_t>(ASN1_STRING_length(sig))));
}

Task<Result<NetConnPtr>> GetRealityConn(Context ctx, NetConnPtr conn, std::string server_name, RealityConfig cfg,
                                        ClientHelloID id, std::shared_ptr<const CertPool> roots) {
  auto v = std::make_shared<Verifier>();
  v->server_name = server_name;
  v->roots = std::move(roots);
  UConfigT ucfg;
  ucfg.Time = [] { return ProcessClock().Wall(); };
  ucfg.ServerName = server_name;
  // Turns off the built-in certificate check, which a proving certificate would fail;
  // verifyConnection then has to do the ordinary check itself.
  ucfg.InsecureSkipVerify = true;
  ucfg.SessionTicketsDisabled = true;
  ucfg.AcceptEd25519CertificateVerify = true;
  ucfg.VerifyConnection = [v](const ConnectionState& st) { return verifyConnection(*v, st); };
  // Taken before conn is moved away, as the decoy task is spawned on it later.
  auto executor = conn->GetExecutor();
  auto uconn = UClient(std::move(conn), ucfg, id);
  v->conn = uconn.get();

  Error missing;
  bool sealed = false;
  // Up to four fresh hellos are built while no usable X25519 key turns up; missing keeps the
  // latest reason. Other errors return at once.
  for (int attempt = 0; attempt < 4 && !sealed; ++attempt) {
    uconn->ResetHandshakeState();
    auto built = cfg.SupportX25519MLKEM768 ? uconn->BuildHandshakeState() : BuildRemovedX25519MLKEM768HandshakeState(*uconn);
    if (!built) co_return Fail(built.error());
    tlsclient::HelloState* h = uconn->Hello();
    if (h->keys.empty()) {
      missing = Error::New("nil keyShareKeys");
      continue;
    }
    EVP_PKEY* key = authPrivateKey(*h);
    if (!key) {
      missing = Error::New("nil ecdheKey");
      continue;
    }
    auto auth = RealityAuthKey(key, cfg.PublicKey, h->random);
    if (!auth) co_return Fail(auth.error());
    v->auth_key = std::move(*auth);
    if (auto s = SealRealitySessionID(*h, v->auth_key, RealitySessionPlaintext(ProcessClock().Wall(), cfg.ShortID)); !s) {
      co_return Fail(s.error());
    }
    sealed = true;
  }
  if (!sealed) co_return Fail(missing);

  auto handshake = uconn->Handshake();
  auto hs = co_await WithContext(ctx, std::move(handshake));
  // uconn may be moved or destroyed from here on, while the callback still shares v.
  v->conn = nullptr;
  if (!hs) co_return Fail(hs.error());
  log::Debugln("REALITY Authentication: {}, AEAD: {}", v->verified, "AES-256-GCM");
  if (v->verified) co_return NetConnPtr(std::move(uconn));

  auto deadline = std::chrono::steady_clock::now() + kFallbackLimit;
  // The earlier deadline wins: with 1.5 seconds left in ctx the decoy gets those and not the full
  // 10.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto fallback = realityFallback(NetConnPtr(std::move(uconn)), server_name, id.Client, deadline);
  // Spawned and not awaited, so the caller gets its error without waiting for the decoy.
  asio::co_spawn(executor, std::move(fallback), logOnError);
  co_return Fail("REALITY authentication failed");
}

}  // namespace lunvo::component::tls

// REALITY's client side: the sealed token and the certificate proof against python3's
// cryptography computing the same values, and the handshake against OpenSSL servers that do
// and do not prove the key.
#include "component/tls/reality.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/base/testing/testing.h"
#include "component/tlsclient/crypto.h"
#include "component/tlsclient/hello.h"
#include "component/tlsclient/key_share.h"
#include "component/tlsclient/openssl_peer.h"
#include "component/tlsclient/peer_test_util.h"

namespace lunvo::component::tls {
namespace {

using tlsclient::Bytes;

// Two lowercase digits per byte, the form in which keys and hellos go to the python scripts.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Reads digits in pairs and ignores an odd last one; std::stoi throws on a pair that does not
// start with a hex digit.
Bytes unhex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Runs a python3 snippet (Debian's, with its cryptography package) and gives its stdout lines.
std::vector<std::string> python(const std::string& script, const std::vector<std::string>& args) {
  tlstest::TempDir dir;
  const std::string path = dir.path() + "/check.py";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  std::string cmd = "/usr/bin/python3 " + path;
  // Arguments are joined unquoted into a shell command, so they must hold no blanks or shell
  // characters. The callers pass hex strings.
  for (const auto& a : args) cmd += " " + a;
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return lines;
  char buf[8192];
  std::string all;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  ::pclose(p);
  // Only stdout is caught. A script that raises prints its traceback to stderr and so yields fewer
  // lines, which is why callers check the count before they index.
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// 32 bytes fit both key types used here, X25519 for the exchange and Ed25519 for certificates.
Bytes rawPublic(EVP_PKEY* k) {
  Bytes b(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, b.data(), &len);
  return b;
}
// Needed to give python the server's private key, so that it can derive the secret from the other
// side.
Bytes rawPrivate(EVP_PKEY* k) {
  Bytes b(32);
  size_t len = 32;
  EVP_PKEY_get_raw_private_key(k, b.data(), &len);
  return b;
}

// The server's side, written with python's cryptography: finds the sealed id in the hello,
// derives the key from the server's private key and the client's public key, opens the token.
constexpr const char* kOpenToken = R"(
import sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
client = X25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[2]))
hello = bytes.fromhex(sys.argv[3])
rnd = hello[6:38]
assert hello[38] == 32
sealed = hello[39:71]
aad = hello[:39] + bytes(32) + hello[71:]
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=rnd[:20], info=b"REALITY").derive(priv.exchange(client))
print(key.hex())
print(AESGCM(key).decrypt(rnd[20:], sealed, aad).hex())
)";

struct TokenCase {
  std::string name;
  tlsclient::ClientHelloID id;
  // Set for one row, where authPrivateKey's second choice is the key that matters.
  bool hybrid_only;  // drop the classic X25519 share: the hybrid share's half carries the key
};

class RealityTokenTest : public ::testing::TestWithParam<TokenCase> {};

// Seals a token into a real browser-style hello and lets an independent implementation open it
// from the server's side. Agreement shows that key derivation, nonce, additional data and position
// in the hello all match.
TEST_P(RealityTokenTest, PythonOpensTheSealedSessionID) {
  const TokenCase& c = GetParam();
  auto tmpl = tlsclient::TemplateFor(c.id);
  ASSERT_TRUE(tmpl);
  auto hello = tlsclient::BuildHello(*tmpl, "www.example.com", {});
  ASSERT_TRUE(hello);
  if (c.hybrid_only) {
    // Removing the group from the extension is not enough: SyncKeys has to bring the key list in
    // line and Marshal has to rebuild the bytes. The assertion after them confirms that the
    // classic key is gone.
    for (auto& e : hello->extensions) {
      if (e.code == tlsclient::kExtKeyShare) std::erase(e.values, tlsclient::kGroupX25519);
    }
    ASSERT_TRUE(hello->SyncKeys());
    hello->Marshal();
    ASSERT_EQ(hello->FindKey(tlsclient::kGroupX25519), nullptr);
  }
  auto* share = hello->FindKey(c.hybrid_only ? tlsclient::kGroupX25519MLKEM768 : tlsclient::kGroupX25519);
  ASSERT_NE(share, nullptr);
  const auto pub = share->Public();
  // A classic share is exactly these 32 bytes; the hybrid one has an ML-KEM-768 key of 1184 bytes
  // before them.
  const Bytes client_pub(pub.end() - 32, pub.end());  // the hybrid share ends with its X25519 key

  PkeyPtr server(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  const Bytes server_pub = rawPublic(server.get());
  auto auth = RealityAuthKey(share->X25519Key(), server_pub, hello->random);
  ASSERT_TRUE(auth) << auth.error().message();
  const WallTime now = WallTime(std::chrono::seconds(1'765'000'123));
  const std::array<uint8_t, 8> short_id = {0xab, 0xcd, 0xef, 0x01, 0, 0, 0, 0};
  const auto plain = RealitySessionPlaintext(now, short_id);
  // The hello already has a 32-byte session id when built, so sealing must swap bytes without
  // changing the length.
  const size_t size_before = hello->raw.size();
  ASSERT_TRUE(SealRealitySessionID(*hello, *auth, plain));
  EXPECT_EQ(hello->raw.size(), size_before);

  // The script finds the random at offset 6, after the 4-byte handshake header and 2-byte version,
  // and the sealed id at 39, after its length byte. It prints the key first, so a token that does
  // not open leaves one line and not two.
  const auto out = python(kOpenToken, {hex(rawPrivate(server.get())), hex(client_pub), hex(hello->raw)});
  ASSERT_EQ(out.size(), 2u) << "python could not open the token";
  EXPECT_EQ(out[0], hex(*auth));
  const Bytes opened = unhex(out[1]);
  ASSERT_EQ(opened.size(), 16u);
  EXPECT_EQ(opened, Bytes(plain.begin(), plain.end()));
  // 1.8.2, then the low 32 bits of the Unix time big-endian, then the short id.
  EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 4), (Bytes{1, 8, 2, 0}));
  // This time is 0x6933C3BB and fits in bytes 4 to 7, which is why byte 3 is expected to be 0
  // above.
  const uint32_t t = static_cast<uint32_t>(opened[4]) << 24 | opened[5] << 16 | opened[6] << 8 | opened[7];
  EXPECT_EQ(t, 1'765'000'123u);
  EXPECT_EQ(Bytes(opened.begin() + 8, opened.end()), Bytes(short_id.begin(), short_id.end()));
}

// The rows cover a classic share alone, a classic share beside a hybrid one, the hybrid alone, and
// another browser's hello. The second row shows that the classic key is the one to use when both
// are there.
INSTANTIATE_TEST_SUITE_P(Hellos, RealityTokenTest,
                         ::testing::Values(TokenCase{"ClassicShare", {"Chrome", "120"}, false},
                                           TokenCase{"ClassicBesideHybrid", {"Chrome", "133"}, false},
                                           TokenCase{"HybridOnly", {"Chrome", "133"}, true},
                                           TokenCase{"Firefox", {"Firefox", "120"}, false}),
                         [](const auto& info) { return info.param.name; });

// The time 0x123456789 needs 33 bits. Its top byte 01 lands in byte 3, right after the version,
// and the other four follow in order.
TEST(RealityToken, TimeAboveThirtyTwoBitsGoesToByteThree) {
  const auto p = RealitySessionPlaintext(WallTime(std::chrono::seconds(0x1'2345'6789LL)), {});
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 8), (Bytes{1, 8, 2, 0x01, 0x23, 0x45, 0x67, 0x89}));
}

// An all-zero public key gives an all-zero X25519 secret whatever the private key is, so deriving
// from it must fail. The second check passes a key one byte short.
TEST(RealityToken, LowOrderServerKeyIsRefused) {
  PkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  const Bytes zero(32, 0);
  EXPECT_FALSE(RealityAuthKey(k.get(), zero, Bytes(32, 1)));
  EXPECT_FALSE(RealityAuthKey(k.get(), Bytes(31, 9), Bytes(32, 1)));
}

// A certificate whose key is kind and whose signature field is replaced by sig (when given).
std::string makeCert(const char* kind, EVP_PKEY** key_out, std::optional<Bytes> (*sig)(EVP_PKEY*, void*), void* arg) {
  EVP_PKEY* key = std::string_view(kind) == "ed25519" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The value 2 stands for X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // Valid from an hour ago to an hour ahead, so the dates are no reason for a refusal.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("www.example.com"), -1, -1, 0);
  // Issuer and subject are the same name: the certificate is self-signed and chains to no root.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  // Ed25519 signs the message without a separate digest, so OpenSSL wants null here; the EC key
  // uses SHA-256.
  X509_sign(x, key, std::string_view(kind) == "ed25519" ? nullptr : EVP_sha256());
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, which OPENSSL_free releases below.
  const int len = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(x);
  // The signature is replaced in the finished DER, so the key and the other fields stay as they
  // were signed. A callback result of another size than 64 leaves the real signature in place.
  if (sig) {
    // An Ed25519 signature is the last 64 bytes of the certificate, as an HMAC-SHA-512 is long.
    if (auto s = sig(key, arg); s && s->size() == 64) std::copy(s->begin(), s->end(), out.end() - 64);
  }
  // With key_out set the caller owns the key and must free it; otherwise it is freed here.
  if (key_out) {
    *key_out = key;
  } else {
    EVP_PKEY_free(key);
  }
  return out;
}

constexpr const char* kHmac = R"(
import sys, hmac, hashlib
print(hmac.new(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), hashlib.sha512).hexdigest())
)";

// A makeCert callback; auth must point to a Bytes holding the authentication key. When python
// gives no single line, nullopt keeps the ordinary signature, and the acceptance test then fails.
std::optional<Bytes> pythonProof(EVP_PKEY* key, void* auth) {
  const auto out = python(kHmac, {hex(*static_cast<Bytes*>(auth)), hex(rawPublic(key))});
  if (out.size() != 1) return std::nullopt;
  return unhex(out[0]);
}

TEST(RealityProof, PythonsHmacOfTheKeyIsAccepted) {
  Bytes auth(32);
  // Gives 1, 8, 15 and so on up to 218, so each byte is different and a mix-up in order would
  // show.
  for (size_t i = 0; i < auth.size(); ++i) auth[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string proven = makeCert("ed25519", nullptr, pythonProof, &auth);
  EXPECT_TRUE(RealityCertificateProof(proven, auth));

  struct Case {
    std::string name;
    std::string der;
    Bytes key;
  };
  Bytes other_key = auth;
  // One bit of the last byte differs, so the whole HMAC comes out different.
  other_key[31] ^= 1;
  std::string flipped = proven;
  // The tenth byte from the end lies within the last 64, so the signature field changes while the
  // certificate still parses.
  flipped[flipped.size() - 10] ^= 0x40;
  // Each entry spoils one thing about the accepted pair: the key, the signature, the kind of
  // certificate or its encoding. The message names the entry that was wrongly accepted.
  const std::vector<Case> refused = {
      {"another auth key", proven, other_key},
      {"one signature bit changed", flipped, auth},
      {"an ordinary Ed25519 certificate", makeCert("ed25519", nullptr, nullptr, nullptr), auth},
      {"an ECDSA certificate", makeCert("ec", nullptr, nullptr, nullptr), auth},
      {"no auth key", proven, {}},
      {"not a certificate", "garbage", auth},
  };
  for (const auto& c : refused) EXPECT_FALSE(RealityCertificateProof(c.der, c.key)) << c.name;
}

// ---- against OpenSSL servers ----

using tlsclient::testutil::DialLoopback;
using tlsclient::testutil::Loop;
using tlsclient::testutil::OpenSslPeer;

// A REALITY-style server on OpenSSL: from the hello's random and X25519 share it derives the
// authentication key with its private key and presents a fresh Ed25519 certificate proving it.
struct ProvingServer {
  PkeyPtr key{EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")};
  // False spoils the authentication key by one bit, so the certificate is well formed but proves
  // nothing.
  bool prove = true;

  // Runs before OpenSSL picks a certificate, so the one it installs can depend on this client's
  // hello. arg must be the ProvingServer given at registration, which has to outlive the peer.
  static int onHello(SSL* s, int*, void* arg) {
    auto* self = static_cast<ProvingServer*>(arg);
    const unsigned char* rnd = nullptr;
    const size_t rnd_len = SSL_client_hello_get0_random(s, &rnd);
    const unsigned char* ext = nullptr;
    size_t ext_len = 0;
    // 51 is the key_share extension; it starts with a 2-byte list length, hence the minimum of 2.
    if (rnd_len != 32 || SSL_client_hello_get0_ext(s, 51, &ext, &ext_len) != 1 || ext_len < 2) return SSL_CLIENT_HELLO_ERROR;
    Bytes client_pub;
    // Each entry is a 2-byte group, a 2-byte length and the key. A classic X25519 entry takes 4 +
    // 32 bytes, so one at offset 2 moves at to 38. An entry reaching past the end stops the walk.
    for (size_t at = 2; at + 4 <= ext_len;) {
      const uint16_t group = static_cast<uint16_t>(ext[at] << 8 | ext[at + 1]);
      const size_t len = static_cast<size_t>(ext[at + 2] << 8 | ext[at + 3]);
      if (at + 4 + len > ext_len) break;
      if (group == tlsclient::kGroupX25519 && len == 32) client_pub.assign(ext + at + 4, ext + at + 36);
      at += 4 + len;
    }
    // A hello with just the hybrid share ends here, as this server reads the classic one.
    if (client_pub.empty()) return SSL_CLIENT_HELLO_ERROR;
    auto auth = tlsclient::X25519Derive(self->key.get(), client_pub);
    if (!auth) return SSL_CLIENT_HELLO_ERROR;
    // Mirrors RealityAuthKey from the server's side: its private key with the client's public key
    // gives the same secret, under the same salt and info.
    const Bytes prk = tlsclient::HkdfExtract(EVP_sha256(), std::span(rnd, 20), *auth);
    static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
    Bytes auth_key = tlsclient::HkdfExpand(EVP_sha256(), prk, kInfo, 32);
    if (!self->prove) auth_key[0] ^= 1;
    EVP_PKEY* cert_key = nullptr;
    // The callback cannot capture, as makeCert takes a plain function pointer; the key reaches it
    // through the void pointer.
    const std::string der = makeCert(
        "ed25519", &cert_key,
        [](EVP_PKEY* k, void* a) -> std::optional<Bytes> {
          return tlsclient::Hmac(EVP_sha512(), *static_cast<Bytes*>(a), rawPublic(k));
        },
        &auth_key);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Only the proving certificate: the context's own would otherwise win the choice.
    SSL_certs_clear(s);
    // OpenSSL takes its own references to certificate and key, so both are freed below whether or
    // not this worked.
    const bool ok = x && SSL_use_certificate(s, x) == 1 && SSL_use_PrivateKey(s, cert_key) == 1;
    X509_free(x);
    EVP_PKEY_free(cert_key);
    return ok ? SSL_CLIENT_HELLO_SUCCESS : SSL_CLIENT_HELLO_ERROR;
  }
};

// Puts the server's public key into the client's configuration, which is what the client derives
// its secret from.
RealityConfig configFor(EVP_PKEY* server_key) {
  RealityConfig cfg;
  const Bytes pub = rawPublic(server_key);
  std::copy(pub.begin(), pub.end(), cfg.PublicKey.begin());
  cfg.ShortID = {1, 2, 3, 4, 5, 6, 7, 8};
  return cfg;
}

// Dials, sends one message and reads until as many bytes have come back. A dial error is passed on
// unchanged, so tests can check its text.
Task<Result<std::string>> echoThrough(Context ctx, NetConnPtr raw, RealityConfig cfg, ClientHelloID id) {
  auto dial = GetRealityConn(ctx, std::move(raw), "www.example.com", cfg, id);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  const std::string ping = "ping through REALITY";
  auto w = co_await (*conn)->Write(std::as_bytes(std::span(ping)));
  if (!w) co_return Fail(w.error());
  std::string got(ping.size(), '\0');
  size_t have = 0;
  // One Read may give part of the echo, so the loop goes on behind what it already has.
  while (have < got.size()) {
    auto r = co_await (*conn)->Read(std::as_writable_bytes(std::span(got).subspan(have)));
    if (!r) co_return Fail(r.error());
    have += *r;
  }
  (void)(*conn)->Close();
  co_return got;
}

// The full path with a proving server: the callback must accept a certificate that chains to no
// root, and the returned connection must carry data both ways.
TEST(RealityConn, ProvingServerCarriesAnEcho) {
  ProvingServer server;
  // The plain hello offers Ed25519, which an OpenSSL server needs to sign with that key.
  OpenSslPeer peer({.configure = [&](SSL_CTX* c) { SSL_CTX_set_client_hello_cb(c, ProvingServer::onHello, &server); }}, 1,
                   [](SSL* ssl) {
                     // One read and one write are enough, since the message is short and sent in a
                     // single Write.
                     char buf[256];
                     const int n = SSL_read(ssl, buf, sizeof buf);
                     if (n > 0) SSL_write(ssl, buf, n);
                   });
  Loop loop;
  auto raw = DialLoopback(loop.io(), peer.port());
  ASSERT_TRUE(raw);
  auto got = loop.Run(echoThrough(Context::Background(), std::move(*raw), configFor(server.key.get()), {}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ping through REALITY");
}

TEST(RealityConn, ServerWithoutTheKeyFailsTheOrdinaryCheck) {
  // The proof is made with a wrong key, so the certificate is checked as an ordinary one: a
  // self-made Ed25519 certificate does not verify, and the handshake fails without fallback.
  ProvingServer server;
  server.prove = false;
  // Counted on the peer's side and read by the test, hence atomic.
  std::atomic<int> app_bytes{0};
  {
    OpenSslPeer peer({.configure = [&](SSL_CTX* c) { SSL_CTX_set_client_hello_cb(c, ProvingServer::onHello, &server); }},
                     1, [&](SSL* ssl) {
                       char buf[256];
                       int n;
                       while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) app_bytes += n;
                     });
    Loop loop;
    auto raw = DialLoopback(loop.io(), peer.port());
    ASSERT_TRUE(raw);
    auto got = loop.Run(echoThrough(Context::Background(), std::move(*raw), configFor(server.key.get()), {}));
    ASSERT_FALSE(got);
    // Tells this error from "REALITY authentication failed", which would mean that the ordinary
    // check had passed and the decoy had started.
    EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
  }
  // Neither the message nor a decoy request may have reached the server.
  EXPECT_EQ(app_bytes.load(), 0);
}

Task<Result<NetConnPtr>> dialWithDeadline(NetConnPtr raw, RealityConfig cfg, std::shared_ptr<const CertPool> roots) {
  // 1.5 seconds is below both the 10-second limit and the decoy's shortest wait of 5 seconds, so
  // this deadline is what ends the decoy.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1500));
  auto dial = GetRealityConn(ctx, std::move(raw), "localhost", cfg, {"Chrome", "120"}, roots);
  co_return co_await std::move(dial);
}

// A real web server for the name: the handshake completes, the caller gets the error at once,
// and a browser-like HTTP/2 request goes out on a task that closes the connection by the
// dial's deadline.
TEST(RealityConn, UnprovenServerGetsTheDecoyRequestAndTheConnectionEnds) {
  std::atomic<bool> saw_preface{false}, saw_headers{false}, closed{false};
  OpenSslPeer peer({}, 1, [&](SSL* ssl) {
    std::string in;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
      in.append(buf, static_cast<size_t>(n));
      if (in.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) saw_preface = true;
      // Frames after the preface: 3-byte length, type, flags, stream id. Type 1 is HEADERS.
      for (size_t at = 24; at + 9 <= in.size();) {
        const size_t len = static_cast<size_t>(static_cast<uint8_t>(in[at])) << 16 |
                           static_cast<uint8_t>(in[at + 1]) << 8 | static_cast<uint8_t>(in[at + 2]);
        if (in[at + 3] == 1) saw_headers = true;
        at += 9 + len;
      }
    }
    closed = true;
  });
  Loop loop;
  auto raw = DialLoopback(loop.io(), peer.port());
  ASSERT_TRUE(raw);
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  auto roots = std::make_shared<CertPool>(ParseCertificatesPEM(peer.certPEM()));
  auto got = loop.Run(dialWithDeadline(std::move(*raw), configFor(key.get()), roots));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "REALITY authentication failed");
  // The peer's thread ends only when the fallback closed the connection (at the deadline).
  EXPECT_TRUE(lunvo::common::base::testing::Eventually([&] { return closed.load(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(closed.load()) << "the decoy connection outlived the dial's deadline";
  EXPECT_TRUE(saw_preface.load());
  EXPECT_TRUE(saw_headers.load());
}

}  // namespace
}  // namespace lunvo::component::tls

/*
 * Checks the client side of the 2022 shadowsocks methods against a second server side that works
 * from raw keys and bytes. A method is built from a password, its stream or UDP session produces
 * wire bytes, and the reference code decrypts them field by field before sealing an answer for the
 * client to open. For streams the two ends talk over a TCP pair and the request must be read
 * before a reply is built, since the reply repeats the request's salt. Each direction has its own
 * key and nonce counter, so pieces have to be sealed and opened in wire order. Further tests cover
 * password parsing, refused replies, read deadlines and the timestamp window.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/crypto/blake3.h"
#include "transport/shadowsocks/shadowaead2022/conn.h"
#include "transport/shadowsocks/shadowaead2022/method.h"

namespace lunvo::transport::shadowsocks::shadowaead2022 {
namespace {

using common::base::testing::tcpPair;
using Bytes = std::vector<uint8_t>;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// ---- The server side, written from the wire format with OpenSSL and libsodium directly ----

std::string b64(const Bytes& k) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: a 16-byte key needs 4 * 6 + 1 = 25 and is then cut to the 24
  // characters reported in n.
  std::string out(4 * ((k.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), k.data(), int(k.size()));
  out.resize(size_t(n));
  return out;
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), int(n));
  return b;
}

using shadowaead::Construction;
// Besides naming the cipher family this picks the datagram layout in PacketTest: AES methods have
// a separately encrypted 16-byte header, the others do not.
bool isAes(Construction c) { return c == Construction::AesGcm || c == Construction::AesCcm; }

// GCM, CCM and ChaCha20-Poly1305 straight from OpenSSL; ChaCha8-Poly1305, which no library
// offers, from our construction (its keystream is checked against vectors beside it).
Bytes refSeal(Construction con, const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  // These ciphers keep the length of the text, so the result is the ciphertext followed by a
  // 16-byte tag.
  Bytes out(plain.size() + 16);
  if (con == Construction::Chacha8Poly1305) {
    auto a = shadowaead::NewAead(con, key);
    EXPECT_TRUE(a && (*a)->Seal(std::as_writable_bytes(std::span(out)), nonce, std::as_bytes(std::span(plain))));
    return out;
  }
  const bool ccm = con == Construction::AesCcm;
  // For AES the key length alone chooses the variant: 16 bytes give AES-128, any other length
  // AES-256.
  const EVP_CIPHER* c = con == Construction::Chacha20Poly1305 ? EVP_chacha20_poly1305()
                        : ccm ? (key.size() == 16 ? EVP_aes_128_ccm() : EVP_aes_256_ccm())
                              : (key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The cipher is set first without key or nonce, because CCM needs its nonce and tag lengths
  // fixed before the key and nonce go in at the second init.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr), 1);
  if (ccm) {
    // OpenSSL's CCM default is a shorter nonce. With 12 bytes, 3 of the block's 15 remain for the
    // message length, which is ample for chunks of at most 65535 bytes.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_IVLEN, 12, nullptr);
    // A null tag pointer while encrypting sets only the tag length; the tag itself is fetched
    // after the final call.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_TAG, 16, nullptr);
  }
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
  // CCM authenticates the total length ahead of the data, so it is announced here with null
  // buffers. GCM and ChaCha20-Poly1305 need no such step.
  if (ccm) EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, int(plain.size()));
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, ccm ? EVP_CTRL_CCM_GET_TAG : EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Gives nothing when the input is shorter than a tag or the tag does not match. An empty result
// from a failed readN therefore ends up as a failed open and not as a read past the buffer.
std::optional<Bytes> refOpen(Construction con, const Bytes& key, const Bytes& nonce, const Bytes& sealed) {
  if (sealed.size() < 16) return std::nullopt;
  Bytes out(sealed.size() - 16);
  if (con == Construction::Chacha8Poly1305) {
    auto a = shadowaead::NewAead(con, key);
    if (!a || !(*a)->Open(std::as_writable_bytes(std::span(out)), nonce, std::as_bytes(std::span(sealed)))) return std::nullopt;
    return out;
  }
  const bool ccm = con == Construction::AesCcm;
  const EVP_CIPHER* c = con == Construction::Chacha20Poly1305 ? EVP_chacha20_poly1305()
                        : ccm ? (key.size() == 16 ? EVP_aes_128_ccm() : EVP_aes_256_ccm())
                              : (key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, c, nullptr, nullptr, nullptr);
  if (ccm) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_IVLEN, 12, nullptr);
  // The expected tag is the last 16 bytes of the input. It is set before any data because CCM
  // compares it during the data update; the const_cast is only there because the ctrl call takes a
  // non-const pointer.
  EVP_CIPHER_CTX_ctrl(ctx, ccm ? EVP_CTRL_CCM_SET_TAG : EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + out.size()));
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  bool ok;
  if (ccm) {
    // As in refSeal, CCM must know the message length before the data arrives.
    EVP_DecryptUpdate(ctx, nullptr, &n, nullptr, int(out.size()));
    // CCM checks the tag in the one update that carries the data.
    ok = EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), int(out.size())) == 1;
  } else {
    // Here the plaintext comes out before it is authenticated; only the final call compares the
    // tag, so out is returned only when that call succeeds.
    EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), int(out.size()));
    ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &n) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Runs AES on exactly one 16-byte block, encrypting when enc is true and decrypting otherwise. The
// input must hold at least 16 bytes.
Bytes ecb(const Bytes& key, const Bytes& in, bool enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  Bytes out(16);
  EVP_CipherInit_ex(ctx, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key.data(), nullptr, enc);
  // With padding on, encryption would add a block and decryption would hold the only block back
  // until a final call, which is not made here.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Hashes key and salt, joined without a separator, under the context string; the subkey is as long
// as the key. Streams pass the whole request or reply salt, datagrams the 8-byte session id.
Bytes derive(std::string_view context, const Bytes& key, const Bytes& salt) {
  Bytes m = key;
  m.insert(m.end(), salt.begin(), salt.end());
  Bytes out(key.size());
  common::crypto::Blake3DeriveKey(context, m, out);
  return out;
}

uint64_t u64(const uint8_t* p) {
  uint64_t v = 0;
  // Most significant byte first, the reverse of putU64: the bytes 0 0 0 0 0 0 1 44 give 1 * 256 +
  // 44 = 300.
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
void putU64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (56 - 8 * i)));
}
// Keeps only the low 16 bits, so a length has to be at most 65535 to survive.
void putU16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
int64_t now() { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }

Bytes readN(NetConn& c, size_t n) {
  Bytes v(n);
  size_t got = 0;
  // A stream read may return fewer bytes than asked for, so this goes on until n are in. An error
  // or an early end records a failure and gives an empty vector, which callers see as the wrong
  // size.
  while (got < n) {
    auto r = RunSync(ex(), c.Read(std::as_writable_bytes(std::span(v)).subspan(got)));
    if (!r || *r == 0) {
      ADD_FAILURE() << "server side: stream ended after " << got << " of " << n;
      return {};
    }
    got += *r;
  }
  return v;
}
// ASSERT_TRUE leaves only this helper: after a failed write the calling test carries on with the
// failure recorded.
void writeAll(NetConn& c, const Bytes& b) { ASSERT_TRUE(RunSync(ex(), c.Write(std::as_bytes(std::span(b))))); }

// Returns the nonce to use now and steps n for the next call. The counter is little-endian: the
// carry moves on only when a byte wraps to 0, so FF 00 .. becomes 00 01 ..
Bytes incNonce(Bytes& n) {
  Bytes cur = n;
  for (auto& x : n)
    if (++x != 0) break;
  return cur;
}

// The server end of one stream: reads and checks the request, then answers.
struct RefServer {
  RefServer(Construction c, Bytes userKey) : aes(c), upsk(std::move(userKey)) {}
  // Holds whichever construction is under test, the ChaCha ones included.
  Construction aes;
  Bytes upsk;
  std::vector<Bytes> ipsks;  // identity keys, in order
  // key and rnonce belong to the client's direction, wkey and wnonce to the server's. Both
  // counters start at zero and are not reset, so one RefServer serves one stream.
  Bytes reqSalt, key, rnonce = Bytes(12), wkey, wnonce = Bytes(12);
  Bytes destination, firstPayload;
  size_t padding = 0;
  // Filled by readChunk only; the payload carried in the request header is not counted.
  std::vector<size_t> chunkLens;

  void readRequest(NetConn& c) {
    // The salt is as long as the key: 16 bytes for the 128-bit methods, 32 for the rest.
    const size_t ks = upsk.size();
    reqSalt = readN(c, ks);
    // Identity headers: each decrypts, under a subkey of its key, to the hash of the next key.
    for (size_t i = 0; i < ipsks.size(); ++i) {
      const Bytes eih = readN(c, 16);
      // With two identity keys, the first header must yield the hash of the second key and the
      // second header the hash of the user key. Only the first 16 bytes of the hash fit the block.
      const Bytes& next = i + 1 < ipsks.size() ? ipsks[i + 1] : upsk;
      const auto h = common::crypto::Blake3Hash(next);
      EXPECT_EQ(ecb(derive("shadowsocks 2022 identity subkey", ipsks[i], reqSalt), eih, false), Bytes(h.begin(), h.begin() + 16));
    }
    // The stream itself is sealed under the user key's subkey; identity keys play no part beyond
    // their headers.
    key = derive("shadowsocks 2022 session subkey", upsk, reqSalt);
    // 11 bytes are one of type, eight of timestamp and two giving the length of the next part.
    // They are sealed under nonce 0, the variable part under nonce 1.
    auto fixed = refOpen(aes, key, incNonce(rnonce), readN(c, 11 + 16));
    ASSERT_TRUE(fixed) << "request header does not open";
    EXPECT_EQ((*fixed)[0], 0);
    // Client and test use the same clock, so two seconds only leave room for the time between
    // writing and checking.
    EXPECT_LE(std::abs(int64_t(u64(fixed->data() + 1)) - now()), 2);
    const size_t varLen = size_t((*fixed)[9]) << 8 | (*fixed)[10];
    auto var = refOpen(aes, key, incNonce(rnonce), readN(c, varLen + 16));
    ASSERT_TRUE(var);
    // The variable part is address, two-byte padding length, padding, then payload. For
    // example.com:443 the address takes 1 + 1 + 11 + 2 = 15 bytes, so 1000 bytes without padding
    // start at offset 17 and the part is 1017 long.
    const size_t al = SocksAddrLen(std::as_bytes(std::span(*var)));
    ASSERT_GT(al, 0u);
    destination.assign(var->begin(), var->begin() + al);
    padding = size_t((*var)[al]) << 8 | (*var)[al + 1];
    // Keeps the start of the payload within the buffer for the assign below.
    ASSERT_LE(al + 2 + padding, var->size());
    firstPayload.assign(var->begin() + al + 2 + padding, var->end());
  }
  Bytes readChunk(NetConn& c) {
    // Each chunk uses up two nonces, one for the sealed length and one for the sealed payload. On
    // failure the comma expression records it and returns an empty vector, which ends the caller's
    // loop.
    auto h = refOpen(aes, key, incNonce(rnonce), readN(c, 2 + 16));
    if (!h) return ADD_FAILURE() << "chunk header does not open", Bytes{};
    const size_t l = size_t((*h)[0]) << 8 | (*h)[1];
    chunkLens.push_back(l);
    auto p = refOpen(aes, key, incNonce(rnonce), readN(c, l + 16));
    if (!p) return ADD_FAILURE() << "chunk payload does not open", Bytes{};
    return *p;
  }
  // The response header: salt, then type, timestamp, request salt, first chunk length.
  Bytes response(const Bytes& payload, uint8_t type = 1, int64_t ts = now(), std::optional<Bytes> salt = {}) {
    // type, ts and salt let a test put one wrong field into a reply that is still correctly
    // sealed, so the client gets past the tag and has to judge the field itself. This also sets
    // wkey, so it must come before chunk.
    const Bytes s = randomBytes(upsk.size());
    wkey = derive("shadowsocks 2022 session subkey", upsk, s);
    Bytes fixed{type};
    putU64(fixed, uint64_t(ts));
    const Bytes& rs = salt ? *salt : reqSalt;
    fixed.insert(fixed.end(), rs.begin(), rs.end());
    // The first payload's length travels in the header, so that payload has no length piece of its
    // own as later chunks do.
    putU16(fixed, payload.size());
    Bytes out = s;
    // A braced list is evaluated left to right, which gives the header nonce 0 and the payload
    // nonce 1, the order in which the client opens them.
    for (const Bytes& part : {refSeal(aes, wkey, incNonce(wnonce), fixed), refSeal(aes, wkey, incNonce(wnonce), payload)})
      out.insert(out.end(), part.begin(), part.end());
    return out;
  }
  Bytes chunk(const Bytes& payload) {
    Bytes len;
    putU16(len, payload.size());
    Bytes out = refSeal(aes, wkey, incNonce(wnonce), len);
    const Bytes p = refSeal(aes, wkey, incNonce(wnonce), payload);
    out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

// keyLen is the size of every key in the password, identity keys included. identityKeys may be
// above zero only for AES methods, since Method::New refuses them elsewhere.
struct MethodCase {
  std::string name;
  size_t keyLen;
  Construction con;
  size_t identityKeys;
  bool aes() const { return isAes(con); }
};

// SOCKS address of the domain type: 3, name length, name, big-endian port. The length is one byte,
// so host may have at most 255; "a.b" and 80 give 3 3 'a' '.' 'b' 0 80.
Bytes destinationOf(std::string_view host, uint16_t port) {
  Bytes d(2 + host.size());
  d[0] = 3;
  d[1] = uint8_t(host.size());
  std::memcpy(d.data() + 2, host.data(), host.size());
  putU16(d, port);
  return d;
}

Bytes readClient(NetConn& c, size_t n) { return readN(c, n); }

class StreamTest : public ::testing::TestWithParam<MethodCase> {};

// A whole exchange against the reference server: request header with the destination and the
// first data, identity headers when relay keys are given, a large write cut into chunks of at
// most 65535 bytes, the response header and chunks read back.
TEST_P(StreamTest, ExchangesWithReferenceServer) {
  const auto& mc = GetParam();
  RefServer srv(mc.con, randomBytes(mc.keyLen));
  std::string password;
  // The password lists the identity keys in order and the user key last, separated by colons,
  // while the server gets the same keys raw.
  for (size_t i = 0; i < mc.identityKeys; ++i) {
    srv.ipsks.push_back(randomBytes(mc.keyLen));
    password += b64(srv.ipsks.back()) + ":";
  }
  password += b64(srv.upsk);
  auto m = Method::New(mc.name, password);
  // The message after << is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(m) << m.error().message();
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  const Bytes dest = destinationOf("example.com", 443);
  // Nothing is awaited here: the request goes out with the first Write, which is why the server
  // finds hello inside the header.
  auto conn = (*m)->DialEarlyConn(std::move(cli), dest);

  const Bytes hello = randomBytes(1000);
  ASSERT_EQ(*RunSync(ex(), conn->Write(std::as_bytes(std::span(hello)))), hello.size());
  srv.readRequest(*ser);
  EXPECT_EQ(srv.destination, dest);
  EXPECT_EQ(srv.firstPayload, hello);
  EXPECT_EQ(srv.padding, 0u);

  const Bytes big = randomBytes(200000);
  ASSERT_EQ(*RunSync(ex(), conn->Write(std::as_bytes(std::span(big)))), big.size());
  Bytes got;
  while (got.size() < big.size()) {
    auto c = srv.readChunk(*ser);
    // An empty chunk means readChunk failed; without this break the loop would not end, and the
    // comparison below reports the shortfall.
    if (c.empty()) break;
    got.insert(got.end(), c.begin(), c.end());
  }
  EXPECT_EQ(got, big);
  // Three full chunks carry 196605 bytes, leaving 3395 for the last.
  EXPECT_EQ(srv.chunkLens, (std::vector<size_t>{65535, 65535, 65535, 200000 - 3 * 65535}));

  // 70000 % 65535 is 4465, a size that fits one chunk's 16-bit length.
  const Bytes r1 = randomBytes(300), r2 = randomBytes(70000 % 65535);
  // response comes before chunk, as it sets the write key and takes the first two nonces. Both are
  // sent in a single write, so the client has to find the boundary itself.
  Bytes wire = srv.response(r1);
  const Bytes c2 = srv.chunk(r2);
  wire.insert(wire.end(), c2.begin(), c2.end());
  writeAll(*ser, wire);
  EXPECT_EQ(readClient(*conn, r1.size() + r2.size()), [&] { Bytes x = r1; x.insert(x.end(), r2.begin(), r2.end()); return x; }());
  // The server closing between chunks is a clean end.
  ser.reset();
  // got serves only as a buffer with room in it. The end of the stream arrives as an error value,
  // not as a count of zero.
  auto end = RunSync(ex(), conn->Read(std::as_writable_bytes(std::span(got))));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(errors::EOF_()));
}

// Tests are named by index, m0 to m7, because the method names contain hyphens, which gtest does
// not accept in parameter names, and one of them appears twice. The upper-case entry checks that
// names match regardless of case.
INSTANTIATE_TEST_SUITE_P(Methods, StreamTest,
                         ::testing::Values(MethodCase{"2022-blake3-aes-128-gcm", 16, Construction::AesGcm, 0},
                                           MethodCase{"2022-BLAKE3-AES-256-GCM", 32, Construction::AesGcm, 0},
                                           MethodCase{"2022-blake3-chacha20-poly1305", 32, Construction::Chacha20Poly1305, 0},
                                           MethodCase{"2022-blake3-aes-128-gcm", 16, Construction::AesGcm, 1},
                                           MethodCase{"2022-blake3-aes-256-gcm", 32, Construction::AesGcm, 2},
                                           MethodCase{"2022-blake3-aes-128-ccm", 16, Construction::AesCcm, 0},
                                           MethodCase{"2022-blake3-aes-256-ccm", 32, Construction::AesCcm, 1},
                                           MethodCase{"2022-blake3-chacha8-poly1305", 32, Construction::Chacha8Poly1305, 0}),
                         [](const auto& i) { return "m" + std::to_string(i.index); });

// A failed request write is final: a later write does not send the request again under the same
// salt (which would reuse the session key's nonces).
TEST(StreamRequest, FailedWriteIsFinal) {
  const Bytes key = randomBytes(16);
  auto m = Method::New("2022-blake3-aes-128-gcm", b64(key));
  ASSERT_TRUE(m);
  struct Counting : common::base::testing::InertConn<> {
    // The count lives in the test because the connection itself is handed over to the stream.
    int* writes;
    explicit Counting(int* w) : writes(w) {}
    Task<Result<size_t>> Write(std::span<const std::byte>) override {
      ++*writes;
      co_return Fail("broken pipe");
    }
  };
  int writes = 0;
  auto conn = (*m)->DialEarlyConn(std::make_unique<Counting>(&writes), destinationOf("a.b", 80));
  const Bytes data{1, 2, 3};
  // Both writes must report the same error, yet only the first may reach the connection below,
  // hence the count of one.
  for (int i = 0; i < 2; ++i) {
    auto w = RunSync(ex(), conn->Write(std::as_bytes(std::span(data))));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "broken pipe");
  }
  EXPECT_EQ(writes, 1);
}

// An immediate dial sends a header with random padding (1..900) and no payload.
TEST(StreamRequest, ImmediateDialPads) {
  const Bytes key = randomBytes(32);
  auto m = Method::New("2022-blake3-aes-256-gcm", b64(key));
  ASSERT_TRUE(m);
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  // The dial itself sends the header, so the server can read a request although the test has
  // written nothing.
  auto conn = RunSync(ex(), (*m)->DialConn(std::move(cli), destinationOf("a.b", 80)));
  ASSERT_TRUE(conn);
  RefServer srv(Construction::AesGcm, key);
  srv.readRequest(*ser);
  EXPECT_GE(srv.padding, 1u);
  EXPECT_LE(srv.padding, kMaxPadding);
  EXPECT_TRUE(srv.firstPayload.empty());
}

// A client stream of m that has sent its request (one payload byte), read by srv.
std::pair<NetConnPtr, std::unique_ptr<TcpConn>> sendRequest(const Method& m, RefServer& srv) {
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  auto conn = m.DialEarlyConn(std::move(cli), destinationOf("a.b", 80));
  const Bytes first{9};
  // EXPECT and not ASSERT, because gtest's ASSERT macros work only in functions returning void.
  // Once this returns, srv holds the request salt that response needs.
  EXPECT_TRUE(RunSync(ex(), conn->Write(std::as_bytes(std::span(first)))));
  srv.readRequest(*ser);
  return {std::move(conn), std::move(ser)};
}

// Replies the client must refuse, and truncations: each ends the read with an error.
TEST(StreamResponse, RefusesBadReplies) {
  struct Case {
    std::string name;
    // Called only after the request was read, as response copies the salt found there.
    std::function<Bytes(RefServer&)> reply;
    std::string want;  // substring of the error; empty: unexpected EOF
  };
  // With a 32-byte key the reply is 32 bytes of salt, a sealed header of 1 + 8 + 32 + 2 + 16 = 59
  // and a sealed payload of 3 + 16 = 19. So byte 40 lies in the header, cutting to 40 leaves 8
  // bytes of it, and dropping 19 leaves precisely salt and header. The timestamps are one second
  // beyond the 30 allowed.
  const std::vector<Case> cases = {
      {"wrong type", [](RefServer& s) { return s.response({1, 2, 3}, 0); }, "bad header type"},
      {"stale timestamp", [](RefServer& s) { return s.response({1, 2, 3}, 1, now() - 31); }, "bad timestamp"},
      {"future timestamp", [](RefServer& s) { return s.response({1, 2, 3}, 1, now() + 31); }, "bad timestamp"},
      {"other request salt", [](RefServer& s) { return s.response({1, 2, 3}, 1, now(), randomBytes(32)); }, "bad request salt"},
      {"tampered header", [](RefServer& s) { auto b = s.response({1, 2, 3}); b[40] ^= 1; return b; }, "authentication"},
      {"ends inside header", [](RefServer& s) { auto b = s.response({1, 2, 3}); b.resize(40); return b; }, ""},
      {"ends before payload", [](RefServer& s) { auto b = s.response({1, 2, 3}); b.resize(b.size() - 19); return b; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key = randomBytes(32);
    auto m = Method::New("2022-blake3-aes-256-gcm", b64(key));
    ASSERT_TRUE(m);
    RefServer srv(Construction::AesGcm, key);
    auto [conn, ser] = sendRequest(**m, srv);
    writeAll(*ser, c.reply(srv));
    // Closing the server end turns a truncated reply into an end of stream; otherwise the client
    // would keep waiting for the rest.
    ser.reset();
    Bytes buf(100);
    auto r = RunSync(ex(), conn->Read(std::as_writable_bytes(std::span(buf))));
    ASSERT_FALSE(r);
    // A header that promised a payload makes the close unexpected, unlike the clean end between
    // chunks in the exchange test.
    if (c.want.empty()) EXPECT_TRUE(r.error().Is(errors::UnexpectedEOF())) << r.error().message();
    else EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // The reader stays failed: it is out of step with the stream.
    auto again = RunSync(ex(), conn->Read(std::as_writable_bytes(std::span(buf))));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), r.error().message());
  }
}

// A read that times out moves no byte, wherever the server's reply stopped (before it, inside
// the salt, inside the fixed header, inside a chunk): the stream goes on from there.
TEST(StreamResponse, AReadThatTimesOutLeavesTheStreamAsItWas) {
  using namespace std::chrono_literals;
  const Bytes key = randomBytes(32);
  auto m = Method::New("2022-blake3-aes-256-gcm", b64(key));
  ASSERT_TRUE(m);
  // The salt is 32 bytes, the sealed header 59 and the first sealed payload 316, so 10, 52 and 191
  // fall inside these three in turn, and 0 comes before any of them.
  for (const size_t cut : {size_t(0), size_t(10), size_t(32 + 20), size_t(32 + 59 + 100)}) {
    SCOPED_TRACE(cut);
    RefServer srv(Construction::AesGcm, key);
    auto [conn, ser] = sendRequest(**m, srv);
    const Bytes r1 = randomBytes(300), r2 = randomBytes(700);
    Bytes wire = srv.response(r1);
    const Bytes c2 = srv.chunk(r2);
    wire.insert(wire.end(), c2.begin(), c2.end());
    if (cut > 0) writeAll(*ser, Bytes(wire.begin(), wire.begin() + long(cut)));
    Bytes buf(1);
    ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 100ms));
    auto r = RunSync(ex(), conn->Read(std::as_writable_bytes(std::span(buf))));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded())) << r.error().message();
    // The expired deadline must be replaced before reading again. The new one also bounds the
    // test: if a byte was lost, the read times out instead of hanging.
    ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 3s));
    // Sends from the very byte where the first part stopped, so the client sees wire once, without
    // gap or repeat.
    writeAll(*ser, Bytes(wire.begin() + long(cut), wire.end()));
    Bytes want = r1;
    want.insert(want.end(), r2.begin(), r2.end());
    EXPECT_EQ(readClient(*conn, want.size()), want);
  }
}

TEST(MethodNew, Table) {
  const std::string k16 = b64(Bytes(16, 1)), k32 = b64(Bytes(32, 2));
  struct Case {
    std::string name, password, err;  // err empty: accepted
  };
  // err is matched as a part of the message. A trailing colon leaves an empty last key, which
  // fails to decode, and every key must have the method's length: two 16-byte keys are refused for
  // a 256-bit method.
  for (const auto& c : std::vector<Case>{
           {"2022-blake3-aes-128-gcm", k16, ""},
           {"2022-Blake3-Aes-256-Gcm", k32, ""},
           {"2022-blake3-chacha20-poly1305", k32, ""},
           {"2022-blake3-aes-256-gcm", k32 + ":" + k32 + ":" + k32, ""},
           {"2022-blake3-aes-128-gcm", k32, "bad key length: need 16 bytes, got 32"},
           {"2022-blake3-aes-256-gcm", k16, "bad key length: need 32 bytes, got 16"},
           {"2022-blake3-aes-256-gcm", "not base64!", "decode key"},
           // "=" only pads the end: inside the text it is no zero sextet, and blanks are no key.
           {"2022-blake3-aes-128-gcm", "AAAA=AAAAAAAAAAAAAAAAA==", "decode key"},
           {"2022-blake3-aes-128-gcm", "    " + k16, "decode key"},
           {"2022-blake3-aes-256-gcm", "", "missing password"},
           {"2022-blake3-aes-256-gcm", k32 + ":", "decode key"},
           {"2022-blake3-chacha20-poly1305", k32 + ":" + k32, "identity keys need an AES method"},
           {"2022-blake3-aes-512-gcm", k32, "cipher not supported"},
           {"2022-blake3-aes-128-ccm", k16, ""},
           {"2022-blake3-aes-256-ccm", k16 + ":" + k16, "bad key length: need 32 bytes, got 16"},
           {"2022-blake3-chacha8-poly1305", k32, ""},
           {"2022-blake3-chacha8-poly1305", k16, "bad key length: need 32 bytes, got 16"},
           {"2022-blake3-chacha8-poly1305", k32 + ":" + k32, "identity keys need an AES method"},
       }) {
    SCOPED_TRACE(c.name + " " + c.password);
    auto m = Method::New(c.name, c.password);
    if (c.err.empty()) {
      EXPECT_TRUE(m) << m.error().message();
    } else {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().message().find(c.err), std::string::npos) << m.error().message();
    }
  }
}

class PacketTest : public ::testing::TestWithParam<MethodCase> {};

// A datagram checked by the server code above, its reply opened by the session; a reply naming
// another client session, one with a stale timestamp and a tampered one are refused, and the
// session keeps working afterwards.
TEST_P(PacketTest, RoundTripsWithReferenceServer) {
  const auto& mc = GetParam();
  const Bytes upsk = randomBytes(mc.keyLen);
  std::vector<Bytes> ipsks;
  std::string password;
  for (size_t i = 0; i < mc.identityKeys; ++i) {
    ipsks.push_back(randomBytes(mc.keyLen));
    password += b64(ipsks.back()) + ":";
  }
  password += b64(upsk);
  auto m = Method::New(mc.name, password);
  ASSERT_TRUE(m);
  auto s = (*m)->NewUDPSession();
  const Bytes dest{1, 127, 0, 0, 1, 0x30, 0x39};
  const Bytes payload = randomBytes(500);
  uint64_t clientSession = 0;
  for (uint64_t round = 0; round < 2; ++round) {
    auto pkt = s->Pack(dest, std::as_bytes(std::span(payload)));
    ASSERT_TRUE(pkt);
    Bytes d(reinterpret_cast<const uint8_t*>(pkt->data()), reinterpret_cast<const uint8_t*>(pkt->data() + pkt->size()));
    Bytes body;
    if (mc.aes()) {
      // The 16-byte header, session id then packet id, is one AES block under the first identity
      // key, or under the user key when there are none.
      const Bytes& first = ipsks.empty() ? upsk : ipsks[0];
      const Bytes header = ecb(first, Bytes(d.begin(), d.begin() + 16), false);
      for (size_t i = 0; i < ipsks.size(); ++i) {
        const Bytes& next = i + 1 < ipsks.size() ? ipsks[i + 1] : upsk;
        const auto h = common::crypto::Blake3Hash(next);
        // Each identity header was xor-ed with the plain packet header before encryption, so it is
        // decrypted first and xor-ed after. With two keys they sit at 16..32 and 32..48, and the
        // sealed body starts at 48.
        Bytes x = ecb(ipsks[i], Bytes(d.begin() + 16 + 16 * i, d.begin() + 32 + 16 * i), false);
        for (int k = 0; k < 16; ++k) x[k] ^= header[k];
        EXPECT_EQ(x, Bytes(h.begin(), h.begin() + 16));
      }
      // The subkey depends only on the session id, and the nonce is the header's last 12 bytes:
      // four of the session id and the whole packet id. Packets of one session thus differ in
      // nonce only through the packet id.
      const Bytes sub = derive("shadowsocks 2022 session subkey", upsk, Bytes(header.begin(), header.begin() + 8));
      auto open = refOpen(mc.con, sub, Bytes(header.begin() + 4, header.end()), Bytes(d.begin() + 16 + 16 * ipsks.size(), d.end()));
      ASSERT_TRUE(open);
      // Putting the header back in front gives both branches the same offsets for the checks
      // below.
      body = header;
      body.insert(body.end(), open->begin(), open->end());
    } else {
      // The other methods send a 24-byte nonce and then everything, ids included, sealed with a
      // 16-byte tag. The user key is used directly, without a subkey.
      Bytes plain(d.size() - 24 - 16);
      unsigned long long n = 0;
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, d.data() + 24, d.size() - 24, nullptr, 0,
                                                           d.data(), upsk.data()),
                0);
      body = plain;
    }
    // Offsets in body: session id 0, packet id 8, type 16, timestamp 17, padding length 25,
    // padding from 27, then address and payload.
    clientSession = u64(body.data());
    EXPECT_EQ(u64(body.data() + 8), round);  // packet ids count up
    EXPECT_EQ(body[16], 0);
    EXPECT_LE(std::abs(int64_t(u64(body.data() + 17)) - now()), 2);
    const size_t pad = size_t(body[25]) << 8 | body[26];
    EXPECT_EQ(Bytes(body.begin() + 27 + pad, body.begin() + 27 + pad + dest.size()), dest);
    EXPECT_EQ(Bytes(body.begin() + 27 + pad + dest.size(), body.end()), payload);
  }

  const uint64_t serverSession = 0x1122334455667788;
  // Grows with every reply built, refused ones too, so no reply repeats a packet id and a refusal
  // cannot be put down to that.
  uint64_t serverPacket = 0;
  auto reply = [&](uint64_t forSession, int64_t ts, const Bytes& data) {
    Bytes hdr;
    putU64(hdr, serverSession);
    putU64(hdr, serverPacket++);
    Bytes body{1};
    putU64(body, uint64_t(ts));
    putU64(body, forSession);
    // Three bytes of padding make the session skip them to find the address.
    putU16(body, 3);
    body.insert(body.end(), {7, 7, 7});
    body.insert(body.end(), dest.begin(), dest.end());
    body.insert(body.end(), data.begin(), data.end());
    if (mc.aes()) {
      const Bytes sub = derive("shadowsocks 2022 session subkey", upsk, Bytes(hdr.begin(), hdr.begin() + 8));
      // Replies are encrypted under the user key even when identity keys exist, and carry no
      // identity headers.
      Bytes out = ecb(upsk, hdr, true);
      const Bytes sealed = refSeal(mc.con, sub, Bytes(hdr.begin() + 4, hdr.end()), body);
      out.insert(out.end(), sealed.begin(), sealed.end());
      return out;
    }
    Bytes plain = hdr;
    plain.insert(plain.end(), body.begin(), body.end());
    // The random nonce is the start of the packet; the sealed ids and body are appended to it.
    Bytes out = randomBytes(24);
    Bytes sealed(plain.size() + 16);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, plain.data(), plain.size(), nullptr, 0, nullptr, out.data(),
                                               upsk.data());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  };
  // Takes the packet by value because Unpack gets it writable, and copies address and payload out
  // before that buffer goes away.
  auto unpack = [&](Bytes d) -> Result<Bytes> {
    auto u = s->Unpack(std::as_writable_bytes(std::span(d)));
    if (!u) return Fail(u.error());
    EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(u->address.data()), reinterpret_cast<const uint8_t*>(u->address.data() + u->address.size())), dest);
    return Bytes(reinterpret_cast<const uint8_t*>(u->payload.data()), reinterpret_cast<const uint8_t*>(u->payload.data() + u->payload.size()));
  };
  const Bytes answer = randomBytes(64);
  auto ok = unpack(reply(clientSession, now(), answer));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, answer);
  auto other = unpack(reply(clientSession + 1, now(), answer));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("bad client session id"), std::string::npos);
  auto stale = unpack(reply(clientSession, now() - 40, answer));
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().message().find("bad timestamp"), std::string::npos);
  Bytes tampered = reply(clientSession, now(), answer);
  // In both layouts the last byte belongs to the tag, so only authentication can catch the change.
  tampered.back() ^= 1;
  EXPECT_FALSE(unpack(tampered));
  // 20 bytes are too few for either layout: after the 16-byte AES header only 4 remain, less than
  // a tag, and the other form needs 24 for its nonce alone.
  EXPECT_FALSE(unpack(Bytes(20)));
  // A good reply after four refusals shows that they left the session's state usable.
  auto again = unpack(reply(clientSession, now(), answer));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, answer);
}

// The AES entries take the separate-header branches of the test, the two ChaCha entries the
// XChaCha20-Poly1305 ones.
INSTANTIATE_TEST_SUITE_P(Methods, PacketTest,
                         ::testing::Values(MethodCase{"2022-blake3-aes-128-gcm", 16, Construction::AesGcm, 0},
                                           MethodCase{"2022-blake3-aes-256-gcm", 32, Construction::AesGcm, 0},
                                           MethodCase{"2022-blake3-chacha20-poly1305", 32, Construction::Chacha20Poly1305, 0},
                                           MethodCase{"2022-blake3-aes-256-gcm", 32, Construction::AesGcm, 2},
                                           MethodCase{"2022-blake3-aes-128-ccm", 16, Construction::AesCcm, 0},
                                           MethodCase{"2022-blake3-aes-256-ccm", 32, Construction::AesCcm, 1},
                                           MethodCase{"2022-blake3-chacha8-poly1305", 32, Construction::Chacha8Poly1305, 0}),
                         [](const auto& i) { return "m" + std::to_string(i.index); });

// Timestamps are outside input: any 64-bit value is judged without overflow (the fuzzer found
// 0x8000000000000000 overflowing a signed difference).
TEST(TimestampFresh, AnyValueIsJudgedWithoutOverflow) {
  // A fixed clock makes the edges exact: 30 seconds either way is still fresh, 31 is not. As
  // signed numbers 0x8000000000000000 is the lowest 64-bit value and UINT64_MAX is -1; subtracting
  // the former from now would pass the signed maximum.
  const int64_t now = 1'800'000'000;
  struct Case {
    uint64_t ts;
    bool fresh;
  } cases[] = {
      {uint64_t(now), true},
      {uint64_t(now + 30), true},
      {uint64_t(now - 30), true},
      {uint64_t(now + 31), false},
      {uint64_t(now - 31), false},
      {0, false},
      {0x8000000000000000ull, false},
      {UINT64_MAX, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TimestampFresh(now, c.ts), c.fresh) << c.ts;
}

}  // namespace
}  // namespace lunvo::transport::shadowsocks::shadowaead2022

/*
 * Builds and reads the key method 2 records and derives the data channel keys from them. The
 * client's record gets fresh random values and goes out through MarshalClient; the server's reply
 * yields its two randoms through ParseServerKeyMethod2Record. With both halves in one KeySource2,
 * DeriveClientKeyMaterial runs OpenVPNPRF twice, first for the master secret and then for the key
 * block.
 */
#include "transport/openvpn/keymethod.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace lunvo::transport::openvpn {
namespace {

Bytes HMACSum(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> a,
              std::span<const uint8_t> b = {}) {
  Bytes msg(a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(md, key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// The P_hash expansion of the TLS 1.0 PRF: a is a chain of HMACs starting from the seed, and each
// output block is the HMAC of the current a followed by the seed. For 48 bytes MD5 takes three
// blocks of 16; SHA-1 makes 60 bytes in three and is cut.
Bytes PHash(const EVP_MD* md, std::span<const uint8_t> secret, std::span<const uint8_t> seed, size_t length) {
  Bytes out;
  Bytes a = HMACSum(md, secret, seed);
  while (out.size() < length) {
    const Bytes block = HMACSum(md, secret, a, seed);
    out.insert(out.end(), block.begin(), block.end());
    a = HMACSum(md, secret, a);
  }
  out.resize(length);
  return out;
}

}  // namespace

const Error& ErrStringTruncated() {
  static const Error e = Error::New("openvpn string truncated");
  return e;
}

void AppendOpenVPNString(Bytes& b, std::string_view s) {
  if (s.empty()) {
    b.push_back(0);
    b.push_back(0);
    return;
  }
  // The length field counts the closing zero byte, so 65534 characters plus 1 is the most that 16
  // bits hold. "ab" becomes 00 03 61 62 00, and an empty string is just 00 00 with no terminator.
  if (s.size() > 65534) s = s.substr(0, 65534);
  const size_t n = s.size() + 1;
  b.push_back(uint8_t(n >> 8));
  b.push_back(uint8_t(n));
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

ReadString ReadOpenVPNString(std::span<const uint8_t> b, size_t off) {
  // The test of off comes first so that the unsigned subtraction cannot wrap.
  if (off > b.size() || b.size() - off < 2) return {"", off, ErrStringTruncated()};
  const size_t n = size_t(b[off]) << 8 | b[off + 1];
  if (n == 0) return {"", off + 2, {}};
  if (b.size() - off - 2 < n) return {"", off + 2, ErrStringTruncated()};
  size_t len = n;
  // Drops one closing zero if there is one; a string sent without it is accepted whole.
  if (b[off + 2 + n - 1] == 0) --len;
  return {std::string(reinterpret_cast<const char*>(b.data() + off + 2), len), off + 2 + n, {}};
}

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password) {
  KeyMethod2Record r;
  auto& c = r.sources.client;
  if (RAND_bytes(c.preMaster.data(), int(c.preMaster.size())) != 1 ||
      RAND_bytes(c.random1.data(), int(c.random1.size())) != 1 ||
      RAND_bytes(c.random2.data(), int(c.random2.size())) != 1)
    return Fail("key method 2: random source failed");
  r.options = std::move(options);
  r.peerInfo = std::move(peerInfo);
  r.username = std::move(username);
  r.password = std::move(password);
  return r;
}

Bytes KeyMethod2Record::MarshalClient() const {
  // Four zero bytes and the key method number 2. The order of the strings below is fixed, as they
  // carry no names.
  Bytes b = {0, 0, 0, 0, 2};
  const auto& c = sources.client;
  b.insert(b.end(), c.preMaster.begin(), c.preMaster.end());
  b.insert(b.end(), c.random1.begin(), c.random1.end());
  b.insert(b.end(), c.random2.begin(), c.random2.end());
  AppendOpenVPNString(b, options);
  AppendOpenVPNString(b, username);
  AppendOpenVPNString(b, password);
  AppendOpenVPNString(b, peerInfo);
  return b;
}

Result<KeyMethod2Record> ParseServerKeyMethod2Record(std::span<const uint8_t> b) {
  // 69 is 4 zero bytes, 1 method byte and two randoms of 32 bytes, so the copies below stay in
  // range. Only the low four bits of the method byte are compared.
  if (b.size() < 69) return Fail("key method 2 packet too short");
  if (b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 0) return Fail("invalid key method 2 prefix");
  if ((b[4] & 0x0f) != 2) return Failf("unsupported key method {}", b[4]);
  KeyMethod2Record r;
  std::copy(b.begin() + 5, b.begin() + 37, r.sources.server.random1.begin());
  std::copy(b.begin() + 37, b.begin() + 69, r.sources.server.random2.begin());
  auto s = ReadOpenVPNString(b, 69);
  if (s.err) return Fail(Errorf("read options: %w", s.err));
  r.options = std::move(s.text);
  // Options must be present, but the record may end before any of these three. The first one that
  // cannot be read ends the loop, and it and the rest stay empty.
  for (std::string* field : {&r.username, &r.password, &r.peerInfo}) {
    s = ReadOpenVPNString(b, s.next);
    if (s.err) break;
    *field = std::move(s.text);
  }
  return r;
}

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth) {
  return fmt::format(
      "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto {},cipher {},auth {},keysize {},key-method 2,tls-client",
      proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4", cipher, auth, cipher == kCipherAES128GCM ? "128" : "256");
}

std::string InstallScriptPeerInfo(std::string_view cipher) {
  return fmt::format("IV_VER=orvane-openvpn\nIV_PROTO=6\nIV_CIPHERS={}\n", cipher);
}

Bytes OpenVPNPRF(std::span<const uint8_t> secret, std::string_view label,
                 std::initializer_list<std::span<const uint8_t>> seeds, size_t length) {
  Bytes seed(label.begin(), label.end());
  for (auto part : seeds) seed.insert(seed.end(), part.begin(), part.end());
  // Rounds up, so the halves of an odd-length secret share the middle byte: 5 bytes give 0 to 2
  // and 2 to 4. A 48-byte secret splits cleanly into 24 and 24.
  const size_t half = (secret.size() + 1) / 2;
  const auto s1 = secret.first(half);
  const auto s2 = secret.subspan(secret.size() - half);
  Bytes out = PHash(EVP_md5(), s1, seed, length);
  const Bytes sha = PHash(EVP_sha1(), s2, seed, length);
  // Combining the MD5 and SHA-1 streams by XOR makes the result depend on both halves of the
  // secret.
  for (size_t i = 0; i < length; ++i) out[i] ^= sha[i];
  return out;
}

Result<KeyMaterial> DeriveClientKeyMaterial(size_t keyLength, const KeySource2& src, const SessionID& local,
                                            const SessionID& remote) {
  if (keyLength != 16 && keyLength != 32) return Failf("unsupported data cipher key length {}", keyLength);
  const Bytes master = OpenVPNPRF(src.client.preMaster, "OpenVPN master secret",
                                  {src.client.random1, src.server.random1}, 48);
  // Both ends must feed the seeds in the same order, client before server, or their keys differ.
  const Bytes block = OpenVPNPRF(master, "OpenVPN key expansion",
                                 {src.client.random2, src.server.random2, local, remote}, 256);
  KeyMaterial k;
  // The block is four slots of 64 bytes: send cipher, send HMAC, receive cipher, receive HMAC. A
  // cipher key takes just the first keyLength bytes of its slot, so the offsets do not depend on
  // the cipher. The length check above rules out a read past the slot.
  k.sendCipherKey.assign(block.begin(), block.begin() + long(keyLength));
  k.sendHMACKey.assign(block.begin() + 64, block.begin() + 128);
  k.recvCipherKey.assign(block.begin() + 128, block.begin() + 128 + long(keyLength));
  k.recvHMACKey.assign(block.begin() + 192, block.end());
  return k;
}

}  // namespace lunvo::transport::openvpn

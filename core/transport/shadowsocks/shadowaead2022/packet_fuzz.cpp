// libFuzzer target: opening server datagrams of the 2022 methods (scripts/fuzz.sh
// ss2022_packet). Input: one mode byte, then a datagram. Mode bit 0x80 seals the rest properly
// (the first 16 bytes as the separate header, the remainder as the body, with our session id
// patched in where the body names the client; the clock stands at 0), so the parser behind the tag check is reached:
// padding lengths, addresses and payload bounds.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/shadowsocks/shadowaead2022/method.h"

using namespace lunvo;
namespace ss = transport::shadowsocks::shadowaead2022;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<uint8_t> key(16, 0x11);
  static const ss::MethodPtr method = *ss::Method::New("2022-blake3-aes-128-gcm", "EREREREREREREREREREREQ==", [] { return int64_t(0); });
  auto session = method->NewUDPSession();
  std::vector<std::byte> d;
  if ((data[0] & 0x80) && size >= 1 + 16) {
    uint8_t header[16];
    std::memcpy(header, data + 1, 16);
    std::vector<uint8_t> body(data + 17, data + size);
    if (body.size() >= 17) {
      const uint64_t sid = session->SessionID();
      for (int i = 0; i < 8; ++i) body[9 + i] = uint8_t(sid >> (56 - 8 * i));
    }
    const auto sub = ss::SessionSubkey(key, std::span<const uint8_t>(header, 8));
    auto aead = *transport::shadowsocks::shadowaead::NewAead(transport::shadowsocks::shadowaead::Construction::AesGcm, sub);
    d.resize(16 + body.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(d.data()), &n, header, 16);
    EVP_CIPHER_CTX_free(ctx);
    (void)aead->Seal(std::span(d).subspan(16), std::span<const uint8_t>(header + 4, 12),
                     std::as_bytes(std::span(body)));
  } else {
    d.assign(reinterpret_cast<const std::byte*>(data) + 1, reinterpret_cast<const std::byte*>(data) + size);
  }
  auto u = session->Unpack(d);
  if (u) {
    // Both results lie inside the datagram.
    const auto* lo = d.data();
    const auto* hi = d.data() + d.size();
    if (u->address.data() < lo || u->address.data() + u->address.size() > hi) __builtin_trap();
    if (u->payload.data() < lo || u->payload.data() + u->payload.size() > hi) __builtin_trap();
    if (ss::SocksAddrLen(u->address) != u->address.size()) __builtin_trap();
  }
  return 0;
}

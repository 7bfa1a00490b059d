// libFuzzer target: the AEAD chunk reader (scripts/fuzz.sh aead_chunk). Input: one byte of read
// piece size and mode, then records of a two-byte length and a payload. Mode 0 reads the bytes
// as they are (salt and sealed parts made up by the fuzzer); mode 1 seals each record's length
// field and payload properly (lengths may promise more than follows, or 0), so the reader's
// boundary and end-of-stream paths are reached behind valid tags.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "adapter/outbound/testing/bytes_conn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowaead/conn.h"

using namespace lunvo;
namespace aead = transport::shadowsocks::shadowaead;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<uint8_t> key(16, 0x11);
  static const aead::CipherPtr cipher = *aead::AESGCM(key);
  std::vector<std::byte> wire;
  if (data[0] & 0x80) {
    std::vector<uint8_t> salt(16, 0x22);
    wire.assign(reinterpret_cast<const std::byte*>(salt.data()), reinterpret_cast<const std::byte*>(salt.data()) + 16);
    auto a = *cipher->Encrypter(salt);
    std::array<uint8_t, 12> nonce{};
    auto seal = [&](std::span<const std::byte> p) {
      std::vector<std::byte> out(p.size() + 16);
      (void)a->Seal(out, nonce, p);
      aead::Increment(nonce);
      wire.insert(wire.end(), out.begin(), out.end());
    };
    for (size_t i = 1; i + 2 <= size;) {
      const std::byte len[2] = {std::byte(data[i]), std::byte(data[i + 1])};
      seal(len);
      i += 2;
      const size_t want = (size_t(data[i - 2]) << 8 | data[i - 1]) & 0x3fff;
      const size_t n = std::min(want, size - i);
      if (n == want && n > 0) seal({reinterpret_cast<const std::byte*>(data + i), n});
      i += n;
    }
  } else {
    wire.assign(reinterpret_cast<const std::byte*>(data) + 1, reinterpret_cast<const std::byte*>(data) + size);
  }
  aead::Conn c(std::make_unique<adapter::outbound::testing::BytesConn>(std::move(wire), (data[0] & 0x3f) + 1), cipher);
  std::vector<std::byte> buf(data[0] & 0x40 ? 7 : 20000);
  size_t total = 0;
  for (;;) {
    auto n = RunSync(DefaultRuntime().executor(), c.Read(buf));
    if (!n) break;
    if (*n == 0 || *n > buf.size()) __builtin_trap();
    total += *n;
  }
  if (total > size) __builtin_trap();  // the plaintext cannot be longer than the input
  return 0;
}

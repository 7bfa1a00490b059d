#pragma once
// The classic Shadowsocks cipher table: a method name (any case, with its aliases) and a
// password (or a key) give a cipher that wraps streams and packet sockets.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowstream/stream.h"

namespace lunvo::transport::shadowsocks::core {

class Cipher {
public:
  virtual ~Cipher() = default;
  // A fresh wrapper with its own salts or IVs; the cipher is only read.
  virtual NetConnPtr StreamConn(NetConnPtr&& c) const = 0;
  virtual NetPacketConnPtr PacketConn(NetPacketConnPtr&& pc) const = 0;
  // The master key (empty for the dummy cipher).
  virtual const std::vector<uint8_t>& Key() const = 0;
  // The IV length of a stream (non-AEAD) cipher; none for the AEAD ciphers and the dummy.
  virtual std::optional<size_t> StreamIVSize() const { return std::nullopt; }
};
using CipherPtr = std::shared_ptr<const Cipher>;

// "cipher not supported" for unknown names ("none" included: "dummy" is the pass-through);
// a given key of the wrong length fails with "key size error: need <n> bytes".
Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password);

// EVP_BytesToKey with MD5, no salt, one round: n key bytes from a password.
std::vector<uint8_t> Kdf(std::string_view password, size_t n);

}  // namespace lunvo::transport::shadowsocks::core

#pragma once
// The 2022 edition of Shadowsocks ("2022-blake3-*" methods): base64 pre-shared keys (identity
// keys for relays, then the user key, joined by ":"), BLAKE3 session subkeys, a request header
// with a timestamp and padding, a response header that names the request's salt, chunks of up
// to 65535 bytes, and datagrams with session and packet ids. Everything the server sends is
// outside input: tags are checked before use, the header type, timestamp and request salt (or
// client session id) must match, and a malformed reply ends the connection with an error.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace lunvo::transport::shadowsocks::shadowaead2022 {

// Largest payload of one chunk.
inline constexpr size_t kMaxPayload = 0xFFFF;
// How far a peer's timestamp may be from our clock, in seconds.
inline constexpr int64_t kTimestampWindow = 30;
// Whether a peer's timestamp (any 64-bit value: it is outside input) is within the window of now
// (seconds since the epoch); the distance is taken unsigned, so no value can overflow it.
inline bool TimestampFresh(int64_t now, uint64_t ts) {
  const auto n = static_cast<uint64_t>(now);
  const uint64_t d = ts > n ? ts - n : n - ts;
  return d <= static_cast<uint64_t>(kTimestampWindow);
}
// Largest padding a request header carries.
inline constexpr size_t kMaxPadding = 900;

// The clock the timestamps come from: Unix seconds.
using Clock = std::function<int64_t()>;

class UDPSession;

class Method : public std::enable_shared_from_this<Method> {
public:
  // name is one of the 2022 method names (any case); password holds one or more base64 keys
  // joined by ":". An empty clock means the system clock.
  static Result<std::shared_ptr<const Method>> New(std::string_view name, std::string_view password, Clock clock = {});
  static bool IsMethod(std::string_view name);

  size_t KeySize() const { return keySize_; }
  // A stream that sends the request (the SOCKS-form destination) with the first data written.
  NetConnPtr DialEarlyConn(NetConnPtr&& conn, std::vector<uint8_t> destination) const;
  // The same, with the request (padding only) sent at once.
  Task<Result<NetConnPtr>> DialConn(NetConnPtr&& conn, std::vector<uint8_t> destination) const;
  // A datagram session: its own session id and packet counter.
  std::unique_ptr<UDPSession> NewUDPSession() const;

  // Internal to the package (used by the connection and datagram code).
  struct Internal;

private:
  Method() = default;
  friend struct Internal;
  friend class Conn;
  friend class UDPSession;

  shadowaead::Construction construction_{};
  size_t keySize_ = 0;
  bool aes_ = false;
  std::vector<std::vector<uint8_t>> keys_;               // identity keys, then the user key
  std::vector<std::array<uint8_t, 16>> keyHashes_;       // BLAKE3 of keys_[i] (first 16 bytes), i >= 1
  Clock clock_;
};
using MethodPtr = std::shared_ptr<const Method>;

// Session subkey: BLAKE3 derive_key("shadowsocks 2022 session subkey", key ‖ salt).
std::vector<uint8_t> SessionSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);
// Identity subkey: BLAKE3 derive_key("shadowsocks 2022 identity subkey", key ‖ salt).
std::vector<uint8_t> IdentitySubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);

// One datagram session with a server. Pack and Unpack work on whole datagrams; the address is
// the SOCKS form (type, address, port).
class UDPSession {
public:
  explicit UDPSession(MethodPtr m);
  Result<std::vector<std::byte>> Pack(std::span<const uint8_t> address, std::span<const std::byte> payload);
  struct Unpacked {
    std::span<const std::byte> address;  // SOCKS form
    std::span<const std::byte> payload;
  };
  // Opens a server datagram in place; both spans point into it.
  Result<Unpacked> Unpack(std::span<std::byte> datagram);
  uint64_t SessionID() const { return sessionID_; }

private:
  MethodPtr m_;
  uint64_t sessionID_;
  uint64_t packetID_ = 0;
  shadowaead::AeadPtr enc_;  // AES methods: keyed by our session id, made once
  uint64_t serverSession_ = 0;
  shadowaead::AeadPtr dec_;  // AES methods: for the server session last seen
};

// The length of the SOCKS-form address at the start of p, or 0 when it is malformed.
size_t SocksAddrLen(std::span<const std::byte> p);

}  // namespace lunvo::transport::shadowsocks::shadowaead2022

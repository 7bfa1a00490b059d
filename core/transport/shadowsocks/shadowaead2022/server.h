#pragma once
// The server half of the 2022 methods, for one user or many. A single-user server has one key;
// a multi-user server has its identity key and a key per user, and every request (stream or
// datagram) names its user in an identity header: the first 16 bytes of the BLAKE3 hash of the
// user's key, encrypted under the identity key. Everything a client sends is outside input:
// nothing is trusted before its tag checks, a request's timestamp must lie within
// kTimestampWindow of our clock, and a request salt seen before within the window is a replay.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/base/netconn.h"
#include "common/replay/window.h"
#include "transport/shadowsocks/shadowaead2022/method.h"

namespace lunvo::transport::shadowsocks::shadowaead2022 {

// Remembers the request salts: a salt is fresh only once. Each is kept at least
// 2 * kTimestampWindow, as long as a request carrying it could pass the timestamp check. Safe
// from any thread.
class SaltFilter {
public:
  explicit SaltFilter(std::function<int64_t()> now) : now_(std::move(now)) {}
  // True (and the salt remembered) when the salt was not seen within the window.
  bool Check(std::span<const uint8_t> salt) { return seen_.Check(salt, now_()); }

private:
  std::function<int64_t()> now_;
  common::replay::WindowFilter seen_{2 * kTimestampWindow};
};

// Sliding window of received packet ids of one datagram session.
class PacketIDWindow {
public:
  // True (and the id marked) when id is new and not older than the window.
  bool Check(uint64_t id);

private:
  static constexpr uint64_t kSize = 1024;
  uint64_t last_ = 0;
  bool any_ = false;
  std::array<uint64_t, kSize / 64> bits_{};
};

struct User {
  std::string name;
  std::string key;  // base64, as configured
};

class Server : public std::enable_shared_from_this<Server> {
public:
  // password: one base64 key (a single-user server), or the identity key for users. users: for a
  // multi-user server (AES methods only), name and base64 key each. An empty clock is the system
  // clock.
  static Result<std::shared_ptr<Server>> New(std::string_view method, std::string_view password,
                                             const std::vector<User>& users = {}, Clock clock = {});
  static bool IsMethod(std::string_view name) { return Method::IsMethod(name); }

  struct Accepted {
    NetConnPtr conn;                  // the decrypted stream; its first reads give the initial payload
    std::vector<uint8_t> destination;  // SOCKS form
    std::string user;                 // the user's name; empty on a single-user server
  };
  // Reads and checks the request; the caller bounds it in time (a deadline on conn). Errors:
  // a read error, ErrBadRequest() for anything that fails authentication or a check.
  Task<Result<Accepted>> Accept(NetConnPtr&& conn) const;

  // One datagram session of a client, by its session id.
  struct Session;
  struct Opened {
    std::shared_ptr<Session> session;
    std::span<const std::byte> address;  // SOCKS form, into the datagram
    std::span<const std::byte> payload;  // into the datagram
    std::string user;
  };
  // Opens a client datagram in place. A session not seen for 300 s is forgotten.
  Result<Opened> OpenPacket(std::span<std::byte> datagram);
  // A reply datagram on a session, from address (SOCKS form).
  Result<std::vector<std::byte>> PackReply(Session& s, std::span<const uint8_t> address,
                                           std::span<const std::byte> payload) const;

  size_t KeySize() const { return method_->KeySize(); }

private:
  Server() = default;
  struct UserEntry {
    std::string name;
    std::vector<uint8_t> key;
    std::array<uint8_t, 16> hash{};
    MethodPtr method;  // the method with this user's key
  };
  const UserEntry* findUser(const uint8_t hash[16]) const;

  MethodPtr method_;              // the single user's, or the identity key's
  std::vector<uint8_t> identity_;  // multi-user: the identity key
  std::vector<UserEntry> users_;   // multi-user: every user; single-user: the one key
  bool multi_ = false;
  bool aes_ = false;
  Clock clock_;
  std::unique_ptr<SaltFilter> salts_;
  std::mutex sessionsMu_;
  std::unordered_map<uint64_t, std::shared_ptr<Session>> sessions_;  // guarded by sessionsMu_
  int64_t lastSweep_ = 0;                                          // guarded by sessionsMu_
};
using ServerPtr = std::shared_ptr<Server>;

// "shadowsocks 2022: bad request": a request that failed authentication or a check.
const Error& ErrBadRequest();
// "shadowsocks 2022: replayed request".
const Error& ErrReplay();

}  // namespace lunvo::transport::shadowsocks::shadowaead2022

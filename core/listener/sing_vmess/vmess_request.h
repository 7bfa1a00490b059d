#pragma once
// The server's reading of a VMess request: the authenticated id names the user (AES-128-ECB
// under the user's id key, a CRC-32 and a time within two minutes of ours), the sealed header
// length and header are opened with keys drawn from that user, and the header plaintext is
// decoded and checked. The answer header and the body streams reuse the client codec.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "common/replay/window.h"
#include "transport/vmess/vmess_client.h"

namespace lunvo::listener::sing_vmess {

using transport::vmess::Key16;

struct UserKey {
  std::string Name;
  Key16 UUID{};
  Key16 CmdKey{};
  Key16 AuthKey{};  // the key the authenticated id is sealed under
  // Ids of the legacy header (alterId above 0): the UUID and the alter ids drawn from it.
  std::vector<Key16> LegacyIDs;
};
UserKey MakeUserKey(std::string name, const Key16& uuid, int alterID = 0);
// The alter ids of a legacy user: each the MD5 of the previous id and a fixed text (drawn again
// in the rare case it equals the previous one).
std::vector<Key16> AlterIDs(const Key16& uuid, int count);

// The legacy header's authentication: HMAC-MD5 of the time under one of the user's ids, for
// every second within the window; kept as a table rebuilt as the clock moves on.
class LegacyAuth {
public:
  struct Match {
    size_t User = 0;
    int64_t Time = 0;
  };
  std::optional<Match> Find(const std::vector<UserKey>& users, const Key16& auth, int64_t now);

private:
  std::mutex mu_;
  std::map<Key16, Match> table_;  // guarded by mu_
  std::optional<int64_t> builtAt_;  // guarded by mu_
};

// The header plaintext as the client seals it: version 1, body IV and key, response auth,
// option, padding length and security, a reserved byte, command, (unless it multiplexes) port,
// address type and address, padding, FNV-1a of all that. Every length is checked against the
// bytes given, and the checksum, the version, the security and the address type too.
Result<transport::vmess::Request> DecodeHeaderPlain(std::span<const uint8_t> plain);

inline constexpr int64_t kTimeWindow = 120;  // seconds either way

// Requests seen within the time window: a second use of one is a replay. An AEAD request is
// known by its authenticated id (its time and random bytes); a legacy one by its authentication
// (a time the client moves by up to 30 s, so two requests of one client often share it)
// together with the body IV and key the client draws for every request. Each is kept for
// 2 * kTimeWindow, as long as its time can pass the window.
class ReplayFilter {
public:
  // False (and nothing recorded) when id was seen within the last window; else records it.
  bool Check(const Key16& id, int64_t now) { return seen_.Check(id, now); }
  bool CheckLegacy(const Key16& auth, const transport::vmess::Request& r, int64_t now);

private:
  common::replay::WindowFilter seen_{2 * kTimeWindow};
};

// The index of the user whose key opens id with a time within the window; -1 for none.
int MatchAuthID(const std::vector<UserKey>& users, const Key16& id, int64_t now);

struct Accepted {
  transport::vmess::Request Request;
  size_t User = 0;
  bool Legacy = false;
};
// Reads the AEAD request header from conn. Errors: "vmess: unknown user" (no key opens the id,
// or its time is out of the window), "vmess: replayed request", "vmess: header length failed
// authentication", "vmess: header failed authentication", the read's own error, and those of
// DecodeHeaderPlain.
// With legacy set, an id no AEAD key opens is tried as the legacy header's authentication.
Task<Result<Accepted>> ReadRequestHeader(NetConn& conn, const std::vector<UserKey>& users, int64_t now,
                                         ReplayFilter& replay, LegacyAuth* legacy = nullptr);

// The sealed answer header (AEAD form) for r: response auth, no option, no command.
std::vector<std::byte> EncodeResponseHeader(const transport::vmess::Request& r);

// The server side of a VMess stream after its header: reads open the request body, the first
// write sends the answer header ahead of the answer body. With datagram set every read is one
// datagram and every write one chunk.
class ServerConn final : public common::net::ForwardingConn {
public:
  ServerConn(NetConnPtr&& inner, const transport::vmess::Request& r, bool legacy = false);
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  transport::vmess::Request req_;
  transport::vmess::ChunkWriter writer_;
  transport::vmess::ResponseReader reader_;
  bool datagram_;
  bool legacy_;
  bool sent_ = false;
  std::vector<std::byte> wbuf_;
};

}  // namespace lunvo::listener::sing_vmess

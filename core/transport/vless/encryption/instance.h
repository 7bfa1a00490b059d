#pragma once
// The VLESS encryption layer "mlkem768x25519plus", client and server: one instance per VLESS
// outbound or inbound, made from its option text and shared by all its connections.
//
// The client encrypts its hello to the server's chain of relay keys (X25519 or ML-KEM-768 each),
// and both sides agree on a forward-secret hybrid key (a fresh ML-KEM-768 encapsulation and a
// fresh X25519 exchange) in one round trip. A server with a ticket lifetime hands out a 16-byte
// ticket in every full handshake; a "0rtt" client keeps the last one and, while it is valid,
// starts its next connection with it and no round trip: that hello leaves with the first
// application data. Handshake messages are padded and sent in timed chunks (settings.h).

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/base/netconn.h"
#include "common/crypto/mlkem768.h"
#include "transport/vless/encryption/conn.h"
#include "transport/vless/encryption/settings.h"

namespace lunvo::transport::vless::encryption {

using Ticket = std::array<uint8_t, 16>;
using PfsKey = std::array<uint8_t, 64>;

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
public:
  // keys: 32 bytes (an X25519 public key) or 1184 (an ML-KEM-768 encapsulation key) each, in
  // the server's order. "already initialized", "empty nfsPKeysBytes", a key that does not parse,
  // or the padding text's error.
  [[nodiscard]] Result<void> Init(const std::vector<std::string>& keys, XorMode mode, bool zeroRTT,
                                  std::string_view padding);

  // The encrypting connection over conn, which it owns (on failure conn is closed). 1-RTT: the
  // hello, the server's answer and the session keys. 0-RTT (a valid cached ticket): returns at
  // once, and the hello leaves with the first non-empty write.
  Task<Result<NetConnPtr>> Handshake(NetConnPtr conn);

  // After a 0-RTT attempt met noise: the cached ticket is dropped when it is still the one the
  // connection used (its key begins the connection's united key).
  void DropTicketIfFrom(std::span<const uint8_t> unitedKey);

  struct RelayKey {
    bool mlkem = false;
    std::vector<uint8_t> bytes;  // as configured
  };
  std::vector<RelayKey> NfsPKeys;
  std::vector<std::array<uint8_t, 32>> Hash32s;
  size_t RelaysLength = 0;
  XorMode Mode = XorMode::Native;
  bool ZeroRTT = false;
  bool UseAES = HasAESHardware();
  std::vector<PaddingTriple> PaddingLens, PaddingGaps;

  // The ticket cache.
  mutable std::shared_mutex RWLock;
  WallTime Expire{};  // guarded by RWLock
  PfsKey CachedPfsKey{};  // guarded by RWLock
  Ticket CachedTicket{};  // guarded by RWLock
};
using ClientInstancePtr = std::shared_ptr<ClientInstance>;

struct ServerSession {
  PfsKey pfsKey{};
  std::mutex mu;
  std::set<std::array<uint8_t, 32>> nfsKeys;  // guarded by mu: relay secrets seen with this ticket
  // False when key was already there: a replay.
  bool Add(const std::array<uint8_t, 32>& key) {
    std::lock_guard l(mu);
    return nfsKeys.insert(key).second;
  }
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
public:
  ~ServerInstance();
  // keys: 32 bytes (an X25519 private key) or 64 (an ML-KEM-768 seed) each. With a lifetime
  // (secondsFrom or secondsTo above 0) the ticket clean-up task starts; it holds the instance
  // until Close. Call it on an instance held by a shared_ptr.
  [[nodiscard]] Result<void> Init(const std::vector<std::string>& keys, XorMode mode, int64_t secondsFrom,
                                  int64_t secondsTo, std::string_view padding);

  // The decrypting connection over conn, which it owns (on failure conn is closed, after the
  // noise an unknown ticket gets).
  Task<Result<NetConnPtr>> Handshake(NetConnPtr conn);

  // Marks the instance closed and ends its clean-up task; the store is kept.
  void Close();

  // One wake-up of the clean-up task at the given Unix time: drops the tickets up to the last
  // one stored for this minute. False once closed.
  bool Sweep(int64_t unixSeconds);
  // A new ticket with its lifetime in bytes 0 and 1, stored when that lifetime is above 0.
  Ticket IssueTicket(const PfsKey& pfs);

  struct RelayKey {
    std::variant<std::array<uint8_t, 32>, common::crypto::mlkem768::DecapsulationKey> key;
    bool mlkem() const { return key.index() == 1; }
  };
  std::vector<RelayKey> NfsSKeys;
  std::vector<std::vector<uint8_t>> NfsPKeysBytes;
  std::vector<std::array<uint8_t, 32>> Hash32s;
  size_t RelaysLength = 0;
  XorMode Mode = XorMode::Native;
  int64_t SecondsFrom = 0, SecondsTo = 0;
  std::vector<PaddingTriple> PaddingLens, PaddingGaps;

  // The ticket store.
  mutable std::shared_mutex RWLock;
  bool Closed = false;                                              // guarded by RWLock
  std::map<int64_t, Ticket> Lasts;                                  // guarded by RWLock
  std::vector<Ticket> Tickets;                                      // guarded by RWLock
  std::map<Ticket, std::shared_ptr<ServerSession>> Sessions;        // guarded by RWLock

  // How many clean-up tasks of all instances run now.
  static size_t RunningCleanups();

private:
  bool ticketsOn() const { return SecondsFrom > 0 || SecondsTo > 0; }
  Context::CancelFunc stopCleanup_;
};
using ServerInstancePtr = std::shared_ptr<ServerInstance>;

// The client of an "encryption" text: none for "" and "none"; "invaild vless encryption value:
// %s" (keys redacted) for a text outside the grammar; "failed to use encryption: %w" when Init
// fails.
[[nodiscard]] Result<ClientInstancePtr> NewClient(std::string_view text);
// The server of a "decryption" text, likewise ("invaild vless decryption value: %s", "failed to
// use decryption: %w").
[[nodiscard]] Result<ServerInstancePtr> NewServer(std::string_view text);

}  // namespace lunvo::transport::vless::encryption

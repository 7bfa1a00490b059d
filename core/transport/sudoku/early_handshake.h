#pragma once
// The key exchange carried inside the HTTP tunnel's opening request and response: the client
// prepares, offline, exactly the bytes its client hello would put on the wire (KIP message,
// record layer under the pre-shared keys, obfuscation); the server runs them through the same
// layers from memory and answers with the bytes of its server hello. Both ends then wrap the
// tunnel stream directly with the obfuscation and the record layer under the session keys, so
// no handshake message travels inside the tunnel.

#include <memory>
#include <string>
#include <vector>

#include "common/crypto/x25519.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/replay.h"

namespace lunvo::transport::sudoku {

struct EarlyCodecConfig {
  std::string PSK;   // ClientAEADSeed or ServerAEADSeed of the key
  std::string AEAD;  // record-layer cipher
  bool EnablePureDownlink = false;
  int64_t PaddingMin = 0, PaddingMax = 0;
};

class EarlyClientState {
public:
  std::vector<uint8_t> RequestPayload;

  // The server's early bytes: checks its hello and derives the session keys.
  Task<Result<void>> ProcessResponse(std::vector<uint8_t> response);
  bool Ready() const { return responseSet_; }
  // The tunnel stream under the session keys.
  Result<NetConnPtr> WrapConn(NetConnPtr&& tunnel) const;

private:
  friend Task<Result<std::unique_ptr<EarlyClientState>>> NewEarlyClientState(EarlyCodecConfig, TablePtr, uint32_t,
                                                                            bool, UserHashBytes, uint32_t);
  EarlyCodecConfig cfg_;
  TablePtr table_;
  HelloNonce nonce_{};
  common::crypto::x25519::Key ephemeral_{};
  BaseKey sessionC2S_{}, sessionS2C_{};
  bool responseSet_ = false;
};

Task<Result<std::unique_ptr<EarlyClientState>>> NewEarlyClientState(EarlyCodecConfig cfg, TablePtr table,
                                                                    uint32_t tableHint, bool hasHint,
                                                                    UserHashBytes userHash, uint32_t features);

class EarlyServerState {
public:
  std::vector<uint8_t> ResponsePayload;
  std::string UserHash;

  Result<NetConnPtr> WrapConn(NetConnPtr&& tunnel) const;

private:
  friend Task<Result<std::unique_ptr<EarlyServerState>>> processEarlyClientPayloadForTable(
      const EarlyCodecConfig&, TablePtr, const ReplayCheck&, const std::vector<TablePtr>&, std::span<const uint8_t>);
  EarlyCodecConfig cfg_;
  TablePtr table_;
  BaseKey sessionC2S_{}, sessionS2C_{};
};

// Tries the tables in order; the first that yields a valid, fresh, unreplayed hello answers.
// When all fail, the first table's error. replay may be empty (no replay check).
Task<Result<std::unique_ptr<EarlyServerState>>> ProcessEarlyClientPayload(EarlyCodecConfig cfg, ReplayCheck replay,
                                                                         std::vector<TablePtr> tables,
                                                                         std::vector<uint8_t> request);

}  // namespace lunvo::transport::sudoku

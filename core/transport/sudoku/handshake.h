#pragma once
// The Sudoku handshakes that turn a raw byte stream into a session.
//
// On the wire: [legacy HTTP mask only: one disguised HTTP/1.1 request head in clear] then,
// through the uplink obfuscation and the record layer under the pre-shared keys, the client
// hello; through the downlink obfuscation, the server hello; both ends then rekey the record
// layer with the session keys (the server right after writing its hello, the client right
// after reading it), and the client's first record is the session message (open TCP, start
// the multiplexer, start UDP over the stream).
//
// The uplink always uses the hint encoding with the chosen table; the downlink uses that
// table's opposite, packed unless pure downlink is on.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "transport/sudoku/config.h"
#include "transport/sudoku/handshake_conns.h"
#include "transport/sudoku/obfs_conn.h"

namespace lunvo::transport::sudoku {

// What a successful server handshake learned of the client.
struct HandshakeZoda {
  std::string UserHash;  // 16 lower-case hexadecimal digits
};

enum class SessionType : int { TCP = 0, UoT = 1, Multiplex = 2 };
inline constexpr SessionType SessionTypeTCP = SessionType::TCP;
inline constexpr SessionType SessionTypeUoT = SessionType::UoT;
inline constexpr SessionType SessionTypeMultiplex = SessionType::Multiplex;

struct ServerSession {
  NetConnPtr Conn;  // the record-layer connection
  SessionType Type = SessionType::TCP;
  std::string Target;  // "host:port", TCP only
  std::string UserHash;
};

// The handshake met bytes that no Sudoku client sends (or sent them too late): the client's
// bytes the server took so far, in order, for a fallback to see the stream from its first byte.
struct SuspiciousError {
  Error Err;
  std::vector<uint8_t> Recorded;
  const std::vector<uint8_t>& GetBufferedAndRecorded() const { return Recorded; }
};

struct ServerHandshakeFailure {
  Error err;
  NetConnPtr conn;  // the connection handed in, not closed: the caller's to close or to relay
  std::optional<SuspiciousError> suspicious;  // set for every failure the client's bytes cause
};
struct ServerHandshakeOk {
  NetConnPtr conn;  // the record-layer connection, under the session keys
  HandshakeZoda zoda;
};
using ServerHandshakeResult = std::expected<ServerHandshakeOk, ServerHandshakeFailure>;

// The client side over a raw connection: gives the record-layer connection under the session
// keys, ready for the session message. Sets no deadline of its own; on failure the connection
// is closed.
Task<Result<NetConnPtr>> ClientHandshake(NetConnPtr raw, ProtocolConfig cfg);

// The server side. The read deadline (HandshakeTimeoutSeconds, 5 s when 0) bounds it and is
// cleared whatever the outcome.
Task<ServerHandshakeResult> ServerHandshake(NetConnPtr raw, ProtocolConfig cfg);

// Reads the first session message (any number of ignored messages before it). On failure the
// connection is closed.
Task<Result<ServerSession>> ReadServerSession(NetConnPtr conn, const HandshakeZoda* zoda);

// The obfuscation stack of each side over the connection beneath.
struct ObfsStack {
  NetConnPtr conn;
  SudokuConn* uplink = nullptr;         // the hint decoder of the client's bytes (server side)
  DirectionalConn* directional = nullptr;  // none when one SudokuConn carries both directions
};
struct ObfsParams {
  int64_t padMin = 0, padMax = 0;
  bool pureDownlink = false;
};
ObfsParams ObfsParamsOf(const ProtocolConfig& cfg);
ObfsStack BuildClientObfsConn(const std::shared_ptr<NetConn>& under, const TablePtr& table, const ObfsParams& p);
ObfsStack BuildServerObfsConn(const std::shared_ptr<NetConn>& under, const TablePtr& table, const ObfsParams& p,
                              bool record);
// The server's downlink encoder with table; none when one SudokuConn would carry both ways.
NetConnPtr NewServerDownlinkWriter(const std::shared_ptr<NetConn>& under, const TablePtr& table, const ObfsParams& p);

// Whole Unix seconds between the hello's timestamp and now exceed the allowed skew.
bool HelloTimeSkewed(uint64_t helloUnix, int64_t nowUnix);
bool IsLegacyHTTPMaskMode(std::string_view mode);

}  // namespace lunvo::transport::sudoku

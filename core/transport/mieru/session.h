#pragma once
// One mieru session over one stream (our sessions do not share an underlying connection): the
// segment reader, the session stream both ends use after the open exchange, the client's open
// and the server's authentication of a new stream.
//
// The open exchange: the client's first segment is an open-session request whose payload is a
// SOCKS5 request (version 5, command, 0, address); the server answers with an open-session
// response (status 0, no payload) and then, as the session's first data, a SOCKS5 reply (a
// payload in the response is taken as the first data, so a reply there works too). Each
// direction numbers its segments: the open request or response is 0, data follows from 1; over
// a stream the receiver does not check the numbers. The client's dial
// consumes that reply: in the standard handshake before the dial returns, with "no wait" on
// the stream's first read (the caller may write at once). A close-session segment or the end of
// the stream at a segment boundary is the session's end (EOF); any other failure is an error
// and the stream's framing is lost.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/async_lock.h"
#include "common/base/stream_conn.h"
#include "common/replay/window.h"
#include "transport/mieru/segment.h"
#include "transport/socks5/socks5.h"

namespace lunvo::transport::mieru {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUDPAssociate = 3;

struct Segment {
  Metadata meta;
  std::vector<uint8_t> payload;
};

// Reads segments of one direction. Without a cipher (a server before it knows the user), the
// first read must go through Authenticate.
class SegmentReader {
public:
  explicit SegmentReader(NetConn& in) : in_(in) {}
  SegmentReader(NetConn& in, Cipher c) : in_(in), cipher_(std::move(c)) {}
  // The next segment: EOF when the stream ends before its first byte, "unexpected EOF" inside
  // it, the cipher's or the metadata's error for a bad block. A read that timed out or was
  // cancelled keeps what was read: the next call goes on with the same segment.
  Task<Result<Segment>> Next();
  // The rest of a segment whose metadata was opened already (the first one, by trial keys).
  Task<Result<Segment>> Finish(Metadata m);
  void SetCipher(Cipher c) { cipher_.emplace(std::move(c)); }
  std::optional<Cipher> TakeCipher() { return std::move(cipher_); }
  bool HasCipher() const { return cipher_.has_value(); }
  NetConn& Stream() { return in_; }

private:
  enum class Stage { Metadata, Rest };
  NetConn& in_;
  std::optional<Cipher> cipher_;
  Stage stage_ = Stage::Metadata;
  std::array<uint8_t, kSealedMetadataSize> meta_{};
  std::vector<uint8_t> rest_;  // prefix padding, sealed payload, suffix padding
  size_t got_ = 0;
  Metadata pending_;
};

// Minutes of the process clock, the segments' timestamp unit.
uint32_t NowMinutes();

struct Request {
  uint8_t command = 0;
  socks5::Addr addr;  // SOCKS form: type, address, port
};

// A session stream that knows the user the server authenticated (the client's own on the
// client side).
class AuthenticatedStream {
public:
  virtual ~AuthenticatedStream() = default;
  virtual const std::string& UserName() const = 0;
};

// The session stream over the underlying stream it owns. One reader and any number of
// writers at a time (writes are serialised, each whole).
class SessionConn final : public WrappedConn<>, public AuthenticatedStream {
public:
  SessionConn(NetConnPtr&& inner, bool client, uint32_t sessionId, std::string user, Key key, Nonce sendNonce,
              bool sendNonceWritten, std::optional<Cipher> recv);
  ~SessionConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override { return inner_->Close(); }

  // The user the server authenticated (the client's own on the client side).
  const std::string& UserName() const override { return user_; }
  uint32_t SessionID() const { return sessionId_; }

  // Client side: the open-session response and the SOCKS5 reply still to come (set by the
  // dial); AwaitOpen consumes them ("mieru: session refused: status %d", "mieru: SOCKS5 reply
  // %d").
  void ExpectOpenResponse() { pendingOpen_ = true; }
  Task<Result<void>> AwaitOpen();

  // Server side: sends the open-session response.
  Task<Result<void>> SendOpenResponse();
  // Client side: sends the open-session request m with the SOCKS5 request as its payload.
  Task<Result<void>> writeOpen(const Metadata& m, std::span<const uint8_t> socks) { return writeSegment(m, socks); }

private:
  Task<Result<void>> fill();  // one more data segment into buffered_
  Task<Result<void>> readExact(std::span<uint8_t> out);
  Task<Result<void>> writeSegment(const Metadata& m, std::span<const uint8_t> payload);

  bool client_;
  uint32_t sessionId_;
  std::string user_;
  Key key_;
  Cipher send_;
  bool nonceWritten_;
  Nonce firstNonce_;
  SegmentReader reader_;
  std::vector<uint8_t> buffered_;
  size_t bufferedAt_ = 0;
  bool pendingOpen_ = false;
  Nonce peerNonce_{};
  size_t peerNonceGot_ = 0;
  // The open request or response takes sequence 0 of its direction, data follows from 1.
  uint32_t sendSeq_ = 1;
  AsyncMutex writeTurn_;
};

// Client: writes the open request for req over inner and gives the session; with wait the
// response and reply are read before it returns, otherwise on the first Read.
Task<Result<std::unique_ptr<SessionConn>>> OpenSession(NetConnPtr inner, std::string user, std::string password,
                                                       Request req, bool wait);

struct ServerUser {
  std::string name;
  std::array<uint8_t, 32> hashed;
};
struct Accepted {
  std::unique_ptr<SessionConn> conn;
  Request request;
};
// How long a server remembers the nonce of an open request: a request opens under its client's
// key slot while the server's slot is that one or one beside it, 3 slots of server time.
inline constexpr int64_t kReplayWindowSeconds = 3 * kKeySlotSeconds;

// Server: authenticates the stream's first segment against users (those whose hint matches
// first; with hintMandatory only those), reads the SOCKS5 request and answers the open. With
// seen, the nonce of an open request it already took within kReplayWindowSeconds is refused.
// Errors: "mieru: no user matches", "mieru: first segment is not an open-session request",
// "mieru: replayed request", "mieru: invalid SOCKS5 request", the stream's errors. The stream is
// closed on failure, or, with refused given, handed back there (for a server that drains it).
Task<Result<Accepted>> AcceptSession(NetConnPtr inner, const std::vector<ServerUser>& users, bool hintMandatory,
                                     common::replay::WindowFilter* seen = nullptr, NetConnPtr* refused = nullptr);

// The users to try for a nonce: those whose hint matches first, then (unless the hint is
// mandatory) the others.
std::vector<const ServerUser*> TrialOrder(const std::vector<ServerUser>& users, const Nonce& n, bool hintMandatory);

// A request the server accepted, on its session stream (TCP or UDP).
struct Incoming {
  NetConnPtr conn;
  Request request;
};

// Reads the SOCKS5 reply at the start of a session: "mieru: invalid SOCKS5 reply", "mieru:
// SOCKS5 reply %d".
Task<Result<void>> ReadSocks5Reply(NetConn& c);

// The SOCKS5 reply a server writes once it accepted a request (reply 0, bound address).
Task<Result<void>> WriteSocks5Response(NetConn& c, const socks5::Addr& bound);

}  // namespace lunvo::transport::mieru

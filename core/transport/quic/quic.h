#pragma once
// The engine's QUIC layer (QUIC v1 on ngtcp2 with GnuTLS): client and server connections driven
// from the io executor of the packet connection beneath them. A connection has no thread of its
// own: its packet reads, its sends and its timer all run on that executor, and every operation
// offered here hops there (and honours the awaiter's cancellation) when called from elsewhere.
//
// Streams are byte-stream connections (NetConn) with flow control, half-close (CloseWrite) and
// stream resets; datagrams follow RFC 9221; a client may send 0-RTT data with a session ticket
// kept per server name; both ends may export keying material (RFC 5705). A server hands each
// client an address-validation token and may make clients without one go through a Retry; a
// client with a token store sends the token it got last time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/netconn.h"
#include "component/tls/config.h"
#include "transport/quic/token_store.h"

namespace lunvo::transport::quic {

class CongestionControl;

// What a client remembers of a server for resumption and 0-RTT: the TLS session ticket and the
// transport parameters the server announced. Kept per server name; thread-safe.
class SessionCache {
public:
  struct Entry {
    std::string ticket;            // the TLS session data
    std::string transportParams;   // the server's transport parameters (as the stack keeps them)
    bool earlyData = false;        // the server allows 0-RTT data with this ticket
  };
  void Put(const std::string& serverName, Entry e);
  // Takes the entry out: a ticket is used once.
  std::optional<Entry> Take(const std::string& serverName);
  size_t Size() const;

private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};
using SessionCachePtr = std::shared_ptr<SessionCache>;

// A handshake in progress costs its ngtcp2 and GnuTLS state, about 140 KB: the cap keeps them to
// some 70 MB.
inline constexpr size_t kDefaultMaxHandshakes = 512;
inline constexpr size_t kDefaultRetryAbove = 64;
// A client starts one connection and answers a Retry once; a busy NAT starts a few a second.
inline constexpr size_t kDefaultMaxInitialsPerSource = 100;
// Sources whose rate is kept at once (least recently heard first out).
inline constexpr size_t kMaxTrackedSources = 4096;

// A DATAGRAM frame as large as a UDP payload can be, when the user sets no smaller one.
inline constexpr uint64_t kDefaultMaxDatagramFrameSize = 65'535;
// What congestion controllers count a packet as unless the configuration says otherwise.
inline constexpr uint16_t kDefaultInitialPacketSize = 1'280;

struct Config {
  // The handshake must complete within this time.
  std::chrono::milliseconds HandshakeIdleTimeout{10'000};
  // A connection with no network activity for this long is closed (0: 30 s).
  std::chrono::milliseconds MaxIdleTimeout{30'000};
  // A PING is sent after this much quiet (0: none).
  std::chrono::milliseconds KeepAlivePeriod{0};
  uint64_t InitialStreamReceiveWindow = 512 * 1024;
  uint64_t MaxStreamReceiveWindow = 6 * 1024 * 1024;
  uint64_t InitialConnectionReceiveWindow = 768 * 1024;
  uint64_t MaxConnectionReceiveWindow = 15 * 1024 * 1024;
  // Streams the peer may open (0: 100; negative: none).
  int64_t MaxIncomingStreams = 100;
  int64_t MaxIncomingUniStreams = 100;
  bool EnableDatagrams = false;
  // With datagrams: the largest DATAGRAM frame this end accepts, announced in its transport
  // parameters (0: kDefaultMaxDatagramFrameSize).
  uint64_t MaxDatagramFrameSize = 0;
  // The packet size the congestion controllers of this connection count in: the unit of their
  // windows and their first datagram size (0: kDefaultInitialPacketSize).
  uint16_t InitialPacketSize = 0;
  // No probing for larger packets than the first ones (path MTU discovery off).
  bool DisablePathMTUDiscovery = false;
  // Server: accept 0-RTT data from clients holding a ticket of this listener. A ClientHello seen
  // before (a replayed first flight) gets no early data. Early data waits in the connection's
  // receive buffers until the handshake completes, up to the receive windows: a listener that
  // faces clients it does not know yet leaves this off.
  bool Allow0RTT = false;
  // Client: where tickets are kept and looked up by server name (none: no resumption).
  SessionCachePtr Sessions;
  // Client: where address-validation tokens from the server are kept, by server name (none: a
  // token is neither sent nor kept).
  TokenStorePtr Tokens;
  // Server: a client must prove its address before it gets a connection, with a token this
  // listener issued (a Retry's, or one of an earlier connection's NEW_TOKEN); a client without
  // a valid one is answered with a Retry. Tokens of NEW_TOKEN frames are issued either way.
  bool RequireAddressValidation = false;
  // Server: how long a token of a NEW_TOKEN frame stays good.
  std::chrono::milliseconds AddressTokenLifetime{24 * 3600 * 1000};
  // Server: the bounds that keep a flood of new clients' Initials (forged ones among them) from
  // taking the listener's memory. Beyond MaxHandshakes handshakes in progress a new client's
  // Initial is dropped before anything is made for it; from RetryAbove on, a new client without
  // a token of ours is answered with a Retry, which costs the listener nothing to keep, so a
  // forged source address never gets a connection; and each source address (IPv6: its /64) may
  // start MaxInitialsPerSource new connections a second (0: no limit).
  size_t MaxHandshakes = kDefaultMaxHandshakes;
  size_t RetryAbove = kDefaultRetryAbove;
  size_t MaxInitialsPerSource = kDefaultMaxInitialsPerSource;
};

struct ConnectionState {
  bool HandshakeComplete = false;
  std::string NegotiatedProtocol;
  std::string ServerName;
  // The client sent 0-RTT data (or may, before the handshake completes) and the server has not
  // refused it; on a server: it took the client's early data.
  bool Used0RTT = false;
  std::vector<std::string> PeerCertificates;  // DER, leaf first
  // When the connection began: the dial, or the client's first Initial on a server.
  std::chrono::steady_clock::time_point Started{};
};

class ConnImpl;
struct StreamState;

// The CONNECTION_CLOSE a peer sent: its error code (an application's, or a transport error) and
// reason.
struct PeerClose {
  bool Application = false;
  uint64_t Code = 0;
  std::string Reason;
};

// One QUIC stream as a byte stream. Bidirectional streams read and write; a unidirectional
// stream only writes (when opened here) or only reads (when accepted).
class Stream final : public NetConn, public WriteCloser, public ReadCloser {
public:
  Stream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> st);
  ~Stream() override;

  int64_t StreamID() const;

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  // Gives buf.size() once every byte is in the stream's send buffer (the buffer is bounded, so a
  // slow peer holds the writer back).
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  // Ends the write side (FIN once buffered data is sent) and stops reading.
  Result<void> Close() override;
  // Sends FIN after the buffered data; reads go on.
  Result<void> CloseWrite() override;
  // Asks the peer to stop sending (STOP_SENDING with code 0).
  Result<void> CloseRead() override;
  // Abandons the write side with an application error code (RESET_STREAM).
  void CancelWrite(uint64_t code);
  void CancelRead(uint64_t code);

  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override;

private:
  std::shared_ptr<ConnImpl> conn_;
  std::shared_ptr<StreamState> st_;
};

class Connection {
public:
  explicit Connection(std::shared_ptr<ConnImpl> impl);
  // Closes with application error code 0.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for the peer's stream credit (cancellable).
  Task<Result<std::unique_ptr<Stream>>> OpenStream();
  // As OpenStream, but a peer's stream limit that is reached fails at once with ErrStreamLimit().
  Task<Result<std::unique_ptr<Stream>>> TryOpenStream();
  Task<Result<std::unique_ptr<Stream>>> OpenUniStream();
  Task<Result<std::unique_ptr<Stream>>> AcceptStream();
  Task<Result<std::unique_ptr<Stream>>> AcceptUniStream();

  // Queues one datagram (fails when datagrams were not negotiated, or it cannot fit a packet).
  Result<void> SendDatagram(std::span<const std::byte> data);
  Task<Result<std::vector<std::byte>>> ReceiveDatagram();
  // The largest datagram payload the peer accepts (0: none).
  size_t MaxDatagramPayload() const;
  // The packet size congestion controllers of this connection count in (its Config's, with the
  // default filled in).
  uint16_t InitialPacketSize() const;

  // Waits for the handshake (an early connection hands out before it).
  Task<Result<void>> HandshakeComplete();
  // Sends CONNECTION_CLOSE with an application error code and reason, then releases the
  // connection and, for a client, the packet connection it owns. Idempotent, any thread.
  Result<void> CloseWithError(uint64_t code, std::string reason);
  // Ends when the connection is closed (by either side, or an idle time-out); gives why.
  Task<Error> Done();
  // Why the connection ended (empty while it is open).
  std::optional<Error> CloseReason() const;
  // The close the peer sent, once it has closed the connection.
  std::optional<PeerClose> PeerCloseInfo() const;

  // Keying material (RFC 5705) of the completed handshake; both ends give the same bytes.
  Task<Result<std::vector<std::byte>>> ExportKeyingMaterial(std::string label, std::vector<std::byte> context,
                                                            size_t length);
  // Puts cc in charge of this connection's congestion window and pacing from now on (in place of
  // the stack's own controller, or of the one installed before). Fails, leaving the connection as
  // it was, when the connection has ended or the stack's layout is not the one the hook knows.
  Task<Result<void>> SetCongestionControl(std::unique_ptr<CongestionControl> cc);
  ConnectionState State() const;
  Addr LocalAddr() const;
  Addr RemoteAddr() const;
  asio::any_io_executor GetExecutor() const;

  const std::shared_ptr<ConnImpl>& Impl() const { return impl_; }

private:
  std::shared_ptr<ConnImpl> impl_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Dials remote over pc, which the connection owns from here on (closed with it, or at once when
// the dial fails). tlsCfg gives ALPN, the server name and its verification.
Task<Result<ConnectionPtr>> Dial(NetPacketConnPtr pc, AddrPort remote, component::tls::Config tlsCfg, Config cfg);
// As Dial, but hands out the connection as soon as it can carry 0-RTT data (a ticket for the
// server name is in cfg.Sessions and the server allowed early data with it); otherwise it
// returns after the handshake. Dial never offers early data: a server whose ticket does not
// allow it would abort the handshake.
Task<Result<ConnectionPtr>> DialEarly(NetPacketConnPtr pc, AddrPort remote, component::tls::Config tlsCfg,
                                      Config cfg);

// A server on one UDP socket: accepts connections once their handshake completed.
class Listener {
public:
  virtual ~Listener() = default;
  virtual Task<Result<ConnectionPtr>> Accept() = 0;
  // Stops accepting, closes every connection it made and the socket.
  virtual Result<void> Close() = 0;
  virtual Addr ListenAddr() const = 0;
};
using ListenerPtr = std::unique_ptr<Listener>;

// tlsCfg must hold a certificate; its NextProtos are the protocols offered (a client offering
// none of them is refused).
Result<ListenerPtr> Listen(NetPacketConnPtr pc, component::tls::Config tlsCfg, Config cfg);

// Fixed errors.
const Error& ErrIdleTimeout();        // "timeout: no recent network activity"
const Error& ErrHandshakeTimeout();   // "timeout: handshake did not complete in time"
const Error& ErrClosedLocally();      // "quic: connection closed"
const Error& ErrPeerClosed();         // "quic: connection closed by peer"
const Error& ErrNoDatagrams();        // "quic: datagrams not negotiated"
const Error& ErrStreamReset();        // "quic: stream reset by peer"
const Error& ErrStreamLimit();        // "quic: the peer's limit of open streams is reached"

}  // namespace lunvo::transport::quic

#pragma once
// The inside of the QUIC layer: the endpoint that owns a UDP socket (its read loop and its one
// send loop), and the state of one connection around its ngtcp2 object. Everything here runs on
// the endpoint's executor; the public types of quic.h hop there.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>

#include "common/net/deadline/pipe_deadline.h"
#include "transport/quic/cc_hook.h"
#include "transport/quic/quic.h"
#include "transport/quic/source_rate.h"

namespace lunvo::transport::quic {

using common::net::deadline::Event;
using common::net::deadline::EventPtr;
using common::net::deadline::PipeDeadline;

class Endpoint;

constexpr size_t kCidLen = 18;
ngtcp2_tstamp Now();
void Random(uint8_t* p, size_t n);
socklen_t ToSockaddr(const Addr& a, sockaddr_storage& ss);

// Server: what the token in a client's first Initial proved.
struct AddressCheck {
  bool validated = false;  // the token is one this listener issued to this address
  bool retried = false;    // it is a Retry's: the client's first id was odcid
  ngtcp2_cid odcid{};
};

// One stream's buffers and flags (on the connection's executor only, except the deadlines).
struct StreamState {
  StreamState(const asio::any_io_executor& ex, int64_t id) : id(id), readable(ex, 1), writable(ex, 1),
                                                             readDeadline(ex), writeDeadline(ex) {}
  int64_t id;
  // Receive side: bytes in order; those from recvHead on are not read yet. One buffer rather
  // than one per frame, so that a packet of stream data costs no allocation.
  std::vector<uint8_t> recv;
  size_t recvHead = 0;
  size_t Unread() const { return recv.size() - recvHead; }
  bool finReceived = false;
  bool resetReceived = false;
  uint64_t resetCode = 0;
  bool readShut = false;  // we asked the peer to stop
  // Send side: chunks from ackedOffset on; ngtcp2 keeps pointers into them until acknowledged.
  std::deque<std::vector<uint8_t>> send;
  uint64_t ackedOffset = 0;   // stream offset of send.front()[0]
  uint64_t sentOffset = 0;    // bytes handed to ngtcp2
  uint64_t writeOffset = 0;   // bytes written by the application
  bool finPending = false;
  bool finSent = false;
  bool writeShut = false;     // reset by us, or the peer asked us to stop
  bool blocked = false;       // stream flow control: waits for MAX_STREAM_DATA
  bool queued = false;        // in the connection's sendable list
  bool closedByStack = false;
  bool handleClosed = false;
  // Set at once by the handle's Close and CloseWrite, from any thread, so that an operation
  // that starts after them fails even before the posted close has run.
  std::atomic<bool> handleClosing{false};
  std::atomic<bool> writeEnding{false};
  Signal readable;
  Signal writable;
  PipeDeadline readDeadline;
  PipeDeadline writeDeadline;

  size_t Buffered() const { return static_cast<size_t>(writeOffset - ackedOffset); }
  bool HasUnsent() const { return sentOffset < writeOffset || (finPending && !finSent); }
};

// The ClientHellos whose early data a listener took within the anti-replay window (GnuTLS keys
// them by window and PSK binder): a replayed first flight finds its hello here and is refused its
// early data. Bounded: when every slot holds a hello still in its window, early data is refused
// until one expires (the client's data then goes in 1-RTT). Any thread.
class SeenHellos {
public:
  static constexpr size_t kMaxEntries = 4096;
  // False when key is already there (or the store is full of live entries).
  bool Add(std::string key, time_t expires, time_t now);
  size_t Size() const;

private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, time_t> seen_;
};

// The server-side TLS material one listener shares between its connections.
struct ServerTls {
  ~ServerTls();
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_datum_t ticketKey{};
  gnutls_anti_replay_t antiReplay = nullptr;
  SeenHellos seenHellos;
  std::vector<std::string> protos;
  // Client certificates: none asked, asked, or required (the chain is checked by the
  // credentials' verify function when the settings give client CAs to check it against).
  gnutls_certificate_request_t clientCert = GNUTLS_CERT_IGNORE;
};

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
public:
  ConnImpl(std::shared_ptr<Endpoint> ep, bool server, component::tls::Config tls, Config cfg);
  ~ConnImpl();

  // Client: makes the ngtcp2 and GnuTLS objects, offering 0-RTT data when allowEarly and the
  // ticket of the server name allows it; early tells whether 0-RTT keys will exist.
  Result<void> InitClient(const AddrPort& remote, bool allowEarly, bool& early);
  // Server: from the first Initial packet of a client.
  Result<void> InitServer(const ngtcp2_pkt_hd& hd, const Addr& from, const std::shared_ptr<ServerTls>& stls,
                          const AddressCheck& check);

  // A datagram from the peer; false when the stack dropped it unread (it did not decrypt), or
  // dropped the connection with it.
  bool OnPacket(std::span<const uint8_t> pkt, const Addr& from);
  // Writes the next packet into buf: its length, 0 when nothing is due, -1 after a fatal error.
  ptrdiff_t Produce(std::span<uint8_t> buf);
  // After a batch of packets: the pacer's clock and the timer.
  void AfterFlush();
  size_t MaxBatch() const;
  void ScheduleSend();
  // Ends the connection for everyone: wakes every waiter, releases the endpoint's references.
  void Terminate(Error why);
  // Sends CONNECTION_CLOSE with an application error (a transport error for liberr != 0).
  void CloseLocal(uint64_t code, const std::string& reason);

  // Stream operations (on the executor).
  Task<Result<std::shared_ptr<StreamState>>> OpenStream(bool uni);
  Task<Result<std::shared_ptr<StreamState>>> AcceptStream(bool uni);
  Task<Result<size_t>> StreamRead(std::shared_ptr<StreamState> st, std::span<std::byte> buf);
  Task<Result<size_t>> StreamWrite(std::shared_ptr<StreamState> st, std::span<const std::byte> buf);
  void StreamCloseWrite(const std::shared_ptr<StreamState>& st);
  void StreamCloseRead(const std::shared_ptr<StreamState>& st, uint64_t code);
  void StreamResetWrite(const std::shared_ptr<StreamState>& st, uint64_t code);
  Task<Result<std::vector<std::byte>>> ReceiveDatagram();
  Result<void> QueueDatagram(std::vector<std::byte> d);
  Task<Result<void>> WaitHandshake();
  Result<std::vector<std::byte>> Export(const std::string& label, const std::vector<std::byte>& context,
                                        size_t length);
  // Puts cc in charge of the connection's window and pacing (in place of the one before).
  Result<void> InstallCongestion(CongestionControlPtr cc);
  CongestionHook* CcHook() const { return ccHook_.get(); }

  const asio::any_io_executor& Executor() const { return ex_; }
  // The peer's address now: a server follows a client that moved to another address (a NAT's
  // new mapping, a port-hopping client) once ngtcp2 sends on the new path.
  Addr Remote() const {
    std::lock_guard lk(remoteMu_);
    return remoteAddr_;
  }
  Addr Local() const;
  ConnectionState Snapshot() const;
  std::optional<Error> Closed() const;
  bool Terminated() const { return terminated_; }
  EventPtr ClosedEvent() const { return closedEv_; }
  EventPtr HandshakeEvent() const { return handshakeEv_; }
  size_t DatagramLimit() const { return dgramLimit_.load(); }
  // Set at once by a Close from any thread; the closing itself is posted to the executor.
  std::atomic<bool> closing{false};
  bool queued = false;  // in the endpoint's send list
  std::vector<std::string> cids;  // server: the ids the endpoint routes to us
  bool inHandshake = false;       // server: counted in the endpoint's handshakes in progress

  // ngtcp2 and GnuTLS callbacks reach us through these.
  static ConnImpl* From(void* user_data) { return static_cast<ConnImpl*>(user_data); }
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref connRef{};
  bool server;
  component::tls::Config tls;
  Config cfg;
  // The packet size congestion controllers of this connection count in.
  uint16_t InitialPacketSize() const {
    return cfg.InitialPacketSize != 0 ? cfg.InitialPacketSize : kDefaultInitialPacketSize;
  }
  std::shared_ptr<Endpoint> ep;
  std::optional<Error> verifyError;
  std::string sessionName;  // the server name tickets are kept under

  // Callback bodies.
  void onStreamOpen(int64_t id);
  void onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  void onAcked(int64_t id, uint64_t offset, uint64_t len);
  void onStreamClose(int64_t id, bool hasCode, uint64_t code);
  void onStreamReset(int64_t id, uint64_t code);
  void onExtendStreamData(int64_t id);
  void onStreamCredit();
  int onHandshakeCompleted();
  void onDatagram(const uint8_t* data, size_t len);
  void onEarlyRejected();
  // A ticket came (earlyData: the server allows 0-RTT data with it): kept for the next dial.
  void onTicket(bool earlyData);
  // Whether the NewSessionTicket being read allows early data (noted before GnuTLS reads it).
  bool ticketEarlyData = false;
  void onNewToken(const uint8_t* token, size_t len);
  // Server: hands the client a token for its next connection (NEW_TOKEN).
  void issueToken();

private:
  void armTimer();
  // After ngtcp2 wrote a packet: takes the path it was written for as the peer's address.
  void followPath();
  void onTimer();
  void fail(int liberr);
  void queueSendable(StreamState& st);
  std::shared_ptr<StreamState> stream(int64_t id);
  std::shared_ptr<StreamState> addStream(int64_t id);
  void fillCallbacks(ngtcp2_callbacks& cb) const;
  void fillParams(ngtcp2_transport_params& params) const;
  void fillSettings(ngtcp2_settings& settings) const;
  void setPath(const Addr& local, const Addr& remote);
  void updateSnapshot();
  Task<bool> waitOn(Signal& sig, EventPtr deadline);

  asio::any_io_executor ex_;
  std::unique_ptr<asio::steady_timer> timer_;
  // The time the timer waits for (UINT64_MAX: none).
  ngtcp2_tstamp timerAt_ = UINT64_MAX;
  sockaddr_storage localSa_{};
  socklen_t localLen_ = 0;
  sockaddr_storage remoteSa_{};
  socklen_t remoteLen_ = 0;
  ngtcp2_path path_{};
  // Where ngtcp2 puts the path of each packet it writes.
  ngtcp2_path_storage written_{};
  mutable std::mutex remoteMu_;
  Addr remoteAddr_;  // guarded by remoteMu_ (written on the executor only)
  gnutls_certificate_credentials_t clientCred_ = nullptr;
  std::shared_ptr<ServerTls> serverTls_;
  std::unique_ptr<CongestionHook> ccHook_;

  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<int64_t> sendable_;
  std::deque<std::shared_ptr<StreamState>> acceptBidi_, acceptUni_;
  Signal acceptWake_;
  Signal creditWake_;
  std::deque<std::vector<std::byte>> dgramOut_, dgramIn_;
  Signal dgramWake_;
  int64_t dgramId_ = 0;
  std::atomic<size_t> dgramLimit_{0};
  EventPtr handshakeEv_;
  EventPtr closedEv_;
  bool terminated_ = false;
  bool handshakeDone_ = false;
  bool early_ = false;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;  // guards snapshot_ and closeErr_
  ConnectionState snapshot_;
  std::optional<Error> closeErr_;
};

// Owns the packet connection: reads datagrams and hands them to their connection, and sends
// every connection's packets through one loop (a packet connection takes one write at a time).
class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
  Endpoint(NetPacketConnPtr pc, bool server);
  ~Endpoint();
  void Start();
  // Sends what is queued (close packets), then closes the packet connection.
  void Shutdown();
  void Dirty(std::shared_ptr<ConnImpl> c);
  void SendRaw(std::vector<uint8_t> pkt, Addr to);
  void Detach(ConnImpl* c);
  void Register(const std::string& cid, const std::shared_ptr<ConnImpl>& c);
  void Unregister(const std::string& cid);
  // Server: c's handshake completed or ended; it no longer counts as in progress.
  void HandshakeDone(ConnImpl& c);
  size_t HandshakesInProgress() const { return handshakes_; }
  size_t Routes() const { return byCid_.size(); }

  NetPacketConn& Pc() { return *pc_; }
  NetPacketConn* PcPtr() { return pc_.get(); }
  const asio::any_io_executor& Executor() const { return ex_; }
  bool server;
  std::shared_ptr<ConnImpl> client;
  // Server: what new connections are built from and handed to.
  std::shared_ptr<ServerTls> serverTls;
  component::tls::Config serverTlsCfg;
  Config serverCfg;
  // Server: the key of the tokens this listener issues (Retry and NEW_TOKEN).
  std::array<uint8_t, 32> tokenSecret{};
  std::deque<std::shared_ptr<ConnImpl>> ready;  // handshakes completed, not yet accepted
  // Server: what the flood bounds turned away (tests read them).
  struct Refusals {
    size_t overRate = 0;     // a source past its rate
    size_t overCap = 0;      // handshakes in progress at the cap
    size_t retried = 0;      // answered with a Retry
    size_t undecrypted = 0;  // a first Initial that did not decrypt
  } refused;
  size_t peakHandshakes = 0;
  size_t earlyTaken = 0;  // server connections that took a client's early data
  Signal readyWake;
  EventPtr closedEv;
  bool closing = false;

private:
  static Task<void> readLoop(std::shared_ptr<Endpoint> self);
  static Task<void> sendLoop(std::shared_ptr<Endpoint> self);
  void dispatch(std::span<const uint8_t> pkt, const Addr& from);
  // Server: checks the token of a new client's first Initial when addresses must be validated.
  // A client without a good one is answered (a Retry, or a close for a spent Retry token) and
  // gets no connection: nullopt.
  std::optional<AddressCheck> checkAddress(const ngtcp2_pkt_hd& hd, const Addr& from);

  NetPacketConnPtr pc_;
  asio::any_io_executor ex_;
  Signal wake_;
  std::deque<std::shared_ptr<ConnImpl>> dirty_;
  std::deque<std::pair<std::vector<uint8_t>, Addr>> raw_;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> byCid_;
  std::atomic<bool> loopsDone_{false};
  size_t handshakes_ = 0;
  std::unique_ptr<SourceRate> rate_;  // server: made with the first new client
};

// Wakes the waiters of s: each loops on its condition, and a few wake-ups cover the waiters
// there may be (one reader, one writer, a few openers).
inline void WakeAll(Signal& s) {
  for (int i = 0; i < 4; ++i) (void)s.try_send(error_code{});
}

// Runs op on ex: in place when the caller is already there, else through AwaitOn.
template <typename T>
Task<T> OnConnExecutor(asio::any_io_executor ex, Task<T> op) {
  auto cur = co_await asio::this_coro::executor;
  if (cur == ex) co_return co_await std::move(op);
  co_return co_await AwaitOn(ex, std::move(op));
}

Error LibError(const char* what, int liberr);

// The endpoint beneath a listener made by Listen (tests look into it; on its executor only).
std::shared_ptr<Endpoint> EndpointOf(Listener& l);

}  // namespace lunvo::transport::quic

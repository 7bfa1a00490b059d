// One QUIC connection around its ngtcp2 object: set-up, packets in, packets out, the timer and
// the end (streams and datagrams are in conn_streams.cpp). Every function here runs on the
// connection's executor.

#include <algorithm>
#include <chrono>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>


#include "transport/quic/conn_impl.h"
#include "transport/quic/tls_session.h"

namespace lunvo::transport::quic {

// Nanoseconds on the steady clock. Every timestamp given to ngtcp2 here comes from this function,
// and armTimer compares the expiry ngtcp2 returns with it, so all of them must stay on one clock.
// A wall clock that is set back or forward would upset the timeouts.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void Random(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Returns how many bytes of ss were written. The rest of ss is left as it was, so callers must
// pass the returned length on with the address.
socklen_t ToSockaddr(const Addr& a, sockaddr_storage& ss) {
  auto ep = a.ToAddrPort().ToUdp();
  std::memcpy(&ss, ep.data(), ep.size());
  return static_cast<socklen_t>(ep.size());
}

namespace {

// ngtcp2 callbacks: thin shims into ConnImpl.
int cbStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  ConnImpl::From(ud)->onStreamOpen(id);
  return 0;
}
int cbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                     void*) {
  ConnImpl::From(ud)->onStreamData(flags, id, data, len);
  return 0;
}
int cbAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  ConnImpl::From(ud)->onAcked(id, offset, len);
  return 0;
}
int cbStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  // The code means something only when the flag is set, so both travel together: a stream that
  // ended without an application code is not mistaken for one closed with code 0.
  ConnImpl::From(ud)->onStreamClose(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0, code);
  return 0;
}
int cbStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  ConnImpl::From(ud)->onStreamReset(id, code);
  return 0;
}
int cbExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  ConnImpl::From(ud)->onExtendStreamData(id);
  return 0;
}
int cbExtendStreams(ngtcp2_conn*, uint64_t, void* ud) {
  ConnImpl::From(ud)->onStreamCredit();
  return 0;
}
// Unlike the other shims, this one hands its body's result to ngtcp2. A non-zero value makes the
// ngtcp2 call in progress fail.
int cbHandshakeCompleted(ngtcp2_conn*, void* ud) { return ConnImpl::From(ud)->onHandshakeCompleted(); }
int cbRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  ConnImpl::From(ud)->onDatagram(data, len);
  return 0;
}
int cbEarlyRejected(ngtcp2_conn*, void* ud) {
  ConnImpl::From(ud)->onEarlyRejected();
  return 0;
}
int cbRecvNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* ud) {
  ConnImpl::From(ud)->onNewToken(token->base, token->len);
  return 0;
}
void cbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }
int cbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  Random(cid->data, cidlen);
  cid->datalen = cidlen;
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto* self = ConnImpl::From(ud);
  // Only a server routes packets by connection id. Each new id goes both into cids and into the
  // endpoint's table, and cbRemoveCid takes it out of both, so the two must change together.
  if (self->server) {
    // Ids are raw bytes that may contain zeros, so the key is built with an explicit length.
    std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
    self->cids.push_back(key);
    self->ep->Register(key, self->shared_from_this());
  }
  return 0;
}
int cbRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* self = ConnImpl::From(ud);
  if (self->server) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    std::erase(self->cids, key);
    self->ep->Unregister(key);
  }
  return 0;
}

// The ngtcp2 crypto helpers know the connection only through the connRef attached to the TLS
// session. This gives them the ngtcp2 object, which is null until InitClient or InitServer has
// made it.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

}  // namespace

Error LibError(const char* what, int liberr) { return Error::New(fmt::format("quic: {}: {}", what, ngtcp2_strerror(liberr))); }

// The order of the members in the class matters: ep is declared before ex_, and ex_ before the
// timer and the signals, so each is ready when the next is built from it. connRef keeps a bare
// pointer to this object, which therefore must stay at its address.
ConnImpl::ConnImpl(std::shared_ptr<Endpoint> ep_, bool server_, component::tls::Config tls_, Config cfg_)
    : server(server_), tls(std::move(tls_)), cfg(std::move(cfg_)), ep(std::move(ep_)), ex_(ep->Executor()),
      timer_(std::make_unique<asio::steady_timer>(ex_)), acceptWake_(ex_, 1), creditWake_(ex_, 1),
      dgramWake_(ex_, 1), handshakeEv_(std::make_shared<Event>(ex_)), closedEv_(std::make_shared<Event>(ex_)) {
  connRef.get_conn = GetConn;
  connRef.user_data = this;
}

// Each handle is checked because a failed InitClient or InitServer can leave some of them unset.
// The session goes before the credentials, since GnuTLS refers to the credentials for as long as
// the session lives.
ConnImpl::~ConnImpl() {
  ccHook_.reset();  // ngtcp2 frees its own controller, so it must have it back first
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
  if (clientCred_) gnutls_certificate_free_credentials(clientCred_);
}

void ConnImpl::fillCallbacks(ngtcp2_callbacks& cb) const {
  // A callback left null counts as not provided, so the structure is cleared before the chosen
  // ones are filled in.
  std::memset(&cb, 0, sizeof(cb));
  cb.client_initial = server ? nullptr : ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = server ? ngtcp2_crypto_recv_client_initial_cb : nullptr;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = cbHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = cbRecvStreamData;
  cb.acked_stream_data_offset = cbAcked;
  cb.stream_open = cbStreamOpen;
  cb.stream_close = cbStreamClose;
  cb.recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb;
  cb.extend_max_local_streams_bidi = cbExtendStreams;
  cb.extend_max_local_streams_uni = cbExtendStreams;
  cb.rand = cbRand;
  cb.get_new_connection_id = cbNewCid;
  cb.remove_connection_id = cbRemoveCid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = cbStreamReset;
  cb.extend_max_stream_data = cbExtendStreamData;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = cbRecvDatagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  // No stream_stop_sending: the stack calls it when this side stops reading a stream, not
  // when the peer asks us to stop sending (that it answers with RESET_STREAM by itself, and our
  // next write finds the stream shut). Taken for the peer's request, it reset our own sending
  // half whenever we stopped reading, and the answer still queued (its FIN too) was lost.
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.early_data_rejected = cbEarlyRejected;
  cb.recv_new_token = server ? nullptr : cbRecvNewToken;
}

void ConnImpl::fillParams(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.InitialStreamReceiveWindow;
  p.initial_max_stream_data_bidi_remote = cfg.InitialStreamReceiveWindow;
  p.initial_max_stream_data_uni = cfg.InitialStreamReceiveWindow;
  p.initial_max_data = cfg.InitialConnectionReceiveWindow;
  // Zero takes the default; a negative limit lets the peer open no stream of that kind.
  auto limit = [](int64_t n) -> uint64_t { return n > 0 ? uint64_t(n) : n == 0 ? 100 : 0; };
  p.initial_max_streams_bidi = limit(cfg.MaxIncomingStreams);
  p.initial_max_streams_uni = limit(cfg.MaxIncomingUniStreams);
  // Zero or a negative value takes 30 seconds. ngtcp2 counts durations in nanoseconds, so 30'000
  // ms becomes 30'000 * 1'000'000 = 30'000'000'000.
  auto idle = cfg.MaxIdleTimeout.count() > 0 ? cfg.MaxIdleTimeout : std::chrono::milliseconds(30'000);
  p.max_idle_timeout = static_cast<ngtcp2_duration>(idle.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 7;
  const uint64_t frame = cfg.MaxDatagramFrameSize != 0 ? cfg.MaxDatagramFrameSize : kDefaultMaxDatagramFrameSize;
  // A frame size of 0 tells the peer that this side takes no datagrams.
  p.max_datagram_frame_size = cfg.EnableDatagrams ? frame : 0;
}

void ConnImpl::fillSettings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  // The starting time must come from the same clock as the times passed to later ngtcp2 calls,
  // which may not lie before it.
  s.initial_ts = Now();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // The initial windows set in fillParams are where flow control starts; these two limits bound
  // how far ngtcp2 may enlarge them.
  s.max_window = cfg.MaxConnectionReceiveWindow;
  s.max_stream_window = cfg.MaxStreamReceiveWindow;
  auto hs = cfg.HandshakeIdleTimeout.count() > 0 ? cfg.HandshakeIdleTimeout : std::chrono::milliseconds(10'000);
  s.handshake_timeout = static_cast<ngtcp2_duration>(hs.count()) * NGTCP2_MILLISECONDS;
}

// path_ holds pointers into localSa_ and remoteSa_, which is why both are members and not locals.
// Clearing written_ leaves its remote length at 0, which followPath reads as "no packet written
// yet". The lock covers remoteAddr_ alone, the one value here that Remote() reads from other
// threads.
void ConnImpl::setPath(const Addr& local, const Addr& remote) {
  ngtcp2_path_storage_zero(&written_);
  localLen_ = ToSockaddr(local, localSa_);
  remoteLen_ = ToSockaddr(remote, remoteSa_);
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&localSa_);
  path_.local.addrlen = localLen_;
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remoteSa_);
  path_.remote.addrlen = remoteLen_;
  std::lock_guard lk(remoteMu_);
  remoteAddr_ = remote;
}

void ConnImpl::followPath() {
  const ngtcp2_addr& r = written_.path.remote;
  if (r.addrlen == 0) return;
  // The raw bytes are compared, port included, so a peer that goes from port 4000 to 4001 at the
  // same address counts as moved.
  if (r.addrlen == remoteLen_ && std::memcmp(r.addr, &remoteSa_, r.addrlen) == 0) return;
  // The peer answered path validation from a new address (or ngtcp2 probes it): packets of that
  // path go there from now on, so a client that moved keeps its connection.
  Addr moved;
  if (r.addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(r.addr);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    // The port is in network byte order and needs converting. The address bytes are already in the
    // order V4 takes and are copied as they are.
    moved = Addr::Udp(AddrPort(IpAddr::V4(b), ntohs(in->sin_port)));
  } else if (r.addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(r.addr);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    moved = Addr::Udp(AddrPort(IpAddr::V6(b), ntohs(in6->sin6_port)));
  } else {
    // An address of another family changes nothing: the stored socket address and remoteAddr_ are
    // updated together or not at all.
    return;
  }
  std::memcpy(&remoteSa_, r.addr, r.addrlen);
  remoteLen_ = static_cast<socklen_t>(r.addrlen);
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remoteSa_);
  path_.remote.addrlen = remoteLen_;
  std::lock_guard lk(remoteMu_);
  remoteAddr_ = std::move(moved);
}

Addr ConnImpl::Local() const { return ep->Pc().LocalAddr(); }

// Sets up the path, the TLS session and then the ngtcp2 object, in that order, because each needs
// the one before. On failure early is left untouched, and what was already made is freed by the
// destructor.
Result<void> ConnImpl::InitClient(const AddrPort& remote, bool allowEarly, bool& early) {
  Addr local = ep->Pc().LocalAddr();
  // ngtcp2 needs a socket address even when the packet connection has no IP address to report, so
  // an unspecified one with port 0 stands in, of the same family as the remote address.
  if (!local.IsIp()) local = Addr::Udp(AddrPort(remote.Addr().Is4() ? IpAddr::V4(0u) : IpAddr::V6({}), 0));
  setPath(local, Addr::Udp(remote));
  // Tickets and tokens are looked up under this name. Without a server name the address text
  // serves as the key.
  sessionName = tls.ServerName.empty() ? remote.Addr().String() : tls.ServerName;
  std::optional<SessionCache::Entry> cached;
  if (cfg.Sessions) cached = cfg.Sessions->Take(sessionName);
  // The remembered transport parameters are kept as the raw bytes of the structure and copied back
  // below. An entry of any other size cannot be such a copy, so early data is not offered with it.
  const bool offerEarly = allowEarly && cached && cached->earlyData &&
                          cached->transportParams.size() == sizeof(ngtcp2_transport_params);
  auto made = NewClientSession(*this, cached ? &cached->ticket : nullptr, clientCred_, offerEarly);
  if (!made) return Fail(made.error());
  session = *made;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  Random(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  Random(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fillCallbacks(cb);
  ngtcp2_settings settings;
  fillSettings(settings);
  // A token of an earlier connection spares the server's Retry round trip.
  std::optional<std::string> token;
  if (cfg.Tokens) token = cfg.Tokens->Pop(sessionName);
  if (token) {
    settings.token.base = reinterpret_cast<uint8_t*>(token->data());
    settings.token.len = token->size();
  }
  ngtcp2_transport_params params;
  fillParams(params);
  // The last argument comes back to every callback as its user data, where From() turns it into
  // the connection again.
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return Fail(LibError("client", rv));
  ngtcp2_conn_set_tls_native_handle(conn, session);
  if (cfg.KeepAlivePeriod.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(cfg.KeepAlivePeriod.count()) *
                                                 NGTCP2_MILLISECONDS);
  }
  early = false;
  // Early data goes out before the server's own parameters arrive, so the stream and data limits
  // of the earlier connection apply until then.
  if (offerEarly) {
    ngtcp2_transport_params remembered;
    std::memcpy(&remembered, cached->transportParams.data(), sizeof(remembered));
    ngtcp2_conn_set_early_remote_transport_params(conn, &remembered);
    early = true;
    // Set before updateSnapshot, so that the first snapshot already reports 0-RTT.
    early_ = true;
  }
  updateSnapshot();
  return {};
}

// The object must already be owned by a shared_ptr, because it registers itself with the endpoint.
// That is the last step, so a failure earlier on leaves no route to a half-made connection.
Result<void> ConnImpl::InitServer(const ngtcp2_pkt_hd& hd, const Addr& from, const std::shared_ptr<ServerTls>& stls,
                                  const AddressCheck& check) {
  serverTls_ = stls;
  Addr local = ep->Pc().LocalAddr();
  setPath(local, from);
  auto made = NewServerSession(*this, *stls);
  if (!made) return Fail(made.error());
  session = *made;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  Random(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fillCallbacks(cb);
  ngtcp2_settings settings;
  fillSettings(settings);
  // A validated address is not held to the amplification limit.
  if (check.validated) settings.token = hd.token;
  ngtcp2_transport_params params;
  fillParams(params);
  params.original_dcid = hd.dcid;
  // The client checks these ids against the ones it saw. If it first sent to id A and a Retry
  // named id B, this Initial is addressed to B: original_dcid must then be A, which the token
  // carried, and retry_scid must be B. Without a Retry the id in this packet is the original one.
  if (check.retried) {
    params.original_dcid = check.odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }
  params.stateless_reset_token_present = 1;
  Random(params.stateless_reset_token, sizeof(params.stateless_reset_token));
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path_, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return Fail(LibError("server", rv));
  ngtcp2_conn_set_tls_native_handle(conn, session);
  if (cfg.KeepAlivePeriod.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(cfg.KeepAlivePeriod.count()) *
                                                 NGTCP2_MILLISECONDS);
  }
  std::string key(reinterpret_cast<const char*>(scid.data), scid.datalen);
  cids.push_back(key);
  // The client goes on using the id it chose itself until it has seen ours, so its first packets,
  // and any repeats of them, must be routed here as well.
  std::string odcid(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  cids.push_back(odcid);
  auto self = shared_from_this();
  ep->Register(key, self);
  ep->Register(odcid, self);
  return {};
}

// Reads the TLS session on the executor and publishes a copy, so that Snapshot() can answer on any
// thread without touching GnuTLS. The state is built before the lock is taken, which keeps the
// lock short. Changes to handshakeDone_ or early_ become visible outside only after another call.
void ConnImpl::updateSnapshot() {
  ConnectionState s;
  s.HandshakeComplete = handshakeDone_;
  s.ServerName = server ? SessionServerName(session) : sessionName;
  s.NegotiatedProtocol = SelectedProtocol(session);
  s.Used0RTT = early_;
  s.PeerCertificates = PeerCertificates(session);
  s.Started = started_;
  std::lock_guard lk(mu_);
  snapshot_ = std::move(s);
}

ConnectionState ConnImpl::Snapshot() const {
  std::lock_guard lk(mu_);
  return snapshot_;
}

std::optional<Error> ConnImpl::Closed() const {
  std::lock_guard lk(mu_);
  return closeErr_;
}

bool ConnImpl::OnPacket(std::span<const uint8_t> pkt, const Addr& from) {
  if (terminated_) return true;
  sockaddr_storage fromSa{};
  socklen_t fromLen = ToSockaddr(from, fromSa);
  // The packet is presented with the address it really came from, while path_ stays unchanged.
  // This lets ngtcp2 notice a peer that has moved and validate the new path; followPath adopts the
  // address once a packet is written for it.
  ngtcp2_path p = path_;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&fromSa);
  p.remote.addrlen = fromLen;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, pkt.data(), pkt.size(), Now());
  if (rv != 0) {
    switch (rv) {
      // The peer has closed the connection, and a draining endpoint must not send, so this ends
      // without a close packet, unlike the default case.
      case NGTCP2_ERR_DRAINING:
        Terminate(ErrPeerClosed());
        return true;
      case NGTCP2_ERR_DROP_CONN:
        // A server's first Initial that did not decrypt ends here too.
        Terminate(ErrPeerClosed());
        return false;
      case NGTCP2_ERR_DISCARD_PKT:
        return false;
      default:
        fail(rv);
        return true;
    }
  }
  // A server tells whether it took the client's early data once the ClientHello is read.
  if (server && !early_ && !handshakeDone_ && (gnutls_session_get_flags(session) & GNUTLS_SFLAGS_EARLY_DATA)) {
    early_ = true;
    ++ep->earlyTaken;
    updateSnapshot();
  }
  if (ccHook_) ccHook_->Flush(Now());
  ScheduleSend();
  return true;
}

// The close packet is written and queued before Terminate, which detaches the connection from the
// endpoint. If no packet can be written, the connection ends all the same. A certificate check
// that left verifyError gives the reason reported locally, ahead of the more general library
// error.
void ConnImpl::fail(int liberr) {
  if (terminated_) return;
  Error why = verifyError ? *verifyError : LibError("connection failed", liberr);
  if (liberr == NGTCP2_ERR_CRYPTO && !verifyError) {
    int tlsErr = ngtcp2_conn_get_tls_error(conn);
    why = Error::New(fmt::format("quic: TLS handshake failed: {}", gnutls_strerror(tlsErr)));
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  std::vector<uint8_t> buf(1500);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, nullptr, &pi, buf.data(), buf.size(), &ccerr, Now());
  if (n > 0) {
    buf.resize(static_cast<size_t>(n));
    ep->SendRaw(std::move(buf), Remote());
  }
  Terminate(why);
}

void ConnImpl::CloseLocal(uint64_t code, const std::string& reason) {
  if (terminated_) return;
  ngtcp2_connection_close_error ccerr;
  // ccerr refers to the bytes of reason without copying them, so reason must stay alive until the
  // packet is written below.
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  std::vector<uint8_t> buf(1500);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, nullptr, &pi, buf.data(), buf.size(), &ccerr, Now());
  if (n > 0) {
    buf.resize(static_cast<size_t>(n));
    ep->SendRaw(std::move(buf), Remote());
  }
  Terminate(ErrClosedLocally());
}

// The first call decides the reason; later ones return at once, including those made while this
// one runs. closeErr_ is stored before any event or signal fires, so that a woken waiter finds it.
void ConnImpl::Terminate(Error why) {
  if (terminated_) return;
  terminated_ = true;
  closing = true;
  {
    std::lock_guard lk(mu_);
    closeErr_ = why;
  }
  if (timer_) timer_->cancel();
  closedEv_->Set();
  for (auto& [id, st] : streams_) {
    WakeAll(st->readable);
    WakeAll(st->writable);
  }
  WakeAll(acceptWake_);
  WakeAll(creditWake_);
  WakeAll(dgramWake_);
  // Detach drops the endpoint's references, which may be the last ones. This one keeps the object
  // alive until the function returns.
  auto keep = shared_from_this();
  ep->Detach(this);
}

void ConnImpl::ScheduleSend() {
  // The queued flag keeps the connection in the endpoint's list at most once, so many calls before
  // a flush cost one entry.
  if (terminated_ || queued) return;
  queued = true;
  ep->Dirty(shared_from_this());
}

// Turns the send quantum into a number of packets. With 1200-byte packets a quantum of 12000 gives
// 10, one of 1000 gives 0 and is raised to 1, and one of 120000 gives 100 and is cut to 64. An
// unknown packet size gives 1 and avoids dividing by zero.
size_t ConnImpl::MaxBatch() const {
  size_t mtu = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  size_t q = ngtcp2_conn_get_send_quantum(conn);
  return std::clamp<size_t>(mtu ? q / mtu : 1, 1, 64);
}

// A stream is listed once, and only while it has something it may send. sendable_ holds ids, so
// Produce looks each one up again and drops entries that no longer qualify.
void ConnImpl::queueSendable(StreamState& st) {
  if (st.queued || st.writeShut || st.blocked || !st.HasUnsent()) return;
  st.queued = true;
  sendable_.push_back(st.id);
}

// Fills one packet: datagrams first, then stream data, then whatever ngtcp2 has of its own. With
// the MORE flags ngtcp2 can answer WRITE_MORE, meaning the frame is in but the packet is still
// open; the loops then call again with the same buffer until a call finishes it.
ptrdiff_t ConnImpl::Produce(std::span<uint8_t> buf) {
  if (terminated_) return 0;
  ngtcp2_tstamp ts = Now();
  // While the controller holds new data back, only what ngtcp2 sends on its own goes out (its
  // acknowledgements and loss probes, which must not carry new data past the window).
  bool mayData = !ccHook_ || ccHook_->BeforeWrite(ts);
  ngtcp2_pkt_info pi{};
  size_t cap = std::min(buf.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn));
  while (mayData && !dgramOut_.empty()) {
    auto& d = dgramOut_.front();
    ngtcp2_vec v{reinterpret_cast<uint8_t*>(d.data()), d.size()};
    int accepted = 0;
    auto n = ngtcp2_conn_writev_datagram(conn, &written_.path, &pi, buf.data(), cap, &accepted,
                                         NGTCP2_WRITE_DATAGRAM_FLAG_MORE, static_cast<uint64_t>(dgramId_), &v, 1, ts);
    if (accepted) {
      dgramOut_.pop_front();
      ++dgramId_;
    }
    // If this was the last datagram, the loop ends with the packet still open, and the stream loop
    // below completes it.
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n < 0) {
      // ngtcp2 cannot send this datagram, for instance because it is larger than the peer takes.
      // It is dropped so that it does not hold up those behind it; one already accepted was
      // removed above.
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        if (!accepted) dgramOut_.pop_front();
        continue;
      }
      fail(static_cast<int>(n));
      return -1;
    }
    if (n > 0) {
      followPath();
      return n;
    }
    // Nothing was written, so the datagram stays at the front for a later call, and the stream
    // loop gets its turn.
    break;
  }
  for (;;) {
    std::shared_ptr<StreamState> st;
    while (mayData && !sendable_.empty() && !st) {
      auto s = stream(sendable_.front());
      if (!s || s->writeShut || s->blocked || !s->HasUnsent()) {
        if (s) s->queued = false;
        sendable_.pop_front();
        continue;
      }
      st = s;
    }
    ngtcp2_vec vecs[16];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    uint64_t offered = 0;
    if (st) {
      sid = st->id;
      // Finds the unsent part of the chunks, which start at ackedOffset. With ackedOffset 1000,
      // chunks of 100 and 50 bytes and sentOffset 1060, the first ends at 1100 and is offered
      // after skipping 60 bytes (40 left), the second is offered whole, and offered becomes 90.
      // Chunks beyond 16 pieces wait for another call.
      uint64_t off = st->ackedOffset;
      for (auto& c : st->send) {
        uint64_t end = off + c.size();
        if (end > st->sentOffset && nvec < 16) {
          size_t skip = static_cast<size_t>(st->sentOffset > off ? st->sentOffset - off : 0);
          vecs[nvec++] = ngtcp2_vec{c.data() + skip, c.size() - skip};
          offered += c.size() - skip;
        }
        off = end;
      }
      // FIN may go along only when the offer reaches the end of what was written, or it would cut
      // off chunks left out by the limit of 16. In the example above, 1060 + 90 must equal
      // writeOffset, 1150. A stream with no data left still gets its FIN, with offered at 0.
      if (st->finPending && !st->finSent && st->sentOffset + offered == st->writeOffset) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    } else {
      // With no stream to serve, stream id -1 lets ngtcp2 write its own frames, such as
      // acknowledgements, and finishes a packet left open by an earlier WRITE_MORE.
      flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    }
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &written_.path, &pi, buf.data(), cap, &ndatalen, flags, sid,
                                       nvec ? vecs : nullptr, nvec, ts);
    // This comes before the check of n because WRITE_MORE is negative although the data was taken.
    // A length of -1 means that no stream frame was written. FIN counts as sent only if all the
    // offered bytes went with it.
    if (st && ndatalen >= 0) {
      st->sentOffset += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == offered) st->finSent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (st && !st->HasUnsent()) {
          st->queued = false;
          sendable_.pop_front();
        } else if (st) {
          // Round robin between streams with data.
          sendable_.pop_front();
          sendable_.push_back(st->id);
        }
        continue;
      }
      // The peer's flow control stops this stream, so it leaves the list and the loop tries the
      // next one. The blocked flag keeps queueSendable from listing it again meanwhile.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && st) {
        st->blocked = true;
        st->queued = false;
        sendable_.pop_front();
        continue;
      }
      // The sending half is gone, so writers waiting for room are woken to see writeShut. This
      // concerns a single stream, and the connection carries on.
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && st) {
        st->writeShut = true;
        st->queued = false;
        sendable_.pop_front();
        WakeAll(st->writable);
        continue;
      }
      fail(static_cast<int>(n));
      return -1;
    }
    if (st && !st->HasUnsent() && !sendable_.empty() && sendable_.front() == st->id) {
      st->queued = false;
      sendable_.pop_front();
    }
    if (n > 0) followPath();
    return n;
  }
}

// Called once after a batch, so that ngtcp2 can work out when the next packets may go. The timer
// is set after that, because sending changes the expiry.
void ConnImpl::AfterFlush() {
  if (terminated_) return;
  ngtcp2_conn_update_pkt_tx_time(conn, Now());
  armTimer();
}

void ConnImpl::armTimer() {
  if (terminated_ || !timer_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  ngtcp2_tstamp now = Now();
  // A controller's pacer that held a packet back wants another turn at its time (at once when
  // that time has come: the next write asks the pacer again).
  if (ccHook_) {
    ngtcp2_tstamp paced = ccHook_->PacedUntil();
    if (paced <= now) {
      ScheduleSend();
    } else {
      expiry = std::min(expiry, paced);
    }
  }
  if (expiry == UINT64_MAX) {
    if (timerAt_ != UINT64_MAX) timer_->cancel();
    timerAt_ = UINT64_MAX;
    return;
  }
  // A wait set for this time or an earlier one stands: the expiry moves later with nearly every
  // packet, and setting the timer each time costs a system call per packet. A wait that comes
  // too early finds nothing due and sets the next.
  if (timerAt_ <= expiry) return;
  timerAt_ = expiry;
  // Times are unsigned, so an expiry already past must become 0 explicitly; the subtraction would
  // wrap to a huge wait.
  auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  // Setting a new time cancels the wait in progress, whose handler then gets an error and returns.
  timer_->expires_after(wait);
  // A weak reference, so that a pending wait does not keep a finished connection alive.
  std::weak_ptr<ConnImpl> weak = weak_from_this();
  timer_->async_wait([weak](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      // Cleared before onTimer, which calls armTimer: the old value would look like a wait still
      // standing, and no new one would be set.
      self->timerAt_ = UINT64_MAX;
      self->onTimer();
    }
  });
}

// Both timeouts end the connection without a close packet, while other errors go through fail,
// which tries to send one. Otherwise the timer is set again at the end, since each wait fires
// once.
void ConnImpl::onTimer() {
  if (terminated_) return;
  int rv = ngtcp2_conn_handle_expiry(conn, Now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Terminate(ErrIdleTimeout());
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Terminate(ErrHandshakeTimeout());
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  if (ccHook_) ccHook_->Flush(Now());
  ScheduleSend();
  armTimer();
}

Result<void> ConnImpl::InstallCongestion(CongestionControlPtr cc) {
  if (terminated_) return Fail(Closed().value_or(ErrClosedLocally()));
  if (!cc) return Fail("quic: no congestion controller");
  // The first controller is installed by hooking into ngtcp2's own; later ones are exchanged
  // inside that hook, so ngtcp2 is hooked once per connection.
  if (ccHook_) {
    ccHook_->Replace(std::move(cc), InitialPacketSize());
  } else {
    auto hook = CongestionHook::Install(conn, this, server, std::move(cc), InitialPacketSize());
    if (!hook) return Fail(hook.error());
    ccHook_ = std::move(*hook);
  }
  // The new window may allow what the old one held back.
  ScheduleSend();
  return {};
}

}  // namespace lunvo::transport::quic

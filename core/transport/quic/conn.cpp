// One QUIC connection around its ngtcp2 object: packets in, packets out, the timer, streams and
// datagrams. Every function here runs on the connection's executor.

#include <algorithm>
#include <chrono>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/experimental/parallel_group.hpp>

#include "transport/quic/conn_impl.h"
#include "transport/quic/tls_session.h"

namespace lunvo::transport::quic {
namespace {

constexpr size_t kCidLen = 18;
// The send buffer a writer may fill before it waits for acknowledgements.
constexpr size_t kMaxBufferedPerStream = 1 << 20;
constexpr size_t kMaxQueuedDatagrams = 1024;

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void Random(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

socklen_t ToSockaddr(const Addr& a, sockaddr_storage& ss) {
  auto ep = a.ToAddrPort().ToUdp();
  std::memcpy(&ss, ep.data(), ep.size());
  return static_cast<socklen_t>(ep.size());
}

void WakeAll(Signal& s) {
  // Each waiter loops on its condition; a few wake-ups cover the waiters there may be.
  for (int i = 0; i < 4; ++i) (void)s.try_send(error_code{});
}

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
  ConnImpl::From(ud)->onStreamClose(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0, code);
  return 0;
}
int cbStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  ConnImpl::From(ud)->onStreamReset(id, code);
  return 0;
}
int cbStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) {
  ConnImpl::From(ud)->onStopSending(id, code);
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
int cbHandshakeCompleted(ngtcp2_conn*, void* ud) { return ConnImpl::From(ud)->onHandshakeCompleted(); }
int cbRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  ConnImpl::From(ud)->onDatagram(data, len);
  return 0;
}
int cbEarlyRejected(ngtcp2_conn*, void* ud) {
  ConnImpl::From(ud)->onEarlyRejected();
  return 0;
}
void cbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }
int cbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  Random(cid->data, cidlen);
  cid->datalen = cidlen;
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto* self = ConnImpl::From(ud);
  if (self->server) {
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

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

}  // namespace

Error LibError(const char* what, int liberr) { return Error::New(fmt::format("quic: {}: {}", what, ngtcp2_strerror(liberr))); }

ConnImpl::ConnImpl(std::shared_ptr<Endpoint> ep_, bool server_, component::tls::Config tls_, Config cfg_)
    : server(server_), tls(std::move(tls_)), cfg(std::move(cfg_)), ep(std::move(ep_)), ex_(ep->Executor()),
      timer_(std::make_unique<asio::steady_timer>(ex_)), acceptWake_(ex_, 1), creditWake_(ex_, 1),
      dgramWake_(ex_, 1), handshakeEv_(std::make_shared<Event>(ex_)), closedEv_(std::make_shared<Event>(ex_)) {
  connRef.get_conn = GetConn;
  connRef.user_data = this;
}

ConnImpl::~ConnImpl() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
  if (clientCred_) gnutls_certificate_free_credentials(clientCred_);
}

void ConnImpl::fillCallbacks(ngtcp2_callbacks& cb) const {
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
  cb.stream_stop_sending = cbStopSending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.early_data_rejected = cbEarlyRejected;
}

void ConnImpl::fillParams(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.InitialStreamReceiveWindow;
  p.initial_max_stream_data_bidi_remote = cfg.InitialStreamReceiveWindow;
  p.initial_max_stream_data_uni = cfg.InitialStreamReceiveWindow;
  p.initial_max_data = cfg.InitialConnectionReceiveWindow;
  p.initial_max_streams_bidi = static_cast<uint64_t>(cfg.MaxIncomingStreams > 0 ? cfg.MaxIncomingStreams : 100);
  p.initial_max_streams_uni = static_cast<uint64_t>(cfg.MaxIncomingUniStreams > 0 ? cfg.MaxIncomingUniStreams : 100);
  auto idle = cfg.MaxIdleTimeout.count() > 0 ? cfg.MaxIdleTimeout : std::chrono::milliseconds(30'000);
  p.max_idle_timeout = static_cast<ngtcp2_duration>(idle.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 7;
  p.max_datagram_frame_size = cfg.EnableDatagrams ? 65535 : 0;
}

void ConnImpl::fillSettings(ngtcp2_settings& s) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_window = cfg.MaxConnectionReceiveWindow;
  s.max_stream_window = cfg.MaxStreamReceiveWindow;
  auto hs = cfg.HandshakeIdleTimeout.count() > 0 ? cfg.HandshakeIdleTimeout : std::chrono::milliseconds(10'000);
  s.handshake_timeout = static_cast<ngtcp2_duration>(hs.count()) * NGTCP2_MILLISECONDS;
}

void ConnImpl::setPath(const Addr& local, const Addr& remote) {
  localLen_ = ToSockaddr(local, localSa_);
  remoteLen_ = ToSockaddr(remote, remoteSa_);
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&localSa_);
  path_.local.addrlen = localLen_;
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remoteSa_);
  path_.remote.addrlen = remoteLen_;
  remoteAddr_ = remote;
}

Addr ConnImpl::Local() const { return ep->Pc().LocalAddr(); }

Result<void> ConnImpl::InitClient(const AddrPort& remote, bool& early) {
  Addr local = ep->Pc().LocalAddr();
  if (!local.IsIp()) local = Addr::Udp(AddrPort(remote.Addr().Is4() ? IpAddr::V4(0u) : IpAddr::V6({}), 0));
  setPath(local, Addr::Udp(remote));
  sessionName = tls.ServerName.empty() ? remote.Addr().String() : tls.ServerName;
  std::optional<SessionCache::Entry> cached;
  if (cfg.Sessions) cached = cfg.Sessions->Take(sessionName);
  auto made = NewClientSession(*this, cached ? &cached->ticket : nullptr, clientCred_);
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
  ngtcp2_transport_params params;
  fillParams(params);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return Fail(LibError("client", rv));
  ngtcp2_conn_set_tls_native_handle(conn, session);
  if (cfg.KeepAlivePeriod.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(cfg.KeepAlivePeriod.count()) *
                                                 NGTCP2_MILLISECONDS);
  }
  early = false;
  if (cached && cached->transportParams.size() == sizeof(ngtcp2_transport_params) &&
      gnutls_record_get_max_early_data_size(session) > 0) {
    ngtcp2_transport_params remembered;
    std::memcpy(&remembered, cached->transportParams.data(), sizeof(remembered));
    ngtcp2_conn_set_early_remote_transport_params(conn, &remembered);
    early = true;
    early_ = true;
  }
  updateSnapshot();
  return {};
}

Result<void> ConnImpl::InitServer(const ngtcp2_pkt_hd& hd, const Addr& from, const std::shared_ptr<ServerTls>& stls) {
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
  ngtcp2_transport_params params;
  fillParams(params);
  params.original_dcid = hd.dcid;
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
  std::string odcid(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  cids.push_back(odcid);
  auto self = shared_from_this();
  ep->Register(key, self);
  ep->Register(odcid, self);
  return {};
}

void ConnImpl::updateSnapshot() {
  ConnectionState s;
  s.HandshakeComplete = handshakeDone_;
  s.ServerName = server ? SessionServerName(session) : sessionName;
  s.NegotiatedProtocol = SelectedProtocol(session);
  s.Used0RTT = early_;
  s.PeerCertificates = PeerCertificates(session);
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

void ConnImpl::OnPacket(std::span<const uint8_t> pkt, const Addr& from) {
  if (terminated_) return;
  sockaddr_storage fromSa{};
  socklen_t fromLen = ToSockaddr(from, fromSa);
  ngtcp2_path p = path_;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&fromSa);
  p.remote.addrlen = fromLen;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, pkt.data(), pkt.size(), Now());
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        Terminate(ErrPeerClosed());
        return;
      case NGTCP2_ERR_DROP_CONN:
        Terminate(ErrPeerClosed());
        return;
      case NGTCP2_ERR_DISCARD_PKT:
        return;
      default:
        fail(rv);
        return;
    }
  }
  ScheduleSend();
}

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
    ep->SendRaw(std::move(buf), remoteAddr_);
  }
  Terminate(why);
}

void ConnImpl::CloseLocal(uint64_t code, const std::string& reason) {
  if (terminated_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  std::vector<uint8_t> buf(1500);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, nullptr, &pi, buf.data(), buf.size(), &ccerr, Now());
  if (n > 0) {
    buf.resize(static_cast<size_t>(n));
    ep->SendRaw(std::move(buf), remoteAddr_);
  }
  Terminate(ErrClosedLocally());
}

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
  auto keep = shared_from_this();
  ep->Detach(this);
}

void ConnImpl::ScheduleSend() {
  if (terminated_ || queued) return;
  queued = true;
  ep->Dirty(shared_from_this());
}

size_t ConnImpl::MaxBatch() const {
  size_t mtu = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  size_t q = ngtcp2_conn_get_send_quantum(conn);
  return std::clamp<size_t>(mtu ? q / mtu : 1, 1, 64);
}

void ConnImpl::queueSendable(StreamState& st) {
  if (st.queued || st.writeShut || st.blocked || !st.HasUnsent()) return;
  st.queued = true;
  sendable_.push_back(st.id);
}

ptrdiff_t ConnImpl::Produce(std::span<uint8_t> buf) {
  if (terminated_) return 0;
  ngtcp2_tstamp ts = Now();
  ngtcp2_pkt_info pi{};
  size_t cap = std::min(buf.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn));
  while (!dgramOut_.empty()) {
    auto& d = dgramOut_.front();
    ngtcp2_vec v{reinterpret_cast<uint8_t*>(d.data()), d.size()};
    int accepted = 0;
    auto n = ngtcp2_conn_writev_datagram(conn, nullptr, &pi, buf.data(), cap, &accepted,
                                         NGTCP2_WRITE_DATAGRAM_FLAG_MORE, static_cast<uint64_t>(dgramId_), &v, 1, ts);
    if (accepted) {
      dgramOut_.pop_front();
      ++dgramId_;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n < 0) {
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        if (!accepted) dgramOut_.pop_front();
        continue;
      }
      fail(static_cast<int>(n));
      return -1;
    }
    if (n > 0) return n;
    break;
  }
  for (;;) {
    std::shared_ptr<StreamState> st;
    while (!sendable_.empty() && !st) {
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
      if (st->finPending && !st->finSent && st->sentOffset + offered == st->writeOffset) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    } else {
      flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    }
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn, nullptr, &pi, buf.data(), cap, &ndatalen, flags, sid,
                                       nvec ? vecs : nullptr, nvec, ts);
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
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && st) {
        st->blocked = true;
        st->queued = false;
        sendable_.pop_front();
        continue;
      }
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
    return n;
  }
}

void ConnImpl::AfterFlush() {
  if (terminated_) return;
  ngtcp2_conn_update_pkt_tx_time(conn, Now());
  armTimer();
}

void ConnImpl::armTimer() {
  if (terminated_ || !timer_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == UINT64_MAX) {
    timer_->cancel();
    return;
  }
  ngtcp2_tstamp now = Now();
  auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_->expires_after(wait);
  std::weak_ptr<ConnImpl> weak = weak_from_this();
  timer_->async_wait([weak](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onTimer();
  });
}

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
  ScheduleSend();
  armTimer();
}

std::shared_ptr<StreamState> ConnImpl::stream(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamState> ConnImpl::addStream(int64_t id) {
  auto st = std::make_shared<StreamState>(ex_, id);
  streams_[id] = st;
  ngtcp2_conn_set_stream_user_data(conn, id, st.get());
  return st;
}

void ConnImpl::onStreamOpen(int64_t id) {
  if (ngtcp2_conn_is_local_stream(conn, id)) return;
  auto st = addStream(id);
  if (ngtcp2_is_bidi_stream(id)) {
    acceptBidi_.push_back(st);
  } else {
    st->writeShut = true;  // a peer's unidirectional stream only reads
    acceptUni_.push_back(st);
  }
  WakeAll(acceptWake_);
}

void ConnImpl::onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  auto st = stream(id);
  if (!st) return;
  if (len) st->recv.emplace_back(data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->finReceived = true;
  if (st->readShut) {
    // Nobody reads: hand the credit back at once.
    st->recv.clear();
    st->recvHead = 0;
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  }
  WakeAll(st->readable);
}

void ConnImpl::onAcked(int64_t id, uint64_t offset, uint64_t len) {
  auto st = stream(id);
  if (!st) return;
  uint64_t end = offset + len;
  while (!st->send.empty() && st->ackedOffset + st->send.front().size() <= end) {
    st->ackedOffset += st->send.front().size();
    st->send.pop_front();
  }
  WakeAll(st->writable);
}

void ConnImpl::onStreamClose(int64_t id, bool hasCode, uint64_t code) {
  auto st = stream(id);
  if (!st) return;
  st->closedByStack = true;
  if (!st->finReceived && !st->resetReceived && hasCode && !st->readShut) {
    st->resetReceived = true;
    st->resetCode = code;
  }
  st->writeShut = st->writeShut || !st->finSent;
  st->send.clear();
  st->ackedOffset = st->writeOffset;
  streams_.erase(id);
  // The peer may open another stream in place of one of its own that ended.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  WakeAll(st->readable);
  WakeAll(st->writable);
}

void ConnImpl::onStreamReset(int64_t id, uint64_t code) {
  // A peer's stream may begin with its reset, which the stack does not report as an open.
  if (!stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) onStreamOpen(id);
  auto st = stream(id);
  if (!st) return;
  st->resetReceived = true;
  st->resetCode = code;
  WakeAll(st->readable);
}

void ConnImpl::onStopSending(int64_t id, uint64_t code) {
  auto st = stream(id);
  if (!st) return;
  if (!st->writeShut) {
    st->writeShut = true;
    ngtcp2_conn_shutdown_stream_write(conn, id, code);
  }
  WakeAll(st->writable);
}

void ConnImpl::onExtendStreamData(int64_t id) {
  auto st = stream(id);
  if (!st) return;
  st->blocked = false;
  queueSendable(*st);
}

void ConnImpl::onStreamCredit() { WakeAll(creditWake_); }

int ConnImpl::onHandshakeCompleted() {
  handshakeDone_ = true;
  if (!server && !tls.NextProtos.empty() && SelectedProtocol(session).empty()) {
    verifyError = Error::New("tls: server did not select an application protocol");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  dgramLimit_ = 0;
  if (auto* rp = ngtcp2_conn_get_remote_transport_params(conn); rp && cfg.EnableDatagrams) {
    // Room for the frame type and a length of up to 8 bytes.
    dgramLimit_ = rp->max_datagram_frame_size > 9 ? static_cast<size_t>(rp->max_datagram_frame_size - 9) : 0;
    dgramLimit_ = std::min<size_t>(dgramLimit_, 1200);
  }
  updateSnapshot();
  handshakeEv_->Set();
  if (server) {
    ep->ready.push_back(shared_from_this());
    WakeAll(ep->readyWake);
  }
  return 0;
}

void ConnImpl::onDatagram(const uint8_t* data, size_t len) {
  if (dgramIn_.size() >= kMaxQueuedDatagrams) dgramIn_.pop_front();
  auto* b = reinterpret_cast<const std::byte*>(data);
  dgramIn_.emplace_back(b, b + len);
  WakeAll(dgramWake_);
}

void ConnImpl::onEarlyRejected() {
  early_ = false;
  updateSnapshot();
}

void ConnImpl::onTicket() {
  if (server || !cfg.Sessions) return;
  SessionCache::Entry e;
  e.ticket = SessionData(session);
  if (e.ticket.empty()) return;
  if (auto* rp = ngtcp2_conn_get_remote_transport_params(conn)) {
    ngtcp2_transport_params keep = *rp;
    keep.version_info = {};
    keep.version_info_present = 0;
    e.transportParams.assign(reinterpret_cast<const char*>(&keep), sizeof(keep));
  }
  cfg.Sessions->Put(sessionName, std::move(e));
}

// Waits for sig, the deadline event (null: none) or the connection's end; false when the
// awaiting coroutine was cancelled.
Task<bool> ConnImpl::waitOn(Signal& sig, EventPtr deadline) {
  using namespace asio::experimental;
  co_await QuietCancellation();
  auto closed = closedEv_;
  if (deadline) {
    auto [order, e1, e2, e3] = co_await make_parallel_group(sig.async_receive(asio::deferred), closed->AsyncWait(),
                                                            deadline->AsyncWait())
                                   .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)e2;
    (void)e3;
    (void)e1;
  } else {
    auto [order, e1, e2] = co_await make_parallel_group(sig.async_receive(asio::deferred), closed->AsyncWait())
                               .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)e1;
    (void)e2;
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

Task<Result<std::shared_ptr<StreamState>>> ConnImpl::OpenStream(bool uni) {
  co_await QuietCancellation();
  for (;;) {
    if (terminated_ || closing) co_return Fail(Closed().value_or(ErrClosedLocally()));
    int64_t id = -1;
    int rv = uni ? ngtcp2_conn_open_uni_stream(conn, &id, nullptr) : ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == 0) {
      auto st = addStream(id);
      if (uni) st->finReceived = true;  // nothing to read on our own unidirectional stream
      co_return st;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Fail(LibError("open stream", rv));
    bool ok = co_await waitOn(creditWake_, nullptr);
    if (!ok) co_return Fail(errors::Canceled());
  }
}

Task<Result<std::shared_ptr<StreamState>>> ConnImpl::AcceptStream(bool uni) {
  co_await QuietCancellation();
  auto& q = uni ? acceptUni_ : acceptBidi_;
  for (;;) {
    if (!q.empty()) {
      auto st = q.front();
      q.pop_front();
      co_return st;
    }
    if (terminated_ || closing) co_return Fail(Closed().value_or(ErrClosedLocally()));
    bool ok = co_await waitOn(acceptWake_, nullptr);
    if (!ok) co_return Fail(errors::Canceled());
  }
}

Task<Result<size_t>> ConnImpl::StreamRead(std::shared_ptr<StreamState> st, std::span<std::byte> buf) {
  co_await QuietCancellation();
  for (;;) {
    if (st->handleClosed || st->handleClosing) co_return Fail(errors::NetClosed());
    if (st->resetReceived) co_return Fail(ErrStreamReset());
    if (!st->recv.empty()) {
      size_t n = 0;
      while (n < buf.size() && !st->recv.empty()) {
        auto& c = st->recv.front();
        size_t take = std::min(buf.size() - n, c.size() - st->recvHead);
        std::memcpy(buf.data() + n, c.data() + st->recvHead, take);
        n += take;
        st->recvHead += take;
        if (st->recvHead == c.size()) {
          st->recv.pop_front();
          st->recvHead = 0;
        }
      }
      if (!terminated_ && !st->closedByStack) {
        ngtcp2_conn_extend_max_stream_offset(conn, st->id, n);
        ngtcp2_conn_extend_max_offset(conn, n);
        ScheduleSend();
      } else if (!terminated_) {
        ngtcp2_conn_extend_max_offset(conn, n);
        ScheduleSend();
      }
      co_return n;
    }
    if (st->finReceived) co_return Fail(errors::EOF_());
    if (terminated_) co_return Fail(Closed().value_or(ErrClosedLocally()));
    auto dl = st->readDeadline.Wait();
    if (dl->IsSet()) co_return Fail(errors::DeadlineExceeded());
    bool ok = co_await waitOn(st->readable, dl);
    if (!ok) co_return Fail(errors::Canceled());
  }
}

Task<Result<size_t>> ConnImpl::StreamWrite(std::shared_ptr<StreamState> st, std::span<const std::byte> buf) {
  co_await QuietCancellation();
  for (;;) {
    if (st->handleClosed || st->handleClosing || st->writeEnding || st->finPending) {
      co_return Fail(errors::NetClosed());
    }
    if (terminated_) co_return Fail(Closed().value_or(ErrClosedLocally()));
    if (st->writeShut) co_return Fail(ErrStreamReset());
    if (st->Buffered() < kMaxBufferedPerStream) {
      if (buf.empty()) co_return size_t{0};
      auto* b = reinterpret_cast<const uint8_t*>(buf.data());
      st->send.emplace_back(b, b + buf.size());
      st->writeOffset += buf.size();
      queueSendable(*st);
      ScheduleSend();
      co_return buf.size();
    }
    auto dl = st->writeDeadline.Wait();
    if (dl->IsSet()) co_return Fail(errors::DeadlineExceeded());
    bool ok = co_await waitOn(st->writable, dl);
    if (!ok) co_return Fail(errors::Canceled());
  }
}

void ConnImpl::StreamCloseWrite(const std::shared_ptr<StreamState>& st) {
  if (terminated_ || st->finPending || st->writeShut || st->closedByStack) return;
  st->finPending = true;
  queueSendable(*st);
  ScheduleSend();
}

void ConnImpl::StreamCloseRead(const std::shared_ptr<StreamState>& st, uint64_t code) {
  if (st->readShut) return;
  st->readShut = true;
  size_t unread = 0;
  for (auto& c : st->recv) unread += c.size();
  unread -= st->recvHead;
  st->recv.clear();
  st->recvHead = 0;
  if (terminated_ || st->closedByStack) return;
  if (unread) ngtcp2_conn_extend_max_offset(conn, unread);
  if (!st->finReceived && !st->resetReceived) ngtcp2_conn_shutdown_stream_read(conn, st->id, code);
  ScheduleSend();
}

void ConnImpl::StreamResetWrite(const std::shared_ptr<StreamState>& st, uint64_t code) {
  if (st->writeShut) return;
  st->writeShut = true;
  WakeAll(st->writable);
  if (terminated_ || st->closedByStack) return;
  ngtcp2_conn_shutdown_stream_write(conn, st->id, code);
  ScheduleSend();
}

Task<Result<std::vector<std::byte>>> ConnImpl::ReceiveDatagram() {
  co_await QuietCancellation();
  for (;;) {
    if (!dgramIn_.empty()) {
      auto d = std::move(dgramIn_.front());
      dgramIn_.pop_front();
      co_return d;
    }
    if (terminated_) co_return Fail(Closed().value_or(ErrClosedLocally()));
    if (!cfg.EnableDatagrams) co_return Fail(ErrNoDatagrams());
    bool ok = co_await waitOn(dgramWake_, nullptr);
    if (!ok) co_return Fail(errors::Canceled());
  }
}

Result<void> ConnImpl::QueueDatagram(std::vector<std::byte> d) {
  if (terminated_) return Fail(Closed().value_or(ErrClosedLocally()));
  if (dgramOut_.size() >= kMaxQueuedDatagrams) return {};  // dropped, as a lost datagram would be
  dgramOut_.push_back(std::move(d));
  ScheduleSend();
  return {};
}

Task<Result<void>> ConnImpl::WaitHandshake() {
  co_await QuietCancellation();
  using namespace asio::experimental;
  if (!handshakeDone_ && !terminated_) {
    auto hs = handshakeEv_;
    auto closed = closedEv_;
    auto [order, e1, e2] = co_await make_parallel_group(hs->AsyncWait(), closed->AsyncWait())
                               .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)e1;
    (void)e2;
  }
  if (handshakeDone_ && !terminated_) co_return Result<void>{};
  if (terminated_) co_return Fail(Closed().value_or(ErrClosedLocally()));
  co_return Fail(errors::Canceled());
}

Result<std::vector<std::byte>> ConnImpl::Export(const std::string& label, const std::vector<std::byte>& context,
                                                size_t length) {
  if (!handshakeDone_) return Fail("quic: keying material before the handshake completed");
  if (terminated_) return Fail(Closed().value_or(ErrClosedLocally()));
  return ExportKeyingMaterial(session, label, context, length);
}

}  // namespace lunvo::transport::quic

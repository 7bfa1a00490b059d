// The streams and datagrams of a QUIC connection: the stack's stream callbacks, reads and writes
// with their flow control, half-close and resets, and the datagram queues. Everything here runs
// on the connection's executor.

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/parallel_group.hpp>

#include "transport/quic/conn_impl.h"
#include "transport/quic/tls_session.h"

namespace lunvo::transport::quic {
namespace {

// The send buffer a writer may fill before it waits for acknowledgements.
constexpr size_t kMaxBufferedPerStream = 1 << 20;
// The bound holds for each direction, with opposite victims: onDatagram drops the oldest queued
// datagram to keep the newest, while QueueDatagram drops the one being added.
constexpr size_t kMaxQueuedDatagrams = 1024;
// What an emptied receive buffer keeps of its room.
constexpr size_t kRecvKeep = 64 * 1024;

}  // namespace

// Null for an id that was never added or whose stream onStreamClose has erased. The callbacks
// below take that as nothing to do, so a late event for an ended stream is harmless.
std::shared_ptr<StreamState> ConnImpl::stream(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// ngtcp2 keeps a bare pointer to the state, so the entry in streams_ must hold its reference for
// as long as the stack knows the stream. Handles hold their own references and may outlive the
// entry.
std::shared_ptr<StreamState> ConnImpl::addStream(int64_t id) {
  auto st = std::make_shared<StreamState>(ex_, id);
  streams_[id] = st;
  ngtcp2_conn_set_stream_user_data(conn, id, st.get());
  return st;
}

void ConnImpl::onStreamOpen(int64_t id) {
  // OpenStream adds the state of our own streams itself; a second addStream for the same id would
  // replace the one its caller holds.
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
  if (len) {
    // Unread bytes move to the front only when at least half of the buffer is read, so a move
    // never copies more bytes than were read before it. With 1000 bytes held and recvHead at 600,
    // the last 400 move; with recvHead at 400, the new data is simply appended.
    if (st->Unread() == 0) {
      st->recv.clear();
      st->recvHead = 0;
    } else if (st->recvHead * 2 >= st->recv.size()) {
      // Most of the buffer is read: move the rest to the front rather than let it grow.
      st->recv.erase(st->recv.begin(), st->recv.begin() + static_cast<ptrdiff_t>(st->recvHead));
      st->recvHead = 0;
    }
    st->recv.insert(st->recv.end(), data, data + len);
  }
  // The FIN may come with no data, so it is noted outside the len branch. StreamRead reports the
  // end only once the bytes before it are read.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->finReceived = true;
  if (st->readShut) {
    // Nobody reads: hand the credit back at once.
    std::vector<uint8_t>().swap(st->recv);
    st->recvHead = 0;
    // Received bytes count against both the stream's window and the connection's. StreamRead
    // normally returns the credit, but it will not see these bytes, and without this they would
    // use up the window that the other streams share.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  }
  WakeAll(st->readable);
}

// Only the end of the range matters, because ngtcp2 reports acknowledged data in offset order. A
// chunk is freed when all of it is acknowledged: with chunks of 1000 and 500 bytes from offset 0,
// an acknowledgement up to 1200 frees the first and sets ackedOffset to 1000. The second stays
// until 1500, and Buffered() counts all 500 of its bytes until then.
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
  // A close with an error code before any FIN or reset counts as a reset, so that a waiting reader
  // fails instead of waiting for data that cannot come.
  if (!st->finReceived && !st->resetReceived && hasCode && !st->readShut) {
    st->resetReceived = true;
    st->resetCode = code;
  }
  // If our FIN never went out, later writes must fail as on a reset stream. If it did, finPending
  // already makes StreamWrite refuse them.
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
  // Looked up again, since onStreamOpen may just have added it. Such a stream is still handed out
  // by AcceptStream, and its first read fails with the reset.
  auto st = stream(id);
  if (!st) return;
  st->resetReceived = true;
  st->resetCode = code;
  WakeAll(st->readable);
}

void ConnImpl::onExtendStreamData(int64_t id) {
  auto st = stream(id);
  if (!st) return;
  st->blocked = false;
  queueSendable(*st);
}

// Openers of both kinds share this signal. Each tries again and goes back to waiting if its own
// kind still has no credit.
void ConnImpl::onStreamCredit() { WakeAll(creditWake_); }

int ConnImpl::onHandshakeCompleted() {
  handshakeDone_ = true;
  // A client that offered protocols does not go on without an agreed one. The callback's return
  // value carries no detail, so verifyError keeps the reason.
  if (!server && !tls.NextProtos.empty() && SelectedProtocol(session).empty()) {
    verifyError = Error::New("tls: server did not select an application protocol");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A server may resume the session and still refuse the early data, which the stack then sends
  // again in 1-RTT without a word: only the handshake's flags tell.
  if (!server && early_ && !(gnutls_session_get_flags(session) & GNUTLS_SFLAGS_EARLY_DATA)) early_ = false;
  // Stays 0 unless we enable datagrams and the peer announced a frame size above 9, a check that
  // also keeps the subtraction from wrapping. A peer's 1000 gives 991, and 65535 gives 65526,
  // which is then cut to 1200.
  dgramLimit_ = 0;
  if (auto* rp = ngtcp2_conn_get_remote_transport_params(conn); rp && cfg.EnableDatagrams) {
    // Room for the frame type and a length of up to 8 bytes.
    dgramLimit_ = rp->max_datagram_frame_size > 9 ? static_cast<size_t>(rp->max_datagram_frame_size - 9) : 0;
    dgramLimit_ = std::min<size_t>(dgramLimit_, 1200);
  }
  // Refreshed before the event is set, so that a waiter it wakes does not read the state from
  // before the handshake.
  updateSnapshot();
  handshakeEv_->Set();
  if (server) {
    ep->HandshakeDone(*this);
    issueToken();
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

void ConnImpl::onTicket(bool earlyData) {
  if (server || !cfg.Sessions) return;
  SessionCache::Entry e;
  e.ticket = SessionData(session);
  if (e.ticket.empty()) return;
  e.earlyData = earlyData;
  if (auto* rp = ngtcp2_conn_get_remote_transport_params(conn)) {
    // The parameters are kept as the raw bytes of the struct, so they can be read back only by
    // code with the same layout. version_info holds a pointer into memory of this connection,
    // which would dangle in the cache; hence it is cleared.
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
  // Which event ended the wait is not reported: true may mean a signal, a passed deadline or a
  // closed connection. Callers must therefore loop and check their conditions again.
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

Task<Result<std::shared_ptr<StreamState>>> ConnImpl::OpenStream(bool uni, bool wait) {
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
    if (!wait) co_return Fail(ErrStreamLimit());
    bool ok = co_await waitOn(creditWake_, nullptr);
    if (!ok) co_return Fail(errors::Canceled());
  }
}

Task<Result<std::shared_ptr<StreamState>>> ConnImpl::AcceptStream(bool uni) {
  co_await QuietCancellation();
  auto& q = uni ? acceptUni_ : acceptBidi_;
  for (;;) {
    // Looked at before the connection's state, so streams still in the queue are handed out even
    // after the connection ended.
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
    // The order of these checks decides what a reader sees. A reset comes before buffered bytes,
    // which are then lost to the reader; buffered bytes come before the FIN, the connection's
    // error and the deadline, so data already here is delivered even when the deadline has passed.
    if (st->handleClosed || st->handleClosing) co_return Fail(errors::NetClosed());
    if (st->resetReceived) co_return Fail(ErrStreamReset());
    if (st->Unread() > 0) {
      const size_t n = std::min(buf.size(), st->Unread());
      std::memcpy(buf.data(), st->recv.data() + st->recvHead, n);
      st->recvHead += n;
      if (st->Unread() == 0) {
        // An emptied buffer keeps its room for the next packets, up to a bound, so that a
        // stream that goes idle after a burst holds little.
        if (st->recv.capacity() > kRecvKeep) {
          std::vector<uint8_t>().swap(st->recv);
        } else {
          st->recv.clear();
        }
        st->recvHead = 0;
      }
      // Reading is what reopens the peer's windows. Once the stack has closed the stream only the
      // connection's window is left to extend, and skipping that would shrink it for the other
      // streams for good. ScheduleSend lets the update go out.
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
    // The limit decides when a write may start, not how large it is: with 1048575 bytes buffered,
    // a write of any size is taken whole, and the next one waits until acknowledgements bring the
    // total below 1048576. A write therefore returns the full size or an error, never a part.
    if (st->Buffered() < kMaxBufferedPerStream) {
      if (buf.empty()) co_return size_t{0};
      auto* b = reinterpret_cast<const uint8_t*>(buf.data());
      // Copied into a chunk of its own, because ngtcp2 points into the bytes until they are
      // acknowledged, long after the caller's buffer may be gone. Appending to the deque does not
      // move the earlier chunks.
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
  // The FIN follows whatever is still buffered. With everything sent already, finPending alone
  // makes HasUnsent() true, so that a bare FIN still goes out.
  st->finPending = true;
  queueSendable(*st);
  ScheduleSend();
}

void ConnImpl::StreamCloseRead(const std::shared_ptr<StreamState>& st, uint64_t code) {
  if (st->readShut) return;
  st->readShut = true;
  // Counted before the swap, which leaves nothing to count.
  const size_t unread = st->Unread();
  std::vector<uint8_t>().swap(st->recv);
  st->recvHead = 0;
  if (terminated_ || st->closedByStack) return;
  // These bytes will not pass through StreamRead, so their connection credit is returned here:
  // 3000 unread bytes give 3000 back. The stream's own window is left as it is, since the peer is
  // to stop sending on it.
  if (unread) ngtcp2_conn_extend_max_offset(conn, unread);
  // After a FIN or a reset there is nothing left to stop. Our own unidirectional streams have
  // finReceived set from the start and are skipped too.
  if (!st->finReceived && !st->resetReceived) ngtcp2_conn_shutdown_stream_read(conn, st->id, code);
  ScheduleSend();
}

void ConnImpl::StreamResetWrite(const std::shared_ptr<StreamState>& st, uint64_t code) {
  if (st->writeShut) return;
  // Set even when the connection or stream has already ended, so that woken writers fail instead
  // of waiting again. The chunks in send stay until onAcked or onStreamClose frees them.
  st->writeShut = true;
  WakeAll(st->writable);
  if (terminated_ || st->closedByStack) return;
  ngtcp2_conn_shutdown_stream_write(conn, st->id, code);
  ScheduleSend();
}

Task<Result<std::vector<std::byte>>> ConnImpl::ReceiveDatagram() {
  co_await QuietCancellation();
  for (;;) {
    // Datagrams that arrived before the connection ended can still be received after it.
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
  // Termination wins over a completed handshake, so success means the connection was still up at
  // this point. With neither flag set, the wait is taken as cancelled.
  if (handshakeDone_ && !terminated_) co_return Result<void>{};
  if (terminated_) co_return Fail(Closed().value_or(ErrClosedLocally()));
  co_return Fail(errors::Canceled());
}

Result<std::vector<std::byte>> ConnImpl::Export(const std::string& label, const std::vector<std::byte>& context,
                                                size_t length) {
  // The exporter's secrets exist only once the handshake is complete, so an earlier call fails at
  // once rather than waiting.
  if (!handshakeDone_) return Fail("quic: keying material before the handshake completed");
  if (terminated_) return Fail(Closed().value_or(ErrClosedLocally()));
  return ExportKeyingMaterial(session, label, context, length);
}

}  // namespace lunvo::transport::quic

/*
 * Joins an nghttp3 connection to a QUIC connection: nghttp3 does the framing and QPACK, and
 * coroutines move the bytes. Incoming bytes go from a reader through feed into nghttp3, whose
 * callbacks fill the StreamState that Stream objects use; outgoing bytes are pulled by the single
 * pump into per-stream outboxes, which writers drain into QUIC. All of them share one Impl and run
 * on the connection's executor, so its state needs no lock but must be checked again after every
 * suspension. A stream is over once gone is set, the whole session once dead is set, and fail is
 * where that happens.
 */
#include "transport/quic/h3/session.h"

#include <array>
#include <cstring>

#include "component/h3/varint.h"
#include "log/log.h"
#include "transport/quic/h3/session_impl.h"

namespace lunvo::transport::quic::h3 {

namespace quic = transport::quic;

// The object is allocated once and not destroyed, so the reference stays valid even while other
// statics are torn down at exit.
const Error& ErrGoaway() {
  static const Error& e = *new Error(Error::New("h3: server is going away"));
  return e;
}

namespace {
constexpr size_t kOutboxLimit = 256 * 1024;  // per stream, given by nghttp3, not yet taken by QUIC
constexpr size_t kMaxBuffered = 1 << 20;     // per stream, received and not yet read
// Most that one Read takes. The buffer limit is tested before a read, so a stream one byte below
// kMaxBuffered can still take in another chunk of up to 64 KiB.
constexpr size_t kReadChunk = 64 * 1024;

// The user data is the raw Impl pointer given to nghttp3 in make. It stays valid for every
// callback because the nghttp3 connection is deleted in Impl's destructor.
Impl* from(void* ud) { return static_cast<Impl*>(ud); }

// Copies the text, since no reference is taken on the buffer and nghttp3 may release it after the
// callback.
std::string rcbufText(nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

// Frees body chunks that nghttp3 no longer needs. With chunks of 10 and 5 bytes and n = 12, the
// first is popped and 2 bytes of the second are marked as taken. Because offered is an index into
// send, it moves down by one with each popped chunk. The wake lets a writer waiting for room go
// on.
int cbAcked(nghttp3_conn*, int64_t id, uint64_t n, void* ud, void*) {
  auto* im = from(ud);
  auto q = im->find(id);
  if (!q || !q->h) return 0;
  auto& h = *q->h;
  while (n > 0 && !h.send.empty()) {
    const size_t left = h.send.front().size() - h.sendFrontTaken;
    const size_t take = std::min<uint64_t>(left, n);
    h.sendFrontTaken += take;
    h.unacked -= take;
    n -= take;
    if (h.sendFrontTaken == h.send.front().size()) {
      h.send.pop_front();
      h.sendFrontTaken = 0;
      if (h.offered > 0) --h.offered;
    }
  }
  im->wake(h.writeWake);
  return 0;
}

// Marks the stream closed once. A non-zero code becomes an error only if no earlier error is set
// and the exchange was not already complete in both directions, so a late close cannot spoil a
// finished request.
int cbStreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
  auto* im = from(ud);
  auto q = im->find(id);
  if (!q || !q->h) return 0;
  auto& h = *q->h;
  if (!h.closed) {
    h.closed = true;
    if (code != kH3NoError && !h.err && !(h.recvEof && h.sendFin)) {
      h.err = Errorf("h3: stream {} closed with code {:#x}: %w", quic::ErrStreamReset(), id, code);
    }
    im->wakeStream(q->h);
  }
  return 0;
}

int cbRecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t n, void* ud, void*) {
  auto* im = from(ud);
  auto q = im->find(id);
  if (!q || !q->h) return 0;
  q->h->recv.insert(q->h->recv.end(), data, data + n);
  im->wake(q->h->readWake);
  return 0;
}

// Starts a header block. After the final head has arrived, a further block is trailers: head is
// left alone here, and the next two callbacks drop it too.
int cbBeginHeaders(nghttp3_conn*, int64_t id, void* ud, void*) {
  auto* im = from(ud);
  auto q = im->find(id);
  if (!q) return 0;
  if (!q->h) {
    // A server's first sight of a request stream.
    q->h = std::make_shared<StreamState>(im->ex);
    q->h->id = id;
  }
  if (!q->h->headDone) q->h->head.clear();
  return 0;
}

int cbRecvHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                 void*) {
  auto* im = from(ud);
  auto q = im->find(id);
  if (!q || !q->h || q->h->headDone) return 0;
  q->h->head.emplace_back(rcbufText(name), rcbufText(value));
  return 0;
}

// Completes the head and, on a server, hands the request to the handler. The dispatched flag keeps
// that to once per stream, and counted records that requests was raised, so that uncount lowers it
// just once.
int cbEndHeaders(nghttp3_conn*, int64_t id, int, void* ud, void*) {
  auto* im = from(ud);
  auto q = im->find(id);
  if (!q || !q->h || q->h->headDone) return 0;
  auto& h = *q->h;
  // An interim (1xx) response is not the answer: the final head follows.
  if (!im->server && HeaderValue(h.head, ":status").starts_with("1")) {
    h.head.clear();
    return 0;
  }
  h.headDone = true;
  im->wake(h.readWake);
  if (im->server && !h.dispatched) {
    h.dispatched = true;
    h.counted = true;
    ++im->requests;
    auto stream = std::make_shared<Stream>(im->shared_from_this(), q->h);
    // Started from the executor's queue: co_spawn runs a coroutine's first step in place when
    // it can, and the handler must not run inside nghttp3.
    asio::post(im->ex, [im = im->shared_from_this(), stream = std::move(stream)]() mutable {
      asio::co_spawn(im->ex, im->handler(std::move(stream)), logOnError);
    });
  }
  return 0;
}

int cbEndStream(nghttp3_conn*, int64_t id, void* ud, void*) {
  auto* im = from(ud);
  auto q = im->find(id);
  if (!q || !q->h) return 0;
  q->h->recvEof = true;
  im->wake(q->h->readWake);
  return 0;
}

// nghttp3 asks here for a STOP_SENDING frame, which goes out by cancelling our reading side. The
// reset callback below is its mirror and cancels the writing side.
int cbStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
  auto q = from(ud)->find(id);
  if (q && q->qs) q->qs->CancelRead(code);
  return 0;
}

int cbResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
  auto q = from(ud)->find(id);
  if (q && q->qs) q->qs->CancelWrite(code);
  return 0;
}

// Handles the peer's GOAWAY on a client. The lowest id seen is kept, as a server may send a high
// one first and the real limit later. With id 8, the requests on streams 0 and 4 go on while 8 and
// 12 fail; control streams have no request state and are skipped.
int cbShutdown(nghttp3_conn*, int64_t id, void* ud) {
  auto* im = from(ud);
  if (im->server) return 0;
  im->accepting = false;
  if (im->goawayId < 0 || id < im->goawayId) im->goawayId = id;
  // Requests at or past the id will not be processed: they fail now, the others go on.
  std::vector<QStreamPtr> refused;
  for (auto& [sid, q] : im->streams) {
    if (q->h && sid >= id && !q->h->closed) refused.push_back(q);
  }
  for (auto& q : refused) {
    q->h->err = ErrGoaway();
    q->h->closed = true;
    im->wakeStream(q->h);
  }
  return 0;
}

// Lends nghttp3 the chunks not yet offered, without copying. They must stay in place in send until
// cbAcked pops them, since nghttp3 keeps the pointers. With nothing to offer and no end yet, the
// stream is parked until Impl::resume; an end with no data left returns 0 along with the EOF flag.
nghttp3_ssize readData(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void* ud, void*) {
  auto* im = from(ud);
  auto q = im->find(id);
  if (!q || !q->h) return NGHTTP3_ERR_CALLBACK_FAILURE;
  auto& h = *q->h;
  size_t k = 0;
  while (k < veccnt && h.offered < h.send.size()) {
    auto& c = h.send[h.offered];
    vec[k].base = c.data();
    vec[k].len = c.size();
    ++k;
    ++h.offered;
  }
  if (h.offered == h.send.size() && h.sendFin) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    return static_cast<nghttp3_ssize>(k);
  }
  if (k == 0) return NGHTTP3_ERR_WOULDBLOCK;
  return static_cast<nghttp3_ssize>(k);
}

const nghttp3_data_reader kReader{readData};

nghttp3_callbacks callbacks() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = cbAcked;
  cb.stream_close = cbStreamClose;
  cb.recv_data = cbRecvData;
  cb.begin_headers = cbBeginHeaders;
  cb.recv_header = cbRecvHeader;
  cb.end_headers = cbEndHeaders;
  cb.end_stream = cbEndStream;
  cb.stop_sending = cbStopSending;
  cb.reset_stream = cbResetStream;
  cb.shutdown = cbShutdown;
  return cb;
}

// The empty Error fills the place of the wrapped cause, as nghttp3 gives just a number and its
// text.
Error libError(const char* what, int rv) { return Errorf("h3: {}: {}", Error{}, what, nghttp3_strerror(rv)); }

// Writes what nghttp3 has to send, stream by stream, into each stream's outbox; a full outbox
// holds its stream back until its writer drained it.
Task<void> pump(std::shared_ptr<Impl> im) {
  // One pump serves the whole session, so nghttp3 decides the order between streams. It waits only
  // when nghttp3 reports no stream with something to send.
  co_await QuietCancellation();
  std::array<nghttp3_vec, 16> vec{};
  for (;;) {
    if (im->dead) co_return;
    int64_t sid = -1;
    int fin = 0;
    auto n = nghttp3_conn_writev_stream(im->ng, &sid, &fin, vec.data(), vec.size());
    if (n < 0) {
      im->fail(libError("writing", static_cast<int>(n)));
      im->closeConn(static_cast<uint64_t>(nghttp3_err_infer_quic_app_error_code(static_cast<int>(n))));
      co_return;
    }
    if (sid < 0) {
      co_await im->pumpWake->Wait();
      continue;
    }
    size_t len = 0;
    auto q = im->find(sid);
    // Bytes for a stream that is unknown or gone are dropped but still counted in len, so nghttp3
    // moves past them instead of offering them again.
    for (nghttp3_ssize i = 0; i < n; ++i) {
      if (q && !q->gone) q->out.insert(q->out.end(), vec[i].base, vec[i].base + vec[i].len);
      len += vec[i].len;
    }
    if (q && !q->gone && fin) q->outFin = true;
    // The bytes are ours now: nghttp3 may let go of them at once.
    int rv = nghttp3_conn_add_write_offset(im->ng, sid, len);
    if (rv == 0 && len > 0) rv = nghttp3_conn_add_ack_offset(im->ng, sid, len);
    if (rv != 0) {
      im->fail(libError("writing", rv));
      im->closeConn(kH3InternalError);
      co_return;
    }
    if (q && !q->gone) {
      im->wake(q->writeWake);
      // Tested after the batch was added, so an outbox can pass 256 KiB by one batch. The blocked
      // flag pairs each block with one unblock in the writer.
      if (q->out.size() >= kOutboxLimit && !q->blocked) {
        q->blocked = true;
        nghttp3_conn_block_stream(im->ng, sid);
      }
    }
  }
}

// Drains one stream's outbox into QUIC. The end of the stream is sent only when the outbox is
// empty, so it cannot overtake data that was queued before it.
Task<void> writer(std::shared_ptr<Impl> im, QStreamPtr q) {
  co_await QuietCancellation();
  for (;;) {
    if (im->dead || q->gone) co_return;
    if (!q->out.empty()) {
      std::vector<uint8_t> chunk;
      // Swapping leaves an empty outbox for the pump to fill during the Write, while this
      // coroutine owns the bytes being written. That is also why the stream can be unblocked
      // before the Write has finished.
      chunk.swap(q->out);
      if (q->blocked) {
        q->blocked = false;
        if (!im->dead) (void)nghttp3_conn_unblock_stream(im->ng, q->id);
        im->kick();
      }
      auto w = co_await q->qs->Write(std::as_bytes(std::span(chunk)));
      // During the Write the stream may have failed or the session ended; nothing more may be done
      // with it then.
      if (im->dead || q->gone) co_return;
      if (!w) {
        im->streamFailed(q, w.error(), kH3RequestCancelled);
        co_return;
      }
      continue;
    }
    if (q->outFin && !q->finDone) {
      q->finDone = true;
      (void)q->qs->CloseWrite();
      im->maybeFinish(q);
      continue;
    }
    co_await q->writeWake->Wait();
  }
}

// The first variable-length integer of a stream, read byte-exact (its first byte gives its
// length), so that a stream handed to the hijacker has lost nothing past it. Gives the bytes read
// and, when the stream failed or ended before the integer was whole, why.
struct FirstVarint {
  std::vector<uint8_t> bytes;
  Error err;
};
// Reads one byte, then only what that byte calls for: its top two bits give a length of 1, 2, 4 or
// 8. For 0x44 they are 01, so want becomes 2 and one more byte is read; for 0xc0 they are 11 and
// seven more are read.
Task<FirstVarint> readFirstVarint(quic::Stream& s) {
  FirstVarint out;
  std::array<std::byte, 8> b{};
  size_t want = 1;
  while (out.bytes.size() < want) {
    auto n = co_await s.Read(std::span(b).first(want - out.bytes.size()));
    if (!n) {
      out.err = n.error();
      co_return out;
    }
    for (size_t i = 0; i < *n; ++i) out.bytes.push_back(static_cast<uint8_t>(b[i]));
    if (want == 1 && !out.bytes.empty()) want = size_t{1} << (out.bytes[0] >> 6);
  }
  co_return out;
}

// Moves one stream's bytes into nghttp3 until it ends or fails. On a stream to be sniffed, the
// first integer decides between the hijacker and HTTP/3 before nghttp3 has seen anything of it.
Task<void> reader(std::shared_ptr<Impl> im, QStreamPtr q) {
  co_await QuietCancellation();
  if (q->sniff) {
    q->sniff = false;
    auto first = co_await readFirstVarint(*q->qs);
    if (im->dead || q->gone) co_return;
    if (!first.err) {
      size_t used = 0;
      auto type = component::h3::ReadVarint(first.bytes, &used);
      if (type && im->opts.Hijacker.Claims(*type)) {
        im->hijack(q, *type);
        co_return;
      }
    }
    // The bytes taken for the sniff belong to HTTP/3 after all, so they go in before anything
    // else, even when the stream ended within the integer.
    if (!first.bytes.empty()) im->feed(q, first.bytes.data(), first.bytes.size(), false);
    if (first.err) {
      if (first.err.Is(errors::EOF_())) {
        q->readDone = true;
        im->feed(q, nullptr, 0, true);
        im->maybeFinish(q);
      } else {
        im->streamFailed(q, first.err, kH3RequestCancelled);
      }
      co_return;
    }
  }
  std::vector<std::byte> buf(kReadChunk);
  for (;;) {
    // A reader that does not keep up holds the peer back through QUIC's flow control.
    while (!im->dead && !q->gone && q->h && !q->h->closed && q->h->Buffered() >= kMaxBuffered) {
      co_await q->readWake->Wait();
    }
    if (im->dead || q->gone) co_return;
    auto n = co_await q->qs->Read(buf);
    if (im->dead || q->gone) co_return;
    if (!n) {
      // A clean end is passed to nghttp3 as an empty read with fin set, after readDone is set so
      // that maybeFinish can close the stream if our side has ended too.
      if (n.error().Is(errors::EOF_())) {
        q->readDone = true;
        im->feed(q, nullptr, 0, true);
        im->maybeFinish(q);
      } else {
        im->streamFailed(q, n.error(), kH3RequestCancelled);
      }
      co_return;
    }
    im->feed(q, reinterpret_cast<const uint8_t*>(buf.data()), *n, false);
  }
}

// Ends the session when the connection ends by itself. After a local failure dead is already set,
// and the reason recorded then stays.
Task<void> watchConn(std::shared_ptr<Impl> im) {
  co_await QuietCancellation();
  auto why = co_await im->conn->Done();
  if (!im->dead) im->fail(why);
}

// Takes the peer's streams of one kind until accepting fails. It reports nothing itself, because
// watchConn turns the end of the connection into the session's error.
Task<void> acceptLoop(std::shared_ptr<Impl> im, bool uni) {
  co_await QuietCancellation();
  for (;;) {
    Result<std::unique_ptr<quic::Stream>> s = Fail("none");
    if (uni) {
      s = co_await im->conn->AcceptUniStream();
    } else {
      s = co_await im->conn->AcceptStream();
    }
    if (!s || im->dead) co_return;
    auto q = std::make_shared<QStream>(im->ex);
    q->id = (*s)->StreamID();
    q->qs = std::move(*s);
    if (!uni) {
      // A request stream from its first byte on: one that fails before its head is the
      // request's failure, never the connection's.
      q->h = std::make_shared<StreamState>(im->ex);
      q->h->id = q->id;
      q->sniff = bool(im->opts.Hijacker.Claims) && bool(im->opts.Hijacker.Take);
    }
    // A client's request stream carries the server's answer back; a peer's uni stream only reads.
    im->start(q, true, !uni);
  }
}

nghttp3_settings settings() {
  nghttp3_settings s;
  nghttp3_settings_default(&s);
  s.qpack_max_dtable_capacity = 4096;
  s.qpack_blocked_streams = 100;
  return s;
}

// Builds a session in a fixed order: the nghttp3 connection, our three unidirectional streams,
// their binding, then the tasks. No task runs before the binding succeeded, so an early failure
// just drops the Impl. Once started, the tasks hold the Impl alive until fail makes them stop.
Task<Result<std::shared_ptr<Session>>> make(quic::ConnectionPtr conn, bool server, Session::Handler handler,
                                            SessionOptions opts) {
  co_await QuietCancellation();
  auto im = std::make_shared<Impl>(conn, server);
  im->handler = std::move(handler);
  im->opts = std::move(opts);
  auto cb = callbacks();
  auto st = settings();
  int rv = server ? nghttp3_conn_server_new(&im->ng, &cb, &st, nghttp3_mem_default(), im.get())
                  : nghttp3_conn_client_new(&im->ng, &cb, &st, nghttp3_mem_default(), im.get());
  if (rv != 0) co_return Fail(libError("new connection", rv));
  if (server) nghttp3_conn_set_max_client_streams_bidi(im->ng, 100);
  std::array<QStreamPtr, 3> ours;
  // These carry control, QPACK encoder and QPACK decoder data, in the order they are bound below.
  // They have no request state and are marked critical, so streamFailed treats the loss of one as
  // the end of the connection.
  for (auto& q : ours) {
    auto s = co_await conn->OpenUniStream();
    if (!s) co_return Fail(s.error());
    q = std::make_shared<QStream>(im->ex);
    q->id = (*s)->StreamID();
    q->qs = std::move(*s);
    q->critical = true;
  }
  rv = nghttp3_conn_bind_control_stream(im->ng, ours[0]->id);
  if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(im->ng, ours[1]->id, ours[2]->id);
  if (rv != 0) co_return Fail(libError("binding streams", rv));
  for (auto& q : ours) im->start(q, false, true);
  asio::co_spawn(im->ex, pump(im), logOnError);
  asio::co_spawn(im->ex, watchConn(im), logOnError);
  asio::co_spawn(im->ex, acceptLoop(im, true), logOnError);
  if (server) asio::co_spawn(im->ex, acceptLoop(im, false), logOnError);
  co_return std::make_shared<Session>(im);
}
}  // namespace

Task<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Gives the first value under exactly this name, with case significant. A missing header and an
// empty value look the same to the caller.
std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return {};
}

// Members are initialised in the order of their declaration, so ex has to be declared before conn
// and pumpWake: it reads c before c is moved from, and pumpWake uses it.
Impl::Impl(quic::ConnectionPtr c, bool srv)
    : ex(c->GetExecutor()), conn(std::move(c)), server(srv), pumpWake(std::make_shared<Notifier>(ex)) {}

Impl::~Impl() {
  if (ng) nghttp3_conn_del(ng);
}

// The signal is posted, so a waiting coroutine resumes in a later turn and not inside an nghttp3
// callback or a loop over streams. The copy of the pointer keeps the notifier alive until then.
void Impl::wake(const NotifierPtr& n) {
  asio::post(ex, [n] { (void)n->ch.try_send(error_code{}); });
}

QStreamPtr Impl::find(int64_t id) const {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

// The stream is registered before its tasks are spawned, as a task may run its first step at once
// and the callbacks look streams up by id.
void Impl::start(const QStreamPtr& q, bool withReader, bool withWriter) {
  streams[q->id] = q;
  auto self = shared_from_this();
  if (withReader) asio::co_spawn(ex, reader(self, q), logOnError);
  if (withWriter) asio::co_spawn(ex, writer(self, q), logOnError);
}

// Callbacks run inside the read call. A negative result is fatal to the whole connection, not to
// this stream; fail comes before closeConn so that nghttp3's error is the one recorded. Input can
// also give nghttp3 something to send, hence the kick.
void Impl::feed(const QStreamPtr& q, const uint8_t* data, size_t n, bool fin) {
  if (dead) return;
  auto rv = nghttp3_conn_read_stream(ng, q->id, data, n, fin ? 1 : 0);
  if (rv < 0) {
    auto code = nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv));
    fail(libError("reading", static_cast<int>(rv)));
    closeConn(code);
    return;
  }
  kick();
}

void Impl::uncount(StreamState& h) {
  if (!h.counted) return;
  h.counted = false;
  --requests;
}

void Impl::wakeStream(const std::shared_ptr<StreamState>& h) {
  wake(h->readWake);
  wake(h->writeWake);
}

// Ends one request without touching the others. The state is marked closed, with its error, before
// nghttp3 closes the stream, so cbStreamClose finds it closed and leaves the reason alone.
// Repeated calls return at the gone check.
void Impl::streamFailed(const QStreamPtr& q, const Error& why, uint64_t code) {
  if (dead || q->gone) return;
  if (q->critical || !q->h) {
    // A control or QPACK stream of either side: the connection cannot go on without it.
    fail(Errorf("h3: critical stream {} failed: %w", why, q->id));
    closeConn(NGHTTP3_H3_CLOSED_CRITICAL_STREAM);
    return;
  }
  q->gone = true;
  if (!q->h->closed) {
    q->h->closed = true;
    if (!q->h->err) q->h->err = why;
  }
  uncount(*q->h);
  wakeStream(q->h);
  q->qs->CancelWrite(code);
  q->qs->CancelRead(code);
  (void)nghttp3_conn_shutdown_stream_read(ng, q->id);
  (void)nghttp3_conn_close_stream(ng, q->id, code);
  streams.erase(q->id);
  wake(q->writeWake);
  wake(q->readWake);
  kick();
}

// Gives the QUIC stream away. Its request was neither fed to nghttp3 nor counted, so there is
// nothing to undo there. Setting gone first matters, since q->qs is empty after the move and the
// writer must not use it.
void Impl::hijack(const QStreamPtr& q, uint64_t frameType) {
  q->gone = true;
  streams.erase(q->id);
  wake(q->writeWake);  // its writer task ends without touching the stream
  opts.Hijacker.Take(frameType, std::move(q->qs));
}

// Called from the reading and the writing side; whichever finishes second gets past the first
// check and retires the stream. Closing with the no-error code lets cbStreamClose run without
// setting an error.
void Impl::maybeFinish(const QStreamPtr& q) {
  if (dead || q->gone || !q->h || !q->readDone || !q->finDone) return;
  q->gone = true;
  if (!q->h->closed) {
    (void)nghttp3_conn_close_stream(ng, q->id, kH3NoError);
    q->h->closed = true;
  }
  uncount(*q->h);
  wakeStream(q->h);
  streams.erase(q->id);
  kick();
}

// Ends the session state; the first reason wins. Every open stream gets that reason unless it
// already has its own, and all waiters are woken. The connection itself is left alone: callers
// that need it closed call closeConn afterwards.
void Impl::fail(const Error& why) {
  if (dead) return;
  dead = true;
  err = why;
  alive = false;
  accepting = false;
  for (auto& [id, q] : streams) {
    q->gone = true;
    if (q->h && !q->h->closed) {
      q->h->closed = true;
      if (!q->h->err) q->h->err = why;
    }
    if (q->h) wakeStream(q->h);
    wake(q->writeWake);
    wake(q->readWake);
  }
  streams.clear();
  requests = 0;
  kick();
  for (auto& w : doneWaiters) wake(w);
  doneWaiters.clear();
}

void Impl::closeConn(uint64_t code) { (void)conn->CloseWithError(code, ""); }

// Tells nghttp3 to ask readData again after it reported nothing to send. Without a data reader, as
// on a request with no body or before the response is submitted, there is nothing to resume.
void Impl::resume(const std::shared_ptr<StreamState>& h) {
  if (dead || !h->hasReader) return;
  (void)nghttp3_conn_resume_stream(ng, h->id);
  kick();
}

Task<Result<std::shared_ptr<Session>>> Session::Client(quic::ConnectionPtr conn, SessionOptions opts) {
  // Taken before conn is moved into make; the same holds in Server below.
  auto ex = conn->GetExecutor();
  opts.Hijacker = {};  // a client's peer opens no request streams
  co_return co_await OnExecutor(ex, make(std::move(conn), false, nullptr, std::move(opts)));
}

Task<Result<std::shared_ptr<Session>>> Session::Server(quic::ConnectionPtr conn, Handler handler,
                                                       SessionOptions opts) {
  auto ex = conn->GetExecutor();
  co_return co_await OnExecutor(ex, make(std::move(conn), true, std::move(handler), std::move(opts)));
}

// Needed because the session's tasks hold the Impl: dropping the Session alone would leave them
// and the connection running.
Session::~Session() { Close(); }

void Session::Close() {
  // Captures im_ and not this, so the work can run after the Session is gone. A second call finds
  // dead set and does nothing. Failing first makes open streams report the local close.
  asio::post(im_->ex, [im = im_] {
    if (im->dead) return;
    im->fail(quic::ErrClosedLocally());
    im->closeConn(kH3NoError);
  });
}

void Session::Shutdown() {
  asio::post(im_->ex, [im = im_] {
    if (im->dead || !im->server) return;
    (void)nghttp3_conn_submit_shutdown_notice(im->ng);
    (void)nghttp3_conn_shutdown(im->ng);
    im->kick();
  });
}

// These getters read their values without going through the executor, so an answer may be out of
// date by the time it is used.
bool Session::Accepting() const { return im_->accepting.load(); }
bool Session::Alive() const { return im_->alive.load(); }
size_t Session::OpenStreams() const { return im_->requests.load(); }
const quic::ConnectionPtr& Session::Connection() const { return im_->conn; }

namespace {
// Waits for fail, which sets dead before it wakes the list; on a session that has already ended
// the loop is skipped and the error returned at once.
Task<Error> doneOn(std::shared_ptr<Impl> im) {
  co_await QuietCancellation();
  auto w = std::make_shared<Notifier>(im->ex);
  im->doneWaiters.push_back(w);
  while (!im->dead) {
    co_await w->Wait();
    bool stop = co_await Cancelled();
    if (stop) co_return errors::Canceled();
  }
  co_return im->err;
}

Task<Result<StreamPtr>> openOn(std::shared_ptr<Impl> im, Headers headers, bool hasBody) {
  co_await QuietCancellation();
  if (im->dead) co_return Fail(im->err);
  if (im->goawayId >= 0) co_return Fail(ErrGoaway());
  auto s = co_await im->conn->OpenStream();
  if (!s) co_return Fail(s.error());
  // Opening the stream may suspend for a while, for example until the peer allows another one, so
  // both conditions are tested again before anything is registered.
  if (im->dead) co_return Fail(im->err);
  if (im->goawayId >= 0) co_return Fail(ErrGoaway());
  auto q = std::make_shared<QStream>(im->ex);
  q->id = (*s)->StreamID();
  q->qs = std::move(*s);
  q->h = std::make_shared<StreamState>(im->ex);
  q->h->id = q->id;
  q->h->hasReader = hasBody;
  // A request with no body counts as fully sent from the start, which is what cbStreamClose checks
  // to tell a complete exchange from a broken one.
  q->h->sendFin = !hasBody;
  // The entries point into headers, which this coroutine owns. With no flags set nghttp3 makes its
  // own copies, so they need to last only for the submit call.
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (auto& [k, v] : headers) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  im->start(q, true, true);
  int rv = nghttp3_conn_submit_request(im->ng, q->id, nva.data(), nva.size(), hasBody ? &kReader : nullptr, nullptr);
  if (rv != 0) {
    auto e = libError("submitting the request", rv);
    im->streamFailed(q, e, kH3InternalError);
    co_return Fail(e);
  }
  // Counted only after the submit succeeded. On the failure path above counted is still false, so
  // streamFailed does not lower the number.
  ++im->requests;
  q->h->counted = true;
  im->kick();
  co_return std::make_shared<Stream>(im, q->h);
}
}  // namespace

Task<Error> Session::Done() { co_return co_await OnExecutor(im_->ex, doneOn(im_)); }

Task<Result<StreamPtr>> Session::Open(Headers headers, bool has_body) {
  co_return co_await OnExecutor(im_->ex, openOn(im_, std::move(headers), has_body));
}

// Used by Stream::Respond (stream.cpp), which cannot see the data reader.
Result<void> submitResponse(Impl& im, StreamState& h, const Headers& headers) {
  // nghttp3_nv wants pointers to non-const bytes, so the headers are copied instead of casting
  // away const.
  std::vector<std::pair<std::string, std::string>> copy = headers;
  std::vector<nghttp3_nv> nva;
  for (auto& [k, v] : copy) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  // Set before submitting, so that later writes may resume the stream. The reader is attached to
  // every response, so one with no body ends when sendFin makes readData report the end.
  h.hasReader = true;
  int rv = nghttp3_conn_submit_response(im.ng, h.id, nva.data(), nva.size(), &kReader);
  if (rv != 0) return Fail(libError("submitting the response", rv));
  im.kick();
  return {};
}

}  // namespace lunvo::transport::quic::h3

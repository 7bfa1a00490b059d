#include "transport/anytls/session/session.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>

#include <boost/asio/co_spawn.hpp>

#include "log/log.h"
#include "transport/anytls/session/frame.h"
#include "transport/anytls/session/timers.h"

namespace lunvo::transport::anytls::session {

namespace {

constexpr auto kControlWriteTimeout = std::chrono::seconds(5);
constexpr std::string_view kNoSettingsAlert = "client did not send its settings";
// The receive buffer: small while the session idles, large while data flows (the TLS layer
// gives every record it holds in one read, as far as the buffer takes them). It always holds a
// whole control frame.
constexpr size_t kSmallReadBuffer = 4096;
constexpr size_t kLargeReadBuffer = 256 * 1024;
// Data frames of one write that go to the connection in one write once padding is over.
constexpr size_t kWriteBatchFrames = 4;

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string_view textOf(std::span<const std::byte> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::optional<int64_t> parseVersion(const padding::StringMap& m) {
  auto it = m.find("v");
  if (it == m.end()) return std::nullopt;
  std::string_view s = it->second;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string md5Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Commands whose length field announces data that follows the header.
bool carriesData(uint8_t cmd) {
  switch (cmd) {
    case cmdPadding:
    case cmdData:
    case cmdSettings:
    case cmdAlert:
    case cmdPaddingUpdate:
    case cmdOpenAck:
    case cmdServerSettings: return true;
    default: return false;
  }
}

}  // namespace

// ---- StreamCore

StreamCore::StreamCore(uint32_t id, const asio::any_io_executor& ex) : id(id), readable(ex, 1), taken(ex, 1) {}

StreamCore::~StreamCore() {
  if (stopReadWatcher) stopReadWatcher();
}

bool StreamCore::closeOnce(const Error& why) {
  std::function<void()> hook, watcher;
  {
    std::lock_guard lk(mu);
    if (closed) return false;
    closed = true;
    dieErr = why;
    hook = std::move(dieHook);
    dieHook = nullptr;
    watcher = std::move(stopReadWatcher);
    stopReadWatcher = nullptr;
  }
  readable.try_send(error_code{});
  taken.try_send(error_code{});
  if (watcher) watcher();
  if (hook) hook();
  return true;
}

Error StreamCore::closeError() {
  std::lock_guard lk(mu);
  return dieErr;
}

// ---- Stream

Stream::Stream(SessionPtr sess, std::shared_ptr<StreamCore> core) : sess_(std::move(sess)), core_(std::move(core)) {}

Stream::~Stream() { (void)Close(); }

Task<Result<size_t>> Stream::Read(std::span<std::byte> b) {
  co_await QuietCancellation();
  StreamCore& c = *core_;
  for (;;) {
    size_t n = 0;
    bool had = false, drained = false, closed = false, timedOut = false;
    {
      std::lock_guard lk(c.mu);
      closed = c.closed;
      timedOut = c.readTimedOut;
      if (!closed && !timedOut && c.pendingAt < c.pending.size()) {
        had = true;
        while (n < b.size() && c.pendingAt < c.pending.size()) {
          auto& span = c.pending[c.pendingAt];
          const size_t k = std::min(b.size() - n, span.size());
          std::memcpy(b.data() + n, span.data(), k);
          n += k;
          span = span.subspan(k);
          if (span.empty()) ++c.pendingAt;
        }
        if (c.pendingAt == c.pending.size()) {
          c.pending.clear();
          c.pendingAt = 0;
          drained = true;
        }
      }
    }
    if (closed) {
      auto e = c.closeError();
      co_return Fail(e ? e : errors::ClosedPipe());
    }
    if (timedOut) {
      co_return Fail(Error::Wrap("read pipe: " + errors::DeadlineExceeded().message(), errors::DeadlineExceeded()));
    }
    if (had || b.empty()) {
      if (drained) c.taken.try_send(error_code{});
      co_return n;
    }
    auto [ec] = co_await c.readable.async_receive(use_result);
    if (ec) co_return Fail(errors::Canceled());
  }
}

Task<Result<size_t>> Stream::Write(std::span<const std::byte> b) {
  co_await QuietCancellation();
  const int64_t dl = core_->writeDeadline.load();
  if (dl != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= dl) {
    co_return Fail(errors::DeadlineExceeded());
  }
  co_return co_await sess_->writeData(core_, b);
}

Result<void> Stream::Close() { return CloseWithError(errors::ClosedPipe()); }

Result<void> Stream::CloseWithError(const Error& err) {
  if (!core_->closeOnce(err)) return {};
  sess_->streamClosed(core_->id);
  return {};
}

Addr Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
Addr Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

Result<void> Stream::SetDeadline(Deadline t) {
  (void)SetWriteDeadline(t);
  return SetReadDeadline(t);
}

Result<void> Stream::SetReadDeadline(Deadline t) {
  StreamCore& c = *core_;
  std::function<void()> old;
  bool wake = false;
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return Fail(errors::ClosedPipe());
    old = std::move(c.stopReadWatcher);
    c.stopReadWatcher = nullptr;
    const uint64_t gen = ++c.readDeadlineGen;
    const auto now = std::chrono::steady_clock::now();
    c.readTimedOut = t != kNoDeadline && t <= now;
    wake = c.readTimedOut;
    if (t != kNoDeadline && t > now) {
      // The watcher holds the core weakly: a stream gone before its deadline keeps nothing.
      std::weak_ptr<StreamCore> weak = core_;
      c.stopReadWatcher = NewDeadlineWatcher(sess_->ex_, t - now, [weak, gen] {
        auto core = weak.lock();
        if (!core) return;
        {
          std::lock_guard lk2(core->mu);
          if (core->readDeadlineGen != gen) return;
          core->readTimedOut = true;
        }
        core->readable.try_send(error_code{});
      });
    }
  }
  if (old) old();
  if (wake) c.readable.try_send(error_code{});
  return {};
}

Result<void> Stream::SetWriteDeadline(Deadline t) {
  core_->writeDeadline = t == kNoDeadline ? 0 : t.time_since_epoch().count();
  return {};
}

asio::any_io_executor Stream::GetExecutor() const { return sess_->ex_; }

Task<Result<void>> Stream::HandshakeSuccess() {
  if (core_->reported.exchange(true)) co_return Result<void>{};
  if (sess_->PeerVersion() < 2) co_return Result<void>{};
  co_return co_await sess_->writeControlFrame(cmdOpenAck, core_->id, {});
}

Task<Result<void>> Stream::HandshakeFailure(const Error& err) {
  if (core_->reported.exchange(true)) co_return Result<void>{};
  if (!err || sess_->PeerVersion() < 2) co_return Result<void>{};
  const std::string text = err.message();
  co_return co_await sess_->writeControlFrame(cmdOpenAck, core_->id, bytesOf(text));
}

void Stream::SetCloseHook(std::function<void()> hook) {
  std::lock_guard lk(core_->mu);
  core_->dieHook = std::move(hook);
}

// ---- Session

Session::Session(PrivateTag, NetConnPtr conn, padding::HolderPtr padding, bool client, std::string clientName,
                 StreamHandler onNewStream)
    : conn_(std::move(conn)),
      ex_(conn_->GetExecutor() ? conn_->GetExecutor() : DefaultRuntime().executor()),
      padding_(std::move(padding)),
      client_(client),
      clientName_(std::move(clientName)),
      onNewStream_(std::move(onNewStream)),
      writeMu_(ex_) {}

Session::~Session() { (void)Close(); }

SessionPtr Session::NewClient(NetConnPtr conn, padding::HolderPtr padding, std::string clientName, Timers timers) {
  auto s = std::make_shared<Session>(PrivateTag{}, std::move(conn), std::move(padding), true, std::move(clientName),
                                     nullptr);
  s->timers_ = std::move(timers);
  s->sendPadding_ = true;
  return s;
}

SessionPtr Session::NewServer(NetConnPtr conn, padding::HolderPtr padding, StreamHandler onNewStream) {
  return std::make_shared<Session>(PrivateTag{}, std::move(conn), std::move(padding), false, std::string(),
                                   std::move(onNewStream));
}

void Session::Start() {
  auto f = padding_->Load();
  const padding::StringMap settings{{"v", "2"}, {"client", clientName_}, {"padding-md5", f ? f->Md5 : ""}};
  const std::string text = padding::ToBytes(settings);
  // Nothing else writes before Start returns: the settings wait in the buffer for the first
  // stream's open and data.
  buffering_ = true;
  AppendFrame(buffer_, cmdSettings, 0, bytesOf(text));
  asio::co_spawn(ex_, recvLoop(), logOnError);
}

Task<void> Session::Serve() { co_await recvLoop(); }

Task<Result<StreamPtr>> Session::OpenStream() {
  if (closed_) co_return Fail(errors::ClosedPipe());
  const uint32_t id = ++streamId_;
  auto core = std::make_shared<StreamCore>(id, ex_);
  if (id >= 2 && peerVersion_ >= 2) {
    std::function<void()> old;
    {
      std::lock_guard lk(mu_);
      old = std::move(synDone_);
      std::weak_ptr<Session> weak = weak_from_this();
      synDone_ = timers_.watcher(ex_, timers_.openAck, [weak] {
        if (auto s = weak.lock()) (void)s->Close();
      });
    }
    if (old) old();
  }
  {
    // Entered before the open goes out, so nothing the server sends for it is dropped.
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(errors::ClosedPipe());
    streams_[id] = core;
  }
  auto w = co_await writeControlFrame(cmdOpen, id, {});
  if (!w) {
    std::lock_guard lk(mu_);
    streams_.erase(id);
    co_return Fail(w.error());
  }
  {
    co_await QuietCancellation();
    auto turn = co_await writeMu_.Scoped();
    if (!turn) co_return Fail(errors::Canceled());
    buffering_ = false;
  }
  if (closed_) co_return Fail(errors::ClosedPipe());
  co_return std::make_unique<Stream>(shared_from_this(), std::move(core));
}

Result<void> Session::Close() {
  if (closed_.exchange(true)) return Fail(errors::ClosedPipe());
  std::function<void()> hook, watcher;
  std::map<uint32_t, std::shared_ptr<StreamCore>> all;
  {
    std::lock_guard lk(mu_);
    hook = std::move(dieHook_);
    dieHook_ = nullptr;
    watcher = std::move(synDone_);
    synDone_ = nullptr;
  }
  if (hook) hook();
  if (watcher) watcher();
  {
    std::lock_guard lk(mu_);
    all.swap(streams_);
  }
  for (auto& [id, core] : all) core->closeOnce(ErrStreamClosed());
  return conn_->Close();
}

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  dieHook_ = std::move(hook);
}

size_t Session::NumStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

std::shared_ptr<StreamCore> Session::find(uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::stopWatcher() {
  std::function<void()> w;
  {
    std::lock_guard lk(mu_);
    w = std::move(synDone_);
    synDone_ = nullptr;
  }
  if (w) w();
}

namespace {
Task<void> sendClose(std::shared_ptr<Session> s, Task<Result<void>> send) {
  (void)s;
  (void)co_await std::move(send);
}
}  // namespace

void Session::streamClosed(uint32_t id) {
  if (closed_) return;
  {
    std::lock_guard lk(mu_);
    streams_.erase(id);
  }
  asio::co_spawn(ex_, sendClose(shared_from_this(), writeControlFrame(cmdClose, id, {})), logOnError);
}

Task<Result<void>> Session::writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const std::byte> data) {
  std::vector<std::byte> frame;
  frame.reserve(kHeaderSize + data.size());
  AppendFrame(frame, cmd, sid, data);
  auto w = co_await writeConn(std::move(frame), true);
  if (!w) (void)Close();
  co_return w;
}

Task<Result<size_t>> Session::writeData(const std::shared_ptr<StreamCore>& core, std::span<const std::byte> b) {
  co_await QuietCancellation();
  if (auto e = core->closeError()) co_return Fail(errors::WithMoved(e, 0));
  auto turn = co_await writeMu_.Scoped();
  if (!turn) co_return Fail(errors::Canceled());
  size_t sent = 0;
  // Kept between writes: a fresh buffer of this size per write costs page faults (the
  // allocator hands such blocks back to the system when they are freed).
  std::vector<std::byte>& out = dataOut_;
  do {
    if (sent > 0) {
      if (auto e = core->closeError()) co_return Fail(errors::WithMoved(e, sent));
    }
    // The length field has 16 bits: a longer write goes out as several data frames. While
    // padding (or holding the session's first bytes back) each frame is a write of its own, as
    // the padding scheme counts writes; after that a few frames leave together, so the TLS
    // layer seals full records instead of a short one behind every frame.
    const size_t frames = buffering_ || sendPadding_ ? 1 : kWriteBatchFrames;
    const size_t n = std::min(b.size() - sent, frames * kMaxFrameData);
    out.clear();
    out.reserve(n + kHeaderSize * frames);
    size_t at = 0;
    do {  // an empty write is one empty frame
      const size_t k = std::min(n - at, kMaxFrameData);
      AppendFrame(out, cmdData, core->id, b.subspan(sent + at, k));
      at += k;
    } while (at < n);
    auto w = co_await writeLocked(out, false);
    if (!w) co_return Fail(errors::WithMoved(w.error(), sent));
    sent += n;
  } while (sent < b.size());
  co_return sent;
}

Task<Result<void>> Session::writeConn(std::vector<std::byte> b, bool control) {
  co_await QuietCancellation();
  auto turn = co_await writeMu_.Scoped();
  if (!turn) co_return Fail(errors::Canceled());
  // A session without streams (its last one just closed, the close frame goes now) keeps no
  // data buffer while it idles.
  if (control && NumStreams() == 0) std::vector<std::byte>().swap(dataOut_);
  co_return co_await writeLocked(b, control);
}

Task<Result<void>> Session::writeLocked(std::vector<std::byte>& b, bool control) {
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return Result<void>{};
  }
  if (closed_) co_return Fail(errors::ClosedPipe());
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    b.swap(buffer_);
    std::vector<std::byte>().swap(buffer_);
  }
  if (control) (void)conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kControlWriteTimeout);
  std::vector<std::vector<std::byte>> records;
  padding::FactoryPtr f;
  if (sendPadding_) {
    const uint32_t pkt = ++pktCounter_;
    f = padding_->Load();
    if (!f || pkt >= f->Stop) {
      sendPadding_ = false;
      f = nullptr;
    } else {
      std::span<const std::byte> rest(b);
      for (int64_t l : f->GenerateRecordPayloadSizes(pkt)) {
        const size_t r = rest.size();
        if (l == padding::kCheckMark) {
          if (r == 0) break;
          continue;
        }
        const size_t size = size_t(l);
        if (r > size) {
          records.emplace_back(rest.begin(), rest.begin() + ptrdiff_t(size));
          rest = rest.subspan(size);
        } else if (r > 0) {
          auto& rec = records.emplace_back(rest.begin(), rest.end());
          if (size > r + kHeaderSize) AppendPadding(rec, size - r - kHeaderSize);
          rest = {};
        } else {
          AppendPadding(records.emplace_back(), size);
        }
      }
      if (!rest.empty()) records.emplace_back(rest.begin(), rest.end());
    }
  }
  Result<void> out;
  if (!f) records.clear();
  const size_t count = f ? records.size() : 1;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<std::byte>& rec = f ? records[i] : b;
    auto w = co_await conn_->Write(rec);
    if (!w) {
      out = Fail(w.error());
      break;
    }
    if (*w != rec.size()) {
      out = Fail("short write");
      break;
    }
  }
  if (control && out) (void)conn_->SetWriteDeadline(kNoDeadline);
  co_return out;
}

Task<void> Session::deliver(const std::shared_ptr<StreamCore>& core, std::vector<std::span<const std::byte>>& spans) {
  {
    std::lock_guard lk(core->mu);
    if (core->closed) {
      spans.clear();
      co_return;
    }
    // The last hand-off was taken whole before this one: pending is empty.
    core->pending.swap(spans);
    core->pendingAt = 0;
  }
  spans.clear();
  core->readable.try_send(error_code{});
  for (;;) {
    {
      std::lock_guard lk(core->mu);
      if (core->closed) {
        // The spans point into the read buffer, which moves on.
        core->pending.clear();
        core->pendingAt = 0;
        co_return;
      }
      if (core->pending.empty()) co_return;
    }
    // Not cancellable from outside: a close of the stream or the session wakes it.
    (void)co_await core->taken.async_receive(use_result);
  }
}

Task<void> Session::recvLoop() {
  auto self = shared_from_this();
  // Left uninitialised: every byte parsed was read first.
  size_t size = kSmallReadBuffer;
  auto buf = std::make_unique_for_overwrite<std::byte[]>(size);
  auto resize = [&](size_t to, size_t keep) {
    auto next = std::make_unique_for_overwrite<std::byte[]>(to);
    if (keep) std::memcpy(next.get(), buf.get(), keep);
    buf = std::move(next);
    size = to;
  };
  bool shrink = false;
  size_t at = 0, end = 0;  // unparsed bytes: buf[at, end)
  // The data frame being read: its stream (null when nobody takes it) and bytes still to come.
  std::shared_ptr<StreamCore> dataCore;
  size_t dataLeft = 0;
  // Data of consecutive frames for one stream, handed over together.
  std::shared_ptr<StreamCore> batchCore;
  std::vector<std::span<const std::byte>> batch;
  bool stop = false;
  while (!closed_ && !stop) {
    // Every whole frame in the buffer, and the data of a frame cut by its end.
    for (;;) {
      if (dataLeft > 0) {
        if (at == end) break;
        const size_t k = std::min(dataLeft, end - at);
        if (dataCore) {
          if (batchCore && batchCore != dataCore) {
            co_await deliver(batchCore, batch);
            if (closed_) break;
          }
          batchCore = dataCore;
          batch.emplace_back(buf.get() + at, k);
        }
        at += k;
        dataLeft -= k;
        if (dataLeft == 0) dataCore = nullptr;
        continue;
      }
      if (end - at < kHeaderSize) break;
      const Header fh = ParseHeader(std::span<const std::byte, kHeaderSize>(buf.get() + at, kHeaderSize));
      if (fh.Cmd == cmdData) {
        at += kHeaderSize;
        dataLeft = fh.Length;
        if (dataLeft > 0) dataCore = find(fh.StreamID);
        continue;
      }
      const size_t len = carriesData(fh.Cmd) ? fh.Length : 0;
      if (end - at < kHeaderSize + len) break;
      // Data that came before a control frame is taken before the frame acts (a close above all).
      if (batchCore) {
        co_await deliver(batchCore, batch);
        batchCore = nullptr;
        if (closed_) break;
      }
      std::vector<std::byte> data;
      if (fh.Cmd != cmdPadding) data.assign(buf.get() + at + kHeaderSize, buf.get() + at + kHeaderSize + len);
      at += kHeaderSize + len;
      bool last = false;
      auto r = co_await handleFrame(fh.Cmd, fh.StreamID, std::move(data), last);
      if (!r || last || closed_) {
        stop = true;
        break;
      }
    }
    if (batchCore) {
      co_await deliver(batchCore, batch);
      batchCore = nullptr;
    }
    if (closed_ || stop) break;
    // What is left is part of a header or of a control frame: it moves to the front, and the
    // buffer is made to hold the whole frame.
    const size_t left = end - at;
    size_t need = kHeaderSize;
    if (left >= kHeaderSize) {
      const Header fh = ParseHeader(std::span<const std::byte, kHeaderSize>(buf.get() + at, kHeaderSize));
      need = kHeaderSize + fh.Length;
    }
    if (left > 0 && at > 0) std::memmove(buf.get(), buf.get() + at, left);
    at = 0;
    end = left;
    // A read that filled the buffer means data is flowing: the next ones get the large buffer.
    // After a short read the loop is likely to wait on a quiet connection next: the large
    // buffer goes, so an idle session keeps only the small one.
    if (need > size) {
      resize(kLargeReadBuffer, left);
    } else if (shrink && need <= kSmallReadBuffer) {
      resize(kSmallReadBuffer, left);
    }
    shrink = false;
    auto n = co_await conn_->Read(std::span(buf.get() + end, size - end));
    if (!n || *n == 0) break;
    const bool filled = end + *n == size;
    end += *n;
    if (filled && size < kLargeReadBuffer) {
      resize(kLargeReadBuffer, end);
    } else if (!filled && *n < kSmallReadBuffer && size > kSmallReadBuffer) {
      shrink = true;
    }
  }
  (void)Close();
}

Task<Result<void>> Session::handleFrame(uint8_t cmd, uint32_t sid, std::vector<std::byte> data, bool& end) {
  switch (cmd) {
    case cmdOpen: {
      if (!client_ && !gotSettings_) {
        (void)co_await writeControlFrame(cmdAlert, 0, bytesOf(kNoSettingsAlert));
        end = true;
        break;
      }
      std::shared_ptr<StreamCore> core;
      {
        std::lock_guard lk(mu_);
        if (closed_ || streams_.contains(sid)) break;
        core = std::make_shared<StreamCore>(sid, ex_);
        streams_[sid] = core;
      }
      auto stream = std::make_unique<Stream>(shared_from_this(), std::move(core));
      if (onNewStream_) {
        onNewStream_(std::move(stream));
      } else {
        (void)stream->Close();  // a client does not take streams: the close goes back
      }
      break;
    }
    case cmdClose: {
      std::shared_ptr<StreamCore> core;
      {
        std::lock_guard lk(mu_);
        auto it = streams_.find(sid);
        if (it != streams_.end()) {
          core = std::move(it->second);
          streams_.erase(it);
        }
      }
      if (core) core->closeOnce(ErrStreamClosed());
      break;
    }
    case cmdSettings: {
      if (data.empty() || client_) break;
      const auto m = padding::StringMapFromBytes(textOf(data));
      auto f = padding_->Load();
      auto md5 = m.find("padding-md5");
      if (f && (md5 == m.end() || md5->second != f->Md5)) {
        auto w = co_await writeControlFrame(cmdPaddingUpdate, 0, bytesOf(f->RawScheme));
        if (!w) co_return Fail(w.error());
      }
      if (auto v = parseVersion(m); v && *v >= 2) {
        peerVersion_ = uint8_t(*v);
        const std::string text = padding::ToBytes({{"v", "2"}});
        auto w = co_await writeControlFrame(cmdServerSettings, 0, bytesOf(text));
        if (!w) co_return Fail(w.error());
      }
      gotSettings_ = true;
      break;
    }
    case cmdAlert: {
      if (data.empty()) break;
      if (client_) log::Errorln("[Alert from server] {}", textOf(data));
      end = true;
      break;
    }
    case cmdPaddingUpdate: {
      if (data.empty() || !client_) break;
      const auto text = textOf(data);
      if (padding::UpdatePaddingScheme(text, *padding_)) {
        log::Debugln("[Update padding succeed] {}\n", md5Hex(text));
      } else {
        log::Warnln("[Update padding failed] {}\n", md5Hex(text));
      }
      break;
    }
    case cmdOpenAck: {
      stopWatcher();
      if (data.empty()) break;
      std::shared_ptr<StreamCore> core;
      {
        std::lock_guard lk(mu_);
        auto it = streams_.find(sid);
        if (it != streams_.end()) core = it->second;
      }
      if (core && core->closeOnce(Error::New(fmt::format("remote: {}", textOf(data))))) streamClosed(sid);
      break;
    }
    case cmdHeartbeat: {
      auto w = co_await writeControlFrame(cmdHeartbeatAck, sid, {});
      if (!w) co_return Fail(w.error());
      break;
    }
    case cmdServerSettings: {
      if (data.empty() || !client_) break;
      if (auto v = parseVersion(padding::StringMapFromBytes(textOf(data)))) peerVersion_ = uint8_t(*v);
      break;
    }
    default: break;  // padding, heartbeat answers and unknown commands (data never comes here)
  }
  co_return Result<void>{};
}

}  // namespace lunvo::transport::anytls::session

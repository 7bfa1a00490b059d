/*
 * Carries many streams over one connection: stream calls become frames that all pass through
 * writeConn, while recvLoop reads frames one at a time and handleFrame acts on them. Received data
 * crosses a pipe in the StreamCore, which the user's Stream and the session's map share. mu_
 * covers the map and the hooks; the one-slot channel writeMu_ covers the write buffer, the padding
 * state and writes to the connection. A client calls Start before OpenStream, because the first
 * open relies on the buffering that Start turns on. Closing a stream takes it out of the map;
 * closing the session ends every stream left there.
 */
#include "transport/anytls/session/session.h"

#include <openssl/evp.h>

#include <charconv>

#include <boost/asio/co_spawn.hpp>

#include "common/net/read_full.h"
#include "log/log.h"
#include "transport/anytls/session/frame.h"
#include "transport/anytls/session/timers.h"

namespace lunvo::transport::anytls::session {

namespace {

constexpr auto kControlWriteTimeout = std::chrono::seconds(5);
constexpr auto kOpenAckTimeout = std::chrono::seconds(3);
constexpr std::string_view kNoSettingsAlert = "client did not send its settings";

// Only a view: the text must stay alive until the write it is passed to has finished, which is why
// callers keep it in a local across co_await.
std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string_view textOf(std::span<const std::byte> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The whole value must be a number: "2" and "+2" give 2, while a missing entry, an empty value,
// "2x" or a number too large for 64 bits gives nothing.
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
    // For other commands the length is ignored and the bytes after the header are read as the next
    // header.
    default: return false;
  }
}

// Releases writeMu_ by taking the token back out of the channel. As a destructor it covers every
// co_return and exception after the lock was taken.
struct Unlock {
  Signal& s;
  ~Unlock() { s.try_receive([](error_code) {}); }
};

}  // namespace

// ---- StreamCore

StreamCore::StreamCore(uint32_t id, const asio::any_io_executor& ex) : id(id) {
  auto [r, w] = common::net::deadline::Pipe(ex);
  pipeR = std::move(r);
  pipeW = std::move(w);
}

// The first caller decides the error. It is stored before the pipe ends, so a reader woken by the
// closing pipe already finds it in closeError. The hook is moved out and run without the lock, so
// it may call back into the stream.
bool StreamCore::closeOnce(const Error& why) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu);
    if (closed) return false;
    closed = true;
    dieErr = why;
    hook = std::move(dieHook);
    dieHook = nullptr;
  }
  (void)pipeR->Close();
  if (hook) hook();
  return true;
}

// Gives an empty error while the stream is open, which Read and Write test to tell whether it has
// closed.
Error StreamCore::closeError() {
  std::lock_guard lk(mu);
  return dieErr;
}

// ---- Stream

Stream::Stream(SessionPtr sess, std::shared_ptr<StreamCore> core) : sess_(std::move(sess)), core_(std::move(core)) {}

// Dropping a stream without closing it still tells the peer and runs the close hook.
Stream::~Stream() { (void)Close(); }

Task<Result<size_t>> Stream::Read(std::span<std::byte> b) {
  auto n = co_await core_->pipeR->Read(b);
  // A closed stream reports its recorded reason in place of the pipe's error. An error on an open
  // stream, such as a passed read deadline, goes through unchanged.
  if (!n) {
    if (auto e = core_->closeError()) co_return Fail(e);
  }
  co_return n;
}

Task<Result<size_t>> Stream::Write(std::span<const std::byte> b) {
  co_await QuietCancellation();
  const int64_t dl = core_->writeDeadline.load();
  if (dl != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= dl) {
    co_return Fail(errors::DeadlineExceeded());
  }
  size_t sent = 0;
  // The body runs at least once, so an empty write still sends one empty data frame. A write of
  // 100,000 bytes goes out as 65,535 and then 34,465.
  do {
    // Checked again before each frame, so a close between two frames stops the write; the error
    // carries the bytes already sent.
    if (auto e = core_->closeError()) co_return Fail(errors::WithMoved(e, sent));
    // The length field has 16 bits: a longer write goes out as several data frames.
    const size_t n = std::min(b.size() - sent, kMaxFrameData);
    auto w = co_await sess_->writeDataFrame(core_->id, b.subspan(sent, n));
    if (!w) co_return Fail(errors::WithMoved(w.error(), sent));
    sent += n;
  } while (sent < b.size());
  co_return sent;
}

Result<void> Stream::Close() { return CloseWithError(errors::ClosedPipe()); }

Result<void> Stream::CloseWithError(const Error& err) {
  // Only the call that really closed the stream sends cmdClose. After a close from the peer or the
  // end of the session this returns here and nothing is sent.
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

Result<void> Stream::SetReadDeadline(Deadline t) { return core_->pipeR->SetReadDeadline(t); }

Result<void> Stream::SetWriteDeadline(Deadline t) {
  core_->writeDeadline = t == kNoDeadline ? 0 : t.time_since_epoch().count();
  return {};
}

asio::any_io_executor Stream::GetExecutor() const { return sess_->ex_; }

Task<Result<void>> Stream::HandshakeSuccess() {
  // Success and failure share this flag, so only the first report counts. It is set even when the
  // peer's version is too old to be told.
  if (core_->reported.exchange(true)) co_return Result<void>{};
  if (sess_->PeerVersion() < 2) co_return Result<void>{};
  co_return co_await sess_->writeControlFrame(cmdOpenAck, core_->id, {});
}

Task<Result<void>> Stream::HandshakeFailure(const Error& err) {
  if (core_->reported.exchange(true)) co_return Result<void>{};
  if (!err || sess_->PeerVersion() < 2) co_return Result<void>{};
  const std::string text = err.message();
  // The peer tells the outcomes apart by the data alone: an empty acknowledgement is success, and
  // text is the failure's reason.
  co_return co_await sess_->writeControlFrame(cmdOpenAck, core_->id, bytesOf(text));
}

// Set the hook before the stream can close: closeOnce runs what is stored at that moment and does
// not look again.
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
      writeMu_(ex_, 1) {}

// Streams and a running receive loop hold the session, so this runs after they are gone. It closes
// the connection of a session that was never started or served.
Session::~Session() { (void)Close(); }

SessionPtr Session::NewClient(NetConnPtr conn, padding::HolderPtr padding, std::string clientName) {
  auto s = std::make_shared<Session>(PrivateTag{}, std::move(conn), std::move(padding), true, std::move(clientName),
                                     nullptr);
  // Only clients pad; a server's writes leave as one record each.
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
  // The first open leaves together with the settings, before the server's version can be known, so
  // only later ones are watched.
  if (id >= 2 && peerVersion_ >= 2) {
    std::function<void()> old;
    {
      std::lock_guard lk(mu_);
      // A session has one watcher at a time: a new open replaces the previous one, which is
      // stopped after the lock is released. The weak pointer keeps a pending watcher from holding
      // the session alive.
      old = std::move(synDone_);
      std::weak_ptr<Session> weak = weak_from_this();
      synDone_ = NewDeadlineWatcher(ex_, kOpenAckTimeout, [weak] {
        if (auto s = weak.lock()) (void)s->Close();
      });
    }
    if (old) old();
  }
  {
    // Entered before the open goes out, so nothing the server sends for it is dropped.
    std::lock_guard lk(mu_);
    // Close sets closed_ before it empties the map under the same lock. So either this check sees
    // the close, or Close finds the new entry and ends it; no stream is left behind.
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
    auto [ec] = co_await writeMu_.async_send(error_code{}, use_result);
    if (ec) co_return Fail(errors::Canceled());
    Unlock unlock{writeMu_};
    // The held bytes stay in buffer_; the next writeConn call puts them in front of its own. Later
    // opens find this already false and go straight to the connection.
    buffering_ = false;
  }
  if (closed_) co_return Fail(errors::ClosedPipe());
  co_return std::make_unique<Stream>(shared_from_this(), std::move(core));
}

Result<void> Session::Close() {
  // The exchange lets one caller do the work. With the flag set first, streamClosed returns early,
  // so the hooks run below send no frames for a session that is ending.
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
  // Hooks run outside mu_, since they may call session methods that take it. This one runs before
  // the stream hooks.
  if (hook) hook();
  if (watcher) watcher();
  {
    std::lock_guard lk(mu_);
    // The map is emptied first, so the streams can be closed without the lock. Closing their pipes
    // also frees a receive loop that is waiting for a reader.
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

// The stop function is moved out under the lock, so of two callers only one runs it.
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
// The parameter s does the work here: it keeps the session alive until the frame is written, even
// if the closing stream held the last other reference.
Task<void> sendClose(std::shared_ptr<Session> s, Task<Result<void>> send) {
  (void)s;
  (void)co_await std::move(send);
}
}  // namespace

void Session::streamClosed(uint32_t id) {
  if (closed_) return;
  {
    std::lock_guard lk(mu_);
    // Forgotten before the close goes out: data the peer still sends for this id finds no stream
    // and is dropped.
    streams_.erase(id);
  }
  asio::co_spawn(ex_, sendClose(shared_from_this(), writeControlFrame(cmdClose, id, {})), logOnError);
}

Task<Result<void>> Session::writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const std::byte> data) {
  std::vector<std::byte> frame;
  frame.reserve(kHeaderSize + data.size());
  AppendFrame(frame, cmd, sid, data);
  auto w = co_await writeConn(std::move(frame), true);
  // A control frame that cannot be written ends the whole session, while a failed data frame is
  // only reported to its writer.
  if (!w) (void)Close();
  co_return w;
}

Task<Result<void>> Session::writeDataFrame(uint32_t sid, std::span<const std::byte> data) {
  std::vector<std::byte> frame;
  frame.reserve(kHeaderSize + data.size());
  AppendFrame(frame, cmdData, sid, data);
  co_return co_await writeConn(std::move(frame), false);
}

Task<Result<void>> Session::writeConn(std::vector<std::byte> b, bool control) {
  co_await QuietCancellation();
  auto [ec] = co_await writeMu_.async_send(error_code{}, use_result);
  if (ec) co_return Fail(errors::Canceled());
  Unlock unlock{writeMu_};
  // While buffering, success means only that the bytes were queued.
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return Result<void>{};
  }
  if (closed_) co_return Fail(errors::ClosedPipe());
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    b.swap(buffer_);
    buffer_.clear();
  }
  if (control) (void)conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kControlWriteTimeout);
  std::vector<std::vector<std::byte>> records;
  padding::FactoryPtr f;
  if (sendPadding_) {
    // Counts calls that reach the connection, not records. With a Stop of 8, packets 1 to 7 follow
    // the scheme, and packet 8 turns padding off for good.
    const uint32_t pkt = ++pktCounter_;
    f = padding_->Load();
    if (!f || pkt >= f->Stop) {
      sendPadding_ = false;
      f = nullptr;
    } else {
      std::span<const std::byte> rest(b);
      // Suppose 700 bytes meet the sizes 100, 400, check mark, 500, check mark, 300. Records of
      // 100 and 400 go first, and 200 bytes remain, so the first mark is passed over. The last 200
      // are filled up to 500, and the second mark ends the loop before 300.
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
          // Padding is a frame of its own and needs room for a header and at least one byte;
          // otherwise the record stays shorter than drawn.
          if (size > r + kHeaderSize) AppendPadding(rec, size - r - kHeaderSize);
          rest = {};
        } else {
          AppendPadding(records.emplace_back(), size);
        }
      }
      // Data beyond the drawn sizes goes out whole as a last record.
      if (!rest.empty()) records.emplace_back(rest.begin(), rest.end());
    }
  }
  if (!f) records.push_back(std::move(b));
  Result<void> out;
  for (const auto& rec : records) {
    auto w = co_await conn_->Write(rec);
    if (!w) {
      out = Fail(w.error());
      break;
    }
    // A partly written record would leave the peer out of step with the frame boundaries, so it
    // counts as a failure.
    if (*w != rec.size()) {
      out = Fail("short write");
      break;
    }
  }
  // The deadline belongs to the connection and would hit later data writes too. After a failure it
  // may stay, because writeControlFrame then closes the session.
  if (control && out) (void)conn_->SetWriteDeadline(kNoDeadline);
  co_return out;
}

Task<void> Session::recvLoop() {
  // Holds the session while the loop runs, even if every outside pointer is dropped.
  auto self = shared_from_this();
  std::array<std::byte, kHeaderSize> hdr{};
  while (!closed_) {
    auto h = co_await common::net::ReadFull(*conn_, hdr);
    if (!h) break;
    const Header fh = ParseHeader(hdr);
    std::vector<std::byte> data;
    if (carriesData(fh.Cmd) && fh.Length > 0) {
      data.resize(fh.Length);
      auto r = co_await common::net::ReadFull(*conn_, data);
      if (!r) break;
    }
    bool end = false;
    auto r = co_await handleFrame(fh.Cmd, fh.StreamID, std::move(data), end);
    if (!r || end) break;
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
        // An open for an id already in use is ignored. closed_ is checked under mu_ for the same
        // reason as in OpenStream.
        if (closed_ || streams_.contains(sid)) break;
        core = std::make_shared<StreamCore>(sid, ex_);
        streams_[sid] = core;
      }
      auto stream = std::make_unique<Stream>(shared_from_this(), std::move(core));
      if (onNewStream_) {
        // The handler is called on the receive loop, so no further frame is read until it returns.
        onNewStream_(std::move(stream));
      } else {
        (void)stream->Close();  // a client does not take streams: the close goes back
      }
      break;
    }
    case cmdData: {
      if (data.empty()) break;
      // Data for an unknown id is dropped, such as frames still under way when the stream was
      // closed on this side.
      if (auto core = find(sid)) {
        // Waits until the reader took all of it or the stream closed.
        (void)co_await core->pipeW->Write(data);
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
          // Erased here and not through streamClosed, so a peer's close is not answered with
          // another.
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
      // A client that names no checksum is treated like one with a different scheme.
      if (f && (md5 == m.end() || md5->second != f->Md5)) {
        auto w = co_await writeControlFrame(cmdPaddingUpdate, 0, bytesOf(f->RawScheme));
        if (!w) co_return Fail(w.error());
      }
      // Without a version of at least 2, peerVersion_ stays 0 and the handshake reports send
      // nothing.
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
      // The scheme goes into the shared holder, which writeConn loads anew for each padded packet,
      // so a change applies from the next one.
      if (padding::UpdatePaddingScheme(text, *padding_)) {
        log::Debugln("[Update padding succeed] {}\n", md5Hex(text));
      } else {
        log::Warnln("[Update padding failed] {}\n", md5Hex(text));
      }
      break;
    }
    case cmdOpenAck: {
      // An acknowledgement for any stream stops the watcher, and so does one that reports a
      // failure: either shows that the server is answering.
      stopWatcher();
      if (data.empty()) break;
      std::shared_ptr<StreamCore> core;
      {
        std::lock_guard lk(mu_);
        auto it = streams_.find(sid);
        if (it != streams_.end()) core = it->second;
      }
      // The text "refused" closes the stream with "remote: refused". If the user closed it first,
      // closeOnce gives false and no second cmdClose is sent.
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
      // An unreadable version leaves the old value, so later opens stay unwatched if none was
      // known.
      if (auto v = parseVersion(padding::StringMapFromBytes(textOf(data)))) peerVersion_ = uint8_t(*v);
      break;
    }
    default: break;  // padding, heartbeat answers and unknown commands
  }
  co_return Result<void>{};
}

}  // namespace lunvo::transport::anytls::session

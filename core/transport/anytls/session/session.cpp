#include "transport/anytls/session/session.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>

#include <boost/asio/co_spawn.hpp>

#include "common/base/stream_conn.h"
#include "log/log.h"
#include "transport/anytls/session/frame.h"
#include "transport/anytls/session/timers.h"

namespace lunvo::transport::anytls::session {

using common::mux::Frame;

namespace {

constexpr auto kControlWriteTimeout = std::chrono::seconds(5);
constexpr std::string_view kNoSettingsAlert = "client did not send its settings";
// The session's read buffer: small while the session idles, large while data flows (the TLS
// layer gives every record it holds in one read, as far as the buffer takes them).
constexpr size_t kSmallReadBuffer = 4096;
constexpr size_t kLargeReadBuffer = 256 * 1024;
// Data frames of one write that go to the connection in one write once padding is over.
constexpr size_t kWriteBatchFrames = 4;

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

Frame frameOf(uint8_t cmd, uint32_t sid, std::span<const std::byte> data = {}) {
  Frame f;
  f.reserve(kHeaderSize + data.size());
  AppendFrame(f, cmd, sid, data);
  return f;
}

}  // namespace

namespace detail {

// What the session, its streams and its protocol share.
struct Shared {
  padding::HolderPtr padding;
  bool client = false;
  Timers timers;
  std::atomic<bool> closed{false};
  std::atomic<uint8_t> peerVersion{0};
  std::mutex mu;
  std::function<void()> dieHook;                         // guarded by mu
  std::function<void()> synDone;                         // guarded by mu: stops the open watcher
  std::map<uint32_t, std::function<void()>> closeHooks;  // guarded by mu

  // Once: the session is closed for its users (the die hook runs, the watcher stops).
  bool closeOnce() {
    if (closed.exchange(true)) return false;
    std::function<void()> hook, watcher;
    std::map<uint32_t, std::function<void()>> hooks;
    {
      std::lock_guard lk(mu);
      hook = std::move(dieHook);
      dieHook = nullptr;
      watcher = std::move(synDone);
      synDone = nullptr;
      hooks.swap(closeHooks);
    }
    if (hook) hook();
    if (watcher) watcher();
    // The streams' hooks see a closed session: they have nothing left to do.
    return true;
  }
  void stopWatcher() {
    std::function<void()> w;
    {
      std::lock_guard lk(mu);
      w = std::move(synDone);
      synDone = nullptr;
    }
    if (w) w();
  }
  void runCloseHook(uint32_t id) {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      auto it = closeHooks.find(id);
      if (it == closeHooks.end()) return;
      hook = std::move(it->second);
      closeHooks.erase(it);
    }
    if (hook) hook();
  }
};

}  // namespace detail

namespace {

// The session's connection as the toolkit holds it: closing it (the toolkit does, whatever
// ended the session) closes the session for its users.
class Carrier final : public WrappedConn<> {
public:
  Carrier(NetConnPtr inner, std::shared_ptr<detail::Shared> sh) : WrappedConn(std::move(inner)), sh_(std::move(sh)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Result<void> Close() override {
    auto r = inner_->Close();
    sh_->closeOnce();
    return r;
  }

private:
  std::shared_ptr<detail::Shared> sh_;
};

// Frame dispatch and encoding, the settings exchange, the held-back first bytes and padding.
class Protocol final : public common::mux::Protocol {
public:
  explicit Protocol(std::shared_ptr<detail::Shared> sh) : sh_(std::move(sh)), sendPadding_(sh_->client) {}

  // The client's settings wait for the first open and leave with the stream's first data.
  void HoldSettings(Frame settings) {
    buffering_ = true;
    buffer_ = std::move(settings);
  }

  Result<void> Feed(std::span<const std::byte> bytes, common::mux::Session& s) override {
    while (!bytes.empty()) {
      if (s.IsClosed()) return {};
      if (dataLeft_ > 0) {
        const size_t k = std::min<size_t>(dataLeft_, bytes.size());
        // Read in place: the session reads on once the reader took it.
        if (dataSt_) dataSt_->ReceiveView(bytes.first(k));
        bytes = bytes.subspan(k);
        dataLeft_ -= k;
        if (dataLeft_ == 0) dataSt_ = nullptr;
        continue;
      }
      if (!inFrame_) {
        const size_t k = std::min(kHeaderSize - hdrHave_, bytes.size());
        std::memcpy(hdr_.data() + hdrHave_, bytes.data(), k);
        hdrHave_ += k;
        bytes = bytes.subspan(k);
        if (hdrHave_ < kHeaderSize) break;
        hdrHave_ = 0;
        fh_ = ParseHeader(hdr_);
        if (fh_.Cmd == cmdData) {
          dataLeft_ = fh_.Length;
          if (dataLeft_ > 0) {
            dataSt_ = s.Find(fh_.StreamID);
            // Data after the peer's close of the stream is dropped.
            if (dataSt_ && dataSt_->PeerEnded()) dataSt_ = nullptr;
          }
          continue;
        }
        inFrame_ = true;
        ctrlLeft_ = carriesData(fh_.Cmd) ? fh_.Length : 0;
        ctrl_.clear();
      }
      const size_t k = std::min(ctrlLeft_, bytes.size());
      if (fh_.Cmd != cmdPadding) ctrl_.insert(ctrl_.end(), bytes.begin(), bytes.begin() + ptrdiff_t(k));
      bytes = bytes.subspan(k);
      ctrlLeft_ -= k;
      if (ctrlLeft_ > 0) break;
      inFrame_ = false;
      if (auto r = handle(s, fh_.Cmd, fh_.StreamID, ctrl_); !r) return r;
    }
    // A frame whose header and data came whole in the last bytes also acts.
    if (inFrame_ && ctrlLeft_ == 0 && !s.IsClosed()) {
      inFrame_ = false;
      return handle(s, fh_.Cmd, fh_.StreamID, ctrl_);
    }
    return {};
  }

  Frame OpenFrame(uint32_t id) const override { return frameOf(cmdOpen, id); }
  Frame DataFrame(uint32_t id, std::span<const std::byte> payload) const override {
    return frameOf(cmdData, id, payload);
  }
  void AppendDataFrame(Frame& out, uint32_t id, std::span<const std::byte> payload) const override {
    AppendFrame(out, cmdData, id, payload);
  }
  size_t DataFramesPerWrite() const override { return kWriteBatchFrames; }
  void StreamClosed(common::mux::Session& s, uint32_t id, bool) const override { s.SendLater(frameOf(cmdClose, id)); }
  // Sent as the session ends for a protocol error: the alert that says why.
  std::optional<Frame> GoAwayFrame(bool protocolError) const override {
    if (protocolError && alert_) return alert_;
    return std::nullopt;
  }

  // Every write reaches the connection here, one at a time (the writer's turn is held).
  Task<Result<size_t>> WriteCarrier(NetConn& c, std::span<const std::byte> b) override {
    if (buffering_) {
      buffer_.insert(buffer_.end(), b.begin(), b.end());
      // The first open joins the settings; the next write takes them along.
      if (!b.empty() && uint8_t(b[0]) == cmdOpen) buffering_ = false;
      co_return b.size();
    }
    const bool control = !b.empty() && uint8_t(b[0]) != cmdData;
    if (control) (void)c.SetWriteDeadline(std::chrono::steady_clock::now() + kControlWriteTimeout);
    Result<void> w;
    if (!sendPadding_) {
      w = co_await writeOne(c, b);
    } else {
      // The padding scheme counts writes as the peer sees them: each frame of a batch is one.
      std::span<const std::byte> rest = b;
      while (w && !rest.empty()) {
        if (!sendPadding_) {
          w = co_await writeOne(c, rest);
          break;
        }
        size_t len = rest.size();
        if (rest.size() >= kHeaderSize) {
          len = std::min(rest.size(), kHeaderSize + ParseHeader(rest.first<kHeaderSize>()).Length);
        }
        w = co_await writePadded(c, rest.first(len));
        rest = rest.subspan(len);
      }
    }
    if (!w) co_return Fail(w.error());
    if (control) (void)c.SetWriteDeadline(kNoDeadline);
    co_return b.size();
  }

private:
  Task<Result<void>> writeAll(NetConn& c, std::span<const std::byte> b) {
    auto w = co_await c.Write(b);
    if (!w) co_return Fail(w.error());
    if (*w != b.size()) co_return Fail("short write");
    co_return Result<void>{};
  }

  // One write, after the held-back bytes when there are any.
  Task<Result<void>> writeOne(NetConn& c, std::span<const std::byte> b) {
    if (buffer_.empty()) co_return co_await writeAll(c, b);
    Frame all = std::move(buffer_);
    buffer_ = Frame();
    all.insert(all.end(), b.begin(), b.end());
    co_return co_await writeAll(c, all);
  }

  // One write of the padding phase: it takes the next packet number and is cut into records of
  // the sizes the scheme draws for it.
  Task<Result<void>> writePadded(NetConn& c, std::span<const std::byte> frameBytes) {
    Frame b;
    if (!buffer_.empty()) {
      b = std::move(buffer_);
      buffer_ = Frame();
    }
    b.insert(b.end(), frameBytes.begin(), frameBytes.end());
    const uint32_t pkt = ++pktCounter_;
    padding::FactoryPtr f = sh_->padding->Load();
    if (!f || pkt >= f->Stop) {
      sendPadding_ = false;
      co_return co_await writeAll(c, b);
    }
    std::vector<std::vector<std::byte>> records;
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
    for (const auto& rec : records) {
      if (auto w = co_await writeAll(c, rec); !w) co_return w;
    }
    co_return Result<void>{};
  }

  Result<void> handle(common::mux::Session& s, uint8_t cmd, uint32_t sid, std::span<const std::byte> data) {
    switch (cmd) {
      case cmdOpen: {
        if (sh_->client) {
          s.SendLater(frameOf(cmdClose, sid));  // a client does not take streams: the close goes back
          break;
        }
        if (!gotSettings_) {
          alert_ = frameOf(cmdAlert, 0, bytesOf(kNoSettingsAlert));
          return Fail(std::string(kNoSettingsAlert));
        }
        (void)s.AddIncoming(sid);  // a second open of a live id is ignored
        break;
      }
      case cmdClose: {
        if (auto st = s.Find(sid); st && !st->PeerEnded()) {
          // The reset first: a read in between must not see a plain end of stream.
          st->Reset(ErrStreamClosed());
          st->PeerEnd();
          sh_->runCloseHook(sid);
        }
        break;
      }
      case cmdSettings: {
        if (data.empty() || sh_->client) break;
        const auto m = padding::StringMapFromBytes(textOf(data));
        auto f = sh_->padding->Load();
        auto md5 = m.find("padding-md5");
        Frame answer;  // both answers in one write, in order
        if (f && (md5 == m.end() || md5->second != f->Md5)) AppendFrame(answer, cmdPaddingUpdate, 0, bytesOf(f->RawScheme));
        if (auto v = parseVersion(m); v && *v >= 2) {
          sh_->peerVersion = uint8_t(*v);
          AppendFrame(answer, cmdServerSettings, 0, bytesOf(padding::ToBytes({{"v", "2"}})));
        }
        if (!answer.empty()) s.SendLater(std::move(answer));
        gotSettings_ = true;
        break;
      }
      case cmdAlert: {
        if (data.empty()) break;
        if (sh_->client) log::Errorln("[Alert from server] {}", textOf(data));
        s.Close(ErrStreamClosed(), false);
        break;
      }
      case cmdPaddingUpdate: {
        if (data.empty() || !sh_->client) break;
        const auto text = textOf(data);
        if (padding::UpdatePaddingScheme(text, *sh_->padding)) {
          log::Debugln("[Update padding succeed] {}\n", md5Hex(text));
        } else {
          log::Warnln("[Update padding failed] {}\n", md5Hex(text));
        }
        break;
      }
      case cmdOpenAck: {
        sh_->stopWatcher();
        if (data.empty()) break;
        if (auto st = s.Find(sid); st && !st->PeerEnded()) {
          st->Reset(Error::New(fmt::format("remote: {}", textOf(data))));
          st->PeerEnd();
          sh_->runCloseHook(sid);
          s.SendLater(frameOf(cmdClose, sid));
        }
        break;
      }
      case cmdHeartbeat: s.SendLater(frameOf(cmdHeartbeatAck, sid)); break;
      case cmdServerSettings: {
        if (data.empty() || !sh_->client) break;
        if (auto v = parseVersion(padding::StringMapFromBytes(textOf(data)))) sh_->peerVersion = uint8_t(*v);
        break;
      }
      default: break;  // padding, heartbeat answers and unknown commands (data never comes here)
    }
    return {};
  }

  const std::shared_ptr<detail::Shared> sh_;
  // Reader task only:
  std::array<std::byte, kHeaderSize> hdr_{};
  size_t hdrHave_ = 0;
  Header fh_;
  bool inFrame_ = false;  // a control frame's data is being gathered
  size_t ctrlLeft_ = 0;
  std::vector<std::byte> ctrl_;
  size_t dataLeft_ = 0;
  std::shared_ptr<common::mux::StreamState> dataSt_;
  bool gotSettings_ = false;
  std::optional<Frame> alert_;
  // The writer's turn guards these:
  bool buffering_ = false;
  bool sendPadding_;
  Frame buffer_;
  uint32_t pktCounter_ = 0;
};

common::mux::SessionConfig muxConfig() {
  common::mux::SessionConfig c;
  c.FirstId = 1;
  c.IdStep = 1;
  c.AcceptBacklog = std::numeric_limits<size_t>::max();
  // The protocol has no window: streams read their data in place from the session's buffer,
  // and a reader that does not read holds up its session.
  c.LendReads = true;
  c.ReadBuffer = kLargeReadBuffer;
  c.IdleReadBuffer = kSmallReadBuffer;
  c.Stream.MaxFrameData = kMaxFrameData;
  return c;
}

}  // namespace

// ---- Stream

Stream::Stream(SessionPtr sess, NetConnPtr inner, uint32_t id) : sess_(std::move(sess)), inner_(std::move(inner)), id_(id) {}

// Dropping a stream without closing it still tells the peer and runs the close hook.
Stream::~Stream() { (void)Close(); }

Error Stream::ended(const Error& e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return closeErr_ ? closeErr_ : errors::ClosedPipe();
  }
  if (e.Timeout()) return Error::Wrap("read pipe: " + errors::DeadlineExceeded().message(), errors::DeadlineExceeded());
  if (sess_->live_.load()->IsClosed()) return ErrStreamClosed();
  return e;
}

Task<Result<size_t>> Stream::Read(std::span<std::byte> b) {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(closeErr_ ? closeErr_ : errors::ClosedPipe());
  }
  auto r = co_await inner_->Read(b);
  if (!r) co_return Fail(ended(r.error()));
  co_return r;
}

Task<Result<size_t>> Stream::Write(std::span<const std::byte> b) {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(errors::WithMoved(closeErr_ ? closeErr_ : errors::ClosedPipe(), 0));
  }
  auto w = co_await inner_->Write(b);
  if (!w) {
    const Error e = w.error();
    if (e.Timeout()) co_return Fail(e);
    co_return Fail(errors::WithMoved(ended(e), 0));
  }
  co_return w;
}

Result<void> Stream::Close() { return CloseWithError(errors::ClosedPipe()); }

Result<void> Stream::CloseWithError(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    closeErr_ = err;
  }
  (void)inner_->Close();
  sess_->sh_->runCloseHook(id_);
  return {};
}

Addr Stream::LocalAddr() const { return inner_->LocalAddr(); }
Addr Stream::RemoteAddr() const { return inner_->RemoteAddr(); }

Result<void> Stream::SetDeadline(Deadline t) {
  (void)SetWriteDeadline(t);
  return SetReadDeadline(t);
}

Result<void> Stream::SetReadDeadline(Deadline t) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(errors::ClosedPipe());
  }
  return inner_->SetReadDeadline(t);
}

Result<void> Stream::SetWriteDeadline(Deadline t) {
  (void)inner_->SetWriteDeadline(t);
  return {};
}

asio::any_io_executor Stream::GetExecutor() const { return sess_->ex_; }

Task<Result<void>> Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) co_return Result<void>{};
  if (sess_->PeerVersion() < 2) co_return Result<void>{};
  co_return co_await sess_->live_.load()->Send(frameOf(cmdOpenAck, id_));
}

Task<Result<void>> Stream::HandshakeFailure(const Error& err) {
  if (reported_.exchange(true)) co_return Result<void>{};
  if (!err || sess_->PeerVersion() < 2) co_return Result<void>{};
  const std::string text = err.message();
  co_return co_await sess_->live_.load()->Send(frameOf(cmdOpenAck, id_, bytesOf(text)));
}

void Stream::SetCloseHook(std::function<void()> hook) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  std::lock_guard lk(sess_->sh_->mu);
  sess_->sh_->closeHooks[id_] = std::move(hook);
}

// ---- Session

Session::Session(PrivateTag, NetConnPtr conn, padding::HolderPtr padding, bool client, std::string clientName,
                 StreamHandler onNewStream)
    : conn_(std::move(conn)),
      raw_(conn_.get()),
      ex_(conn_->GetExecutor() ? conn_->GetExecutor() : DefaultRuntime().executor()),
      onNewStream_(std::move(onNewStream)),
      sh_(std::make_shared<detail::Shared>()),
      clientName_(std::move(clientName)) {
  sh_->padding = std::move(padding);
  sh_->client = client;
}

// Streams and a running receive loop hold the session, so this runs after they are gone. It closes
// the connection of a session that was never started or served.
Session::~Session() { (void)Close(); }

SessionPtr Session::NewClient(NetConnPtr conn, padding::HolderPtr padding, std::string clientName, Timers timers) {
  auto s = std::make_shared<Session>(PrivateTag{}, std::move(conn), std::move(padding), true, std::move(clientName),
                                     nullptr);
  s->sh_->timers = std::move(timers);
  return s;
}

SessionPtr Session::NewServer(NetConnPtr conn, padding::HolderPtr padding, StreamHandler onNewStream) {
  return std::make_shared<Session>(PrivateTag{}, std::move(conn), std::move(padding), false, std::string(),
                                   std::move(onNewStream));
}

void Session::startMux() {
  auto protocol = std::make_unique<Protocol>(sh_);
  if (sh_->client) {
    auto f = sh_->padding->Load();
    const padding::StringMap settings{{"v", "2"}, {"client", clientName_}, {"padding-md5", f ? f->Md5 : ""}};
    protocol->HoldSettings(frameOf(cmdSettings, 0, bytesOf(padding::ToBytes(settings))));
  }
  std::lock_guard lk(startMu_);
  if (mux_ || !conn_) return;
  mux_ = common::mux::Session::Start(std::make_unique<Carrier>(std::move(conn_), sh_), std::move(protocol),
                                     muxConfig());
  live_ = mux_.get();
  // Closed before it started: the toolkit's session goes too.
  if (sh_->closed) mux_->Close(ErrStreamClosed(), false);
}

void Session::Start() { startMux(); }

Task<void> Session::Serve() {
  auto self = shared_from_this();
  startMux();
  for (;;) {
    auto* mux = live_.load();
    if (!mux) break;
    auto st = co_await mux->Accept();
    if (!st) break;
    const uint32_t id = static_cast<common::mux::Stream&>(**st).Id();
    auto stream = std::make_unique<Stream>(self, std::move(*st), id);
    if (onNewStream_) {
      onNewStream_(std::move(stream));
    } else {
      (void)stream->Close();
    }
  }
  (void)Close();
}

Task<Result<StreamPtr>> Session::OpenStream() {
  auto* mux = live_.load();
  if (IsClosed() || !mux) co_return Fail(errors::ClosedPipe());
  const uint32_t n = ++opens_;
  if (n >= 2 && sh_->peerVersion >= 2) {
    std::function<void()> old;
    {
      std::lock_guard lk(sh_->mu);
      old = std::move(sh_->synDone);
      std::weak_ptr<Session> weak = weak_from_this();
      sh_->synDone = sh_->timers.watcher(ex_, sh_->timers.openAck, [weak] {
        if (auto s = weak.lock()) (void)s->Close();
      });
    }
    if (old) old();
  }
  auto st = co_await mux->Open();
  if (!st) {
    if (IsClosed()) co_return Fail(errors::ClosedPipe());
    co_return Fail(st.error());
  }
  if (IsClosed()) co_return Fail(errors::ClosedPipe());
  const uint32_t id = static_cast<common::mux::Stream&>(**st).Id();
  co_return std::make_unique<Stream>(shared_from_this(), std::move(*st), id);
}

bool Session::IsClosed() const {
  auto* mux = live_.load();
  return sh_->closed.load() || (mux && mux->IsClosed());
}

uint8_t Session::PeerVersion() const { return sh_->peerVersion.load(); }

Result<void> Session::Close() {
  if (!sh_->closeOnce()) return Fail(errors::ClosedPipe());
  std::lock_guard lk(startMu_);
  if (mux_) {
    mux_->Close(ErrStreamClosed(), false);
    return {};
  }
  return conn_ ? conn_->Close() : Result<void>{};
}

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(sh_->mu);
  sh_->dieHook = std::move(hook);
}

size_t Session::NumStreams() const {
  auto* mux = live_.load();
  return mux ? mux->NumStreams() : 0;
}

}  // namespace lunvo::transport::anytls::session

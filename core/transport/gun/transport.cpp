#include "transport/gun/transport.h"

#include <boost/asio/steady_timer.hpp>

#include "common/base/stream_conn.h"
#include "common/net/deadline/pipe_deadline.h"

namespace lunvo::transport::gun {

namespace h2 = component::h2;

std::string ServicePath(std::string_view name) {
  if (name.empty()) name = "GunService";
  if (name.starts_with('/')) return std::string(name);
  return "/" + std::string(name) + "/Tun";
}

int ChooseTransport(const std::vector<int64_t>& counts, int max_connections, int min_streams, int max_streams) {
  if (counts.empty()) return -1;
  size_t pick = 0;
  for (size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] < counts[pick]) pick = i;
  }
  if (counts[pick] == 0) return int(pick);
  if (max_connections > 0) {
    if (int(counts.size()) >= max_connections || counts[pick] < min_streams) return int(pick);
    return -1;
  }
  if (max_streams > 0 && counts[pick] < max_streams) return int(pick);
  return -1;
}

namespace {

// Where the start leaves the opened stream for writes made before it exists.
struct Opened {
  explicit Opened(const asio::any_io_executor& ex) : ready(ex) {}
  common::net::deadline::Event ready;
  std::mutex mu;
  h2::StreamPtr stream;   // guarded by mu
  Error err;              // guarded by mu
  bool closed = false;    // guarded by mu
  bool answered = false;  // guarded by mu: the response head has come
};

// The request body: writes wait until the stream is open; Close ends the body.
class BodyWriter final : public StreamConnBase {
public:
  BodyWriter(std::shared_ptr<Opened> o, asio::any_io_executor ex) : StreamConnBase(std::move(ex)), o_(std::move(o)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return std::unexpected(errors::EOF_()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await o_->ready.Wait();
    h2::StreamPtr s;
    {
      std::lock_guard lk(o_->mu);
      if (o_->closed || !o_->stream) co_return std::unexpected(errors::ClosedPipe());
      s = o_->stream;
    }
    auto w = co_await s->Write(b);
    if (!w) co_return std::unexpected(errors::ClosedPipe());  // the request was abandoned
    co_return w;
  }
  // Ends the request body. A call the server has not answered yet is abandoned instead: no
  // one will read its answer, and a write that flow control holds back on it ends too.
  Result<void> Close() override {
    h2::StreamPtr s;
    bool answered = false;
    {
      std::lock_guard lk(o_->mu);
      o_->closed = true;
      s = o_->stream;
      answered = o_->answered;
    }
    o_->ready.Set();
    if (s && answered) s->CloseWrite();
    else if (s) s->Reset();
    return {};
  }

private:
  std::shared_ptr<Opened> o_;
};

// The response body: reads the stream; Close abandons it.
class StreamBody final : public StreamConnBase {
public:
  StreamBody(h2::StreamPtr s, asio::any_io_executor ex) : StreamConnBase(std::move(ex)), s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return s_->Write(b); }
  Result<void> Close() override {
    s_->Reset();
    return {};
  }

private:
  h2::StreamPtr s_;
};

Task<Result<NetConnPtr>> startStream(std::weak_ptr<Transport> weak, std::shared_ptr<Opened> opened, h2::Headers headers,
                                     asio::any_io_executor ex, common::httputils::NetAddr* addr) {
  auto fail = [&opened](Error e) {
    {
      std::lock_guard lk(opened->mu);
      opened->err = e;
    }
    opened->ready.Set();
    return std::unexpected(e);
  };
  auto t = weak.lock();
  if (!t) co_return fail(errors::NetClosed());
  auto s = co_await t->Connection();
  t.reset();
  if (!s) co_return fail(s.error());
  addr->SetLocal((*s)->LocalAddr());
  addr->SetRemote((*s)->RemoteAddr());
  auto stream = (*s)->Open(headers, true);
  if (!stream) co_return fail(stream.error());
  bool closed;
  {
    std::lock_guard lk(opened->mu);
    opened->stream = *stream;
    closed = opened->closed;
  }
  opened->ready.Set();
  if (closed) (*stream)->Reset();  // closed before the call was open: abandoned
  auto head = co_await (*stream)->Head();  // status and headers are not examined
  if (!head) co_return std::unexpected(head.error());
  {
    std::lock_guard lk(opened->mu);
    opened->answered = true;
  }
  co_return NetConnPtr(std::make_unique<StreamBody>(*stream, ex));
}

}  // namespace

std::shared_ptr<Transport> Transport::New(DialFn dial, std::optional<tls::TLSConfig> tls, Config cfg,
                                          asio::any_io_executor ex) {
  auto t = std::shared_ptr<Transport>(new Transport());
  t->dial_ = std::move(dial);
  t->tls_ = std::move(tls);
  t->cfg_ = std::move(cfg);
  t->ex_ = ex;
  auto [c, cancel] = Context::WithCancel(Context::Background());
  t->ctx_ = c;
  t->cancel_ = std::move(cancel);
  t->dial_mu_ = std::make_unique<AsyncMutex>(ex);
  if (t->cfg_.PingInterval > 0) asio::co_spawn(ex, pinger(t), logOnError);
  return t;
}

Transport::~Transport() { (void)Close(); }

Task<void> Transport::pinger(std::weak_ptr<Transport> weak) {
  for (;;) {
    std::chrono::seconds every{1};
    Context ctx;
    {
      auto t = weak.lock();
      if (!t) co_return;
      every = std::chrono::seconds(t->cfg_.PingInterval);
      ctx = t->ctx_;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, every);
    co_await timer.async_wait(use_result);
    std::shared_ptr<h2::Session> s;
    std::chrono::milliseconds answer{};
    {
      auto t = weak.lock();
      if (!t || ctx.IsDone()) co_return;
      answer = std::chrono::milliseconds(t->ping_timeout_ms_.load());
      std::lock_guard lk(t->mu_);
      s = t->session_;
    }
    // Only a connection that stayed quiet for a whole interval is asked.
    if (!s || !s->Alive() || std::chrono::steady_clock::now() - s->LastReceived() < every) continue;
    const auto sent = std::chrono::steady_clock::now();
    s->Ping();
    timer.expires_after(answer);
    co_await timer.async_wait(use_result);
    if (ctx.IsDone()) co_return;
    // Not a byte came back: the peer or the path is gone without closing the connection.
    // Ending it fails its streams instead of leaving them waiting, and the next stream dials
    // a new connection.
    if (s->Alive() && s->LastReceived() < sent) s->Close();
  }
}

namespace {
// Whether a new call can start on s now. A connection the server drains (GOAWAY) stays alive
// for the calls it still serves but refuses new ones, and one that carries as many calls as
// the server takes at once would hold a new call back until another ends (for ever, with
// tunnel calls that last as long as their proxied connection): either way the new call goes
// over a new connection.
bool takesStreams(const h2::Session& s) { return s.Accepting() && s.OpenStreams() < s.PeerMaxConcurrentStreams(); }

// Closes and forgets the replaced connections whose calls have all ended.
void closeFinished(std::vector<std::shared_ptr<h2::Session>>& retired) {
  std::erase_if(retired, [](const std::shared_ptr<h2::Session>& old) {
    if (old->Alive() && old->OpenStreams() != 0) return false;
    old->Close();
    return true;
  });
}
}  // namespace

Task<Result<std::shared_ptr<h2::Session>>> Transport::Connection() {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return std::unexpected(errors::NetClosed());
    closeFinished(retired_);
    if (session_ && takesStreams(*session_)) co_return session_;
  }
  co_await QuietCancellation();
  auto unlock = co_await dial_mu_->Scoped();
  if (!unlock) co_return std::unexpected(errors::NetClosed());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return std::unexpected(errors::NetClosed());
    if (session_ && takesStreams(*session_)) co_return session_;  // another stream dialled meanwhile
  }
  // Dial and TLS together have 5 s.
  auto [ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::seconds(5));
  auto conn = co_await WithContext(ctx, dial_(ctx, "tcp", cfg_.Host));
  if (!conn) co_return std::unexpected(conn.error());
  if (tls_) {
    tls::TLSConfig tc = *tls_;
    if (tc.NextProtos.empty()) tc.NextProtos = {"h2"};
    auto t = co_await tls::StreamTLSConn(ctx, std::move(*conn), tc);
    if (!t) {
      // A failed set-up leaves the connection to us: it was dialled for this session only.
      if (*conn) (void)(*conn)->Close();
      co_return std::unexpected(t.error());
    }
    if (!tc.Reality) {
      const std::string proto = tls::NegotiatedProtocol(**t);
      if (proto != "h2") {
        (void)(*t)->Close();
        co_return std::unexpected(Error::New(fmt::format("http2: unexpected ALPN protocol {}, want {}", proto, "h2")));
      }
    }
    conn = std::move(t);
  }
  auto s = h2::Session::Client(std::move(*conn));
  std::lock_guard lk(mu_);
  if (closed_) {
    s->Close();
    co_return std::unexpected(errors::NetClosed());
  }
  // The connection replaced keeps the calls it still carries; it is closed once they have
  // ended, found so on a later dial or at the transport's close.
  if (session_) retired_.push_back(std::move(session_));
  closeFinished(retired_);
  session_ = s;
  co_return s;
}

NetConnPtr Transport::Dial() {
  auto opened = std::make_shared<Opened>(ex_);
  std::weak_ptr<Transport> weak = weak_from_this();
  const std::string path = ServicePath(cfg_.ServiceName);
  h2::Headers headers{{":method", "POST"},
                      {":scheme", "https"},
                      {":authority", cfg_.Host},
                      {":path", path},
                      {"content-type", "application/grpc"},
                      {"user-agent", cfg_.UserAgent.empty() ? std::string(kDefaultUserAgent) : cfg_.UserAgent},
                      // gRPC servers other than the tunnel's own insist on it.
                      {"te", "trailers"}};
  auto ex = ex_;
  Conn::InitFn init = [weak, opened, headers, ex](common::httputils::NetAddr& addr) {
    return startStream(weak, opened, headers, ex, &addr);
  };
  auto conn = std::make_unique<Conn>(std::move(init), std::make_unique<BodyWriter>(opened, ex_), ex_);
  count_.fetch_add(1);
  conn->SetOnClose([weak] {
    if (auto t = weak.lock()) t->count_.fetch_sub(1);
  });
  conn->StartInit();
  return conn;
}

Result<void> Transport::Close() {
  std::shared_ptr<h2::Session> s;
  std::vector<std::shared_ptr<h2::Session>> retired;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    s = std::move(session_);
    retired.swap(retired_);
  }
  cancel_();
  if (s) s->Close();
  for (const auto& old : retired) old->Close();
  dial_mu_->Close();
  return {};
}

Client::Client(Maker maker, int max_connections, int min_streams, int max_streams)
    : maker_(std::move(maker)), max_connections_(max_connections), min_streams_(min_streams), max_streams_(max_streams) {}

Client::~Client() { (void)Close(); }

NetConnPtr Client::Dial() {
  TransportPtr t;
  {
    std::lock_guard lk(mu_);
    std::vector<int64_t> counts;
    for (const auto& x : transports_) counts.push_back(x->Count());
    const int i = ChooseTransport(counts, max_connections_, min_streams_, max_streams_);
    if (i < 0) {
      transports_.push_back(maker_());
      t = transports_.back();
    } else {
      t = transports_[size_t(i)];
    }
  }
  return t->Dial();
}

Result<void> Client::Close() {
  std::lock_guard lk(mu_);
  std::vector<Error> errs;
  for (auto& t : transports_) {
    if (auto r = t->Close(); !r) errs.push_back(r.error());
  }
  transports_.clear();
  if (Error e = Error::Join(std::move(errs))) return std::unexpected(e);
  return {};
}

size_t Client::Transports() const {
  std::lock_guard lk(mu_);
  return transports_.size();
}

}  // namespace lunvo::transport::gun

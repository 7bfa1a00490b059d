/*
 * Builds a two-way connection out of one or more HTTP requests. Dial starts the first request in
 * the background and returns as soon as that request reports a network connection, so its response
 * may still be on the way; the reader handed to the connection waits for it, and a bad status
 * shows up on a read. Writes go through a pipe that serves as a request body, or through a packet
 * writer. Client::New checks the settings and picks the transport makers beforehand, and each dial
 * derives its requests' context from the client's.
 */
#include "transport/xhttp/client.h"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "common/net/deadline/pipe.h"
#include "common/xsync/latch.h"
#include "transport/xhttp/packet_up.h"

namespace lunvo::transport::xhttp {

namespace {

// The download side of a connection: the first request's response body once it came, or the
// error that request ended with.
class WaitReadCloser final : public StreamReader {
public:
  // Set, CloseWithError and Close compete to settle the outcome: the first one wins and opens the
  // latch that readers wait on.
  void Set(BodyPtr body) { setup(std::move(body), Error()); }
  void CloseWithError(Error err) { setup(nullptr, std::move(err)); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    (void)co_await latch_.AsyncWait();
    Body* body = nullptr;
    {
      // The lock covers only the lookup, so Close can run while a read is pending. The raw pointer
      // stays valid after it because body_ is assigned once and not reset.
      std::lock_guard lk(mu_);
      if (!body_) co_return Fail(err_);
      body = body_.get();
    }
    co_return co_await body->Read(b);
  }
  Result<void> Close() override {
    bool open = false;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (!set_) {
        // Closing before the response came settles the outcome as a closed connection, which wakes
        // a waiting reader. A body that arrives later finds set_ true and is closed in setup.
        set_ = true;
        err_ = errors::NetClosed();
        open = true;
      } else if (body_) {
        body_->Close();
      }
    }
    // Opened after mu_ is released, since the woken reader takes mu_ next.
    if (open) latch_.Open();
    return {};
  }
  Error StoredError() {
    std::lock_guard lk(mu_);
    return err_;
  }

private:
  void setup(BodyPtr body, Error err) {
    {
      std::lock_guard lk(mu_);
      if (set_) {
        // The outcome is already settled, so nobody would read or close this late body; it has to
        // be closed here.
        if (body) body->Close();
        return;
      }
      set_ = true;
      body_ = std::move(body);
      err_ = std::move(err);
      if (closed_ && body_) body_->Close();
    }
    latch_.Open();
  }
  common::xsync::Latch latch_;
  std::mutex mu_;
  bool set_ = false, closed_ = false;  // guarded by mu_
  BodyPtr body_;                       // guarded by mu_
  Error err_;                          // guarded by mu_
};

// The write side of a pipe whose reader is an upload request body; a failed upload closes it
// with the upload's error, which later writes return.
class PipeWriter final : public StreamWriter {
public:
  explicit PipeWriter(std::shared_ptr<NetConn> end) : end_(std::move(end)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    {
      std::lock_guard lk(mu_);
      if (err_) co_return Fail(err_);
    }
    auto r = co_await end_->Write(b);
    // The pipe may have failed because CloseWithError shut it during this write. The stored upload
    // error then says more than the pipe's own error and is returned instead.
    if (!r) {
      std::lock_guard lk(mu_);
      if (err_) co_return Fail(err_);
    }
    co_return r;
  }
  Result<void> Close() override { return end_->Close(); }
  // Stores the error before closing the pipe end, so a write that fails because of the close
  // already finds it. The first error is kept and later ones are dropped.
  void CloseWithError(Error e) {
    {
      std::lock_guard lk(mu_);
      if (!err_) err_ = std::move(e);
    }
    (void)end_->Close();
  }

private:
  std::shared_ptr<NetConn> end_;
  std::mutex mu_;
  Error err_;  // guarded by mu_
};

// Closing it does nothing: the download shares the upload's transport, which the upload side
// closes.
class OnlyRoundTripper final : public RoundTripper {
public:
  explicit OnlyRoundTripper(RoundTripperPtr t) : t_(std::move(t)) {}
  Task<Result<Response>> RoundTrip(Context ctx, Request req) override { return t_->RoundTrip(ctx, std::move(req)); }
  void Close() override {}

private:
  RoundTripperPtr t_;
};

// One cancel function shared by the caller's cancellation hook, the failure path of dial and the
// connection's close hook, which may run on different threads; the mutex makes their calls take
// turns.
struct Canceller {
  std::mutex mu;
  Context::CancelFunc cancel;  // guarded by mu
  void operator()() {
    std::lock_guard lk(mu);
    cancel();
  }
};

struct Addrs {
  std::mutex mu;
  Addr local, remote;  // guarded by mu
};

// Runs the request whose response body becomes the read side. Transport errors both settle wrc and
// close got; a refused status settles only wrc, so it reaches the user through Read.
Task<void> firstRequest(RoundTripperPtr t, Context ctx, Request req, std::shared_ptr<WaitReadCloser> wrc,
                        std::shared_ptr<Channel<bool>> got, bool anyOK, std::string badStatus) {
  auto r = co_await t->RoundTrip(ctx, std::move(req));
  if (!r) {
    // The error must be stored before got is closed, because dial wakes on the close and reads
    // StoredError at once.
    wrc->CloseWithError(r.error());
    got->close();
    co_return;
  }
  // With anyOK a 204 is accepted; without it only 200 is, so the same 204 becomes an error.
  const bool ok = anyOK ? (r->StatusCode >= 200 && r->StatusCode < 300) : r->StatusCode == 200;
  if (ok) {
    wrc->Set(std::move(r->Body));
    co_return;
  }
  r->Body->Close();
  wrc->CloseWithError(Error::New(fmt::format("{}{}", badStatus, r->Status)));
}

// Runs the stream-up upload beside the download. Its response body is only drained, and a
// transport error or a status outside 200 to 299 is passed to the writer, where later writes
// return it.
Task<void> uploadRequest(RoundTripperPtr t, Context ctx, Request req, std::shared_ptr<PipeWriter> pw) {
  auto r = co_await t->RoundTrip(ctx, std::move(req));
  if (!r) {
    pw->CloseWithError(r.error());
    co_return;
  }
  (void)co_await DrainBody(*r->Body);
  r->Body->Close();
  if (r->StatusCode < 200 || r->StatusCode > 299) {
    pw->CloseWithError(Error::New("xhttp stream-up upload bad status: " + r->Status));
  }
}

Request baseRequest(const Config& c, std::string method) {
  Request req;
  req.Method = std::move(method);
  req.URLHost = c.Host;
  req.Path = c.NormalizedPath();
  return req;
}

}  // namespace

std::string EffectiveMode(const Config& cfg, bool reality) {
  const auto mode = cfg.NormalizedMode();
  if (mode != "auto") return mode;
  if (!reality) return "packet-up";
  return cfg.DownloadConfig ? "stream-up" : "stream-one";
}

std::string NewSessionID() {
  std::array<uint8_t, 16> b{};
  (void)CryptoRandom(b);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    // The high half comes first: byte 0xAF gives index 10, 'a', then index 15, 'f'.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Result<std::shared_ptr<Client>> Client::New(ConfigPtr cfg, TransportMaker upload, TransportMaker download, bool reality) {
  auto c = std::shared_ptr<Client>(new Client());
  c->mode_ = EffectiveMode(*cfg, reality);
  if (c->mode_ != "packet-up" && c->mode_ != "stream-up" && c->mode_ != "stream-one") {
    return Failf("xhttp mode {} is not implemented yet", c->mode_);
  }
  const auto placement = cfg->GetNormalizedUplinkDataPlacement();
  if (placement != "body" && placement != "auto" && placement != "header" && placement != "cookie") {
    // The server would find no payload in such a request.
    return Failf("xhttp: unsupported uplink-data-placement: {}", placement);
  }
  // Both ranges are parsed here once, so a malformed text fails construction instead of a later
  // dial.
  auto post = cfg->GetNormalizedScMaxEachPostBytes();
  if (!post) return Fail(post.error());
  auto interval = cfg->GetNormalizedScMinPostsIntervalMs();
  if (!interval) return Fail(interval.error());
  c->scMaxEachPostBytes_ = *post;
  c->scMinPostsIntervalMs_ = *interval;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  c->ctx_ = ctx;
  c->cancel_ = std::move(cancel);
  c->makeTransport_ = std::move(upload);
  c->makeDownloadTransport_ = std::move(download);
  if (cfg->Reuse) {
    // The manager receives the plain maker first, and only then is makeTransport_ replaced by a
    // lambda that asks the manager. In the reverse order the manager would be asking itself for
    // transports.
    auto m = ReuseManager::New(cfg->Reuse, c->makeTransport_);
    if (!m) return Fail(m.error());
    c->uploadManager_ = *m;
    c->makeTransport_ = [m = *m] { return m->GetTransport(); };
    if (cfg->DownloadConfig) {
      if (!c->makeDownloadTransport_) return Fail("xhttp: download manager requires download transport maker");
      // A download manager needs Reuse in both the main and the download settings; otherwise the
      // download maker is used directly.
      if (cfg->DownloadConfig->Reuse) {
        auto d = ReuseManager::New(cfg->DownloadConfig->Reuse, c->makeDownloadTransport_);
        if (!d) return Fail(d.error());
        c->downloadManager_ = *d;
        c->makeDownloadTransport_ = [d = *d] { return d->GetTransport(); };
      }
    }
  }
  c->cfg_ = std::move(cfg);
  return c;
}

Client::~Client() { (void)Close(); }

Result<void> Client::Close() {
  cancel_();
  if (uploadManager_) uploadManager_->Close();
  if (downloadManager_) downloadManager_->Close();
  return {};
}

std::pair<RoundTripperPtr, RoundTripperPtr> Client::getTransport() {
  auto up = makeTransport_();
  // Without a download maker both directions share one transport. The wrapper ignores Close, so
  // closing the download side cannot end a transport the upload still uses.
  RoundTripperPtr down = makeDownloadTransport_ ? makeDownloadTransport_() : std::make_shared<OnlyRoundTripper>(up);
  return {up, down};
}

Task<Result<NetConnPtr>> Client::Dial(Context ctx) {
  if (mode_ != "packet-up" && mode_ != "stream-up" && mode_ != "stream-one") {
    co_return Failf("xhttp mode {} is not implemented yet", mode_);
  }
  co_return co_await dial(ctx, mode_);
}

// g++ 12 pairs Asio's frame allocator with the wrong delete when it inlines this ramp and
// warns; the frame's new and delete are Asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<NetConnPtr>> Client::dial(Context callerCtx, const std::string& mode) {
  auto [up, down] = getTransport();
  const Config& main = *cfg_;
  const Config& dcfg = cfg_->DownloadConfig ? *cfg_->DownloadConfig : *cfg_;
  // stream-one carries both directions in a single request, so there is nothing to pair up and no
  // session identifier is needed.
  const std::string sid = mode == "stream-one" ? std::string() : NewSessionID();
  auto ex = DefaultRuntime().ConnIo();
  // Derived from the client's context and not the caller's, so the requests can outlive the Dial
  // call yet still end when the client closes.
  auto [reqCtx, reqCancelF] = Context::WithCancel(ctx_);
  auto reqCancel = std::make_shared<Canceller>();
  reqCancel->cancel = std::move(reqCancelF);
  // The caller may give up while the first request is under way; afterwards the connection
  // lives on its own.
  auto unlink = callerCtx.AfterFunc([reqCancel] { (*reqCancel)(); });
  // The one-slot buffer keeps the signal if it arrives before dial starts to receive, and lets
  // GotConn send without waiting.
  auto got = std::make_shared<Channel<bool>>(ex, 1);
  auto addrs = std::make_shared<Addrs>();
  // Shared exit for failures before a connection exists: detaches the caller's hook, closes both
  // transports and cancels the request context.
  auto fail = [&](Error e) -> Result<NetConnPtr> {
    unlink();
    up->Close();
    down->Close();
    (*reqCancel)();
    return Fail(std::move(e));
  };

  Request first;
  std::shared_ptr<common::net::deadline::PipeEnd> pipeRead;
  std::shared_ptr<PipeWriter> pipeWrite;
  if (mode == "stream-one" || mode == "stream-up") {
    // One end takes the connection's writes and the other is read as the request body, so written
    // bytes stream into the upload.
    auto [a, b] = common::net::deadline::Pipe(ex);
    pipeWrite = std::make_shared<PipeWriter>(std::shared_ptr<NetConn>(std::move(a)));
    pipeRead = std::shared_ptr<common::net::deadline::PipeEnd>(std::move(b));
  }
  Request upload;
  RoundTripperPtr firstTransport = mode == "stream-one" ? up : down;
  if (mode == "stream-one") {
    first = baseRequest(main, main.GetNormalizedUplinkHTTPMethod());
    // The body must be attached before FillStreamRequest, which checks HasBody to decide on the
    // content type.
    first.BodyStream = pipeRead;
    if (auto f = main.FillStreamRequest(first, ""); !f) co_return fail(f.error());
    first.Host = main.Host;
  } else {
    first = baseRequest(dcfg, "GET");
    if (auto f = dcfg.FillDownloadRequest(first, sid); !f) co_return fail(f.error());
    first.Host = dcfg.Host;
    if (mode == "stream-up") {
      upload = baseRequest(main, main.GetNormalizedUplinkHTTPMethod());
      upload.BodyStream = pipeRead;
      if (auto f = main.FillStreamRequest(upload, sid); !f) co_return fail(f.error());
      upload.Host = main.Host;
    }
  }
  // Must be set before the request is moved into the coroutine. The addresses are stored before
  // the signal is sent, so dial finds them filled in once it wakes.
  first.GotConn = [addrs, got](const Addr& local, const Addr& remote) {
    {
      std::lock_guard lk(addrs->mu);
      addrs->local = local;
      addrs->remote = remote;
    }
    (void)got->try_send(error_code{}, true);
  };
  auto wrc = std::make_shared<WaitReadCloser>();
  const bool anyOK = mode == "stream-one";
  const std::string bad = mode == "stream-one"  ? "xhttp stream-one bad status: "
                          : mode == "stream-up" ? "xhttp stream-up download bad status: "
                                                : "xhttp packet-up download bad status: ";
  asio::co_spawn(ex, firstRequest(firstTransport, reqCtx, std::move(first), wrc, got, anyOK, bad), logOnError);
  auto [ec, ok] = co_await got->async_receive(use_result);
  if (ec || !ok) {
    // No connection was obtained: the worker stored why before it gave up.
    auto err = wrc->StoredError();
    if (!err) err = errors::Canceled();
    co_return fail(std::move(err));
  }
  unlink();
  StreamWriterPtr writer;
  std::function<void()> onClose;
  if (mode == "stream-one") {
    writer = pipeWrite;
    onClose = [pipeRead, up, reqCancel] {
      (void)pipeRead->Close();
      up->Close();
      (*reqCancel)();
    };
  } else if (mode == "stream-up") {
    writer = pipeWrite;
    // Started only after the download has its connection, so a dial that fails earlier sends no
    // upload request.
    asio::co_spawn(ex, uploadRequest(up, reqCtx, std::move(upload), pipeWrite), logOnError);
    onClose = [pipeRead, up, down, reqCancel] {
      (void)pipeRead->Close();
      up->Close();
      down->Close();
      (*reqCancel)();
    };
  } else {
    // The post size is drawn once and stays fixed for this connection, while the interval is
    // passed on as a whole range.
    writer = PacketUpWriter::New(ctx_, cfg_, sid, up, scMaxEachPostBytes_.Rand(), scMinPostsIntervalMs_);
    // The upload transport was handed to the writer, so this hook closes only the download side.
    onClose = [down, reqCancel] {
      down->Close();
      (*reqCancel)();
    };
  }
  auto conn = std::make_unique<Conn>(std::move(writer), wrc, std::move(onClose), ex);
  {
    std::lock_guard lk(addrs->mu);
    conn->SetAddrs(addrs->local, addrs->remote);
  }
  co_return NetConnPtr(std::move(conn));
}
#pragma GCC diagnostic pop

}  // namespace lunvo::transport::xhttp

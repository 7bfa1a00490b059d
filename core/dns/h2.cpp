#include "dns/h2.h"

#include <cstring>

#include <nghttp2/nghttp2.h>

#include "component/http/tls_conn.h"

namespace lunvo::dns {

namespace {
constexpr size_t kMaxBody = 65535;  // one DNS message
constexpr size_t kMaxIdle = 2;
constexpr auto kRequestTimeout = std::chrono::seconds(5);
}  // namespace

// One HTTP/2 session over one TLS connection, used by one request at a time.
class H2Conn {
public:
  explicit H2Conn(NetConnPtr conn) : conn_(std::move(conn)) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &onFrame);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Conn() {
    nghttp2_session_del(session_);
    (void)conn_->Close();
  }
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  bool Reusable() const { return ok_ && !goaway_ && nghttp2_session_want_read(session_); }

  static Task<Result<component::http::Response>> RoundTrip(std::shared_ptr<H2Conn> self,
                                                           component::http::Request req) {
    co_await QuietCancellation();
    self->status_ = 0;
    self->body_.clear();
    self->closed_ = false;
    self->reset_ = 0;
    self->ok_ = false;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", req.Method}, {":scheme", req.Url.Scheme}, {":authority", req.Url.HostHeader()},
        {":path", req.Url.RequestURI()}};
    for (const auto& [k, v] : req.Headers) {
      if (v.empty()) continue;  // an empty value means the header is not sent
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      fields.emplace_back(std::move(lower), v);
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                               v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    self->stream_ = nghttp2_submit_request(self->session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (self->stream_ < 0) co_return Fail(std::string("http2: ") + nghttp2_strerror(self->stream_));
    (void)self->conn_->SetDeadline(std::chrono::steady_clock::now() + kRequestTimeout);
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto sent = co_await self->flush();
      if (!sent) co_return std::unexpected(sent.error());
      if (self->closed_) break;
      if (!nghttp2_session_want_read(self->session_)) co_return Fail("http2: connection closed by the server");
      auto n = co_await self->conn_->Read(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return Fail("http2: connection closed by the server");
      const auto rv = nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(buf.data()), *n);
      if (rv < 0) co_return Fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
      if (self->too_big_) co_return Fail("http2: response body too large");
    }
    if (self->reset_ != 0) {
      co_return Fail(std::string("http2: stream reset: ") + nghttp2_http2_strerror(self->reset_));
    }
    (void)self->conn_->SetDeadline(kNoDeadline);
    self->ok_ = true;
    component::http::Response r;
    r.StatusCode = self->status_;
    r.Status = std::to_string(self->status_);
    r.Body = std::move(self->body_);
    co_return r;
  }

private:
  Task<Result<void>> flush() {
    std::vector<std::byte> out;
    for (;;) {
      const uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return Fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      const auto* b = reinterpret_cast<const std::byte*>(data);
      out.insert(out.end(), b, b + n);
    }
    if (out.empty()) co_return Result<void>{};
    auto w = co_await conn_->Write(out);
    if (!w) co_return std::unexpected(w.error());
    co_return Result<void>{};
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (frame->hd.stream_id != self->stream_) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self->status_ = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (stream != self->stream_) return 0;
    if (self->body_.size() + len > kMaxBody) {
      self->too_big_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    self->body_.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t stream, uint32_t error, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (stream == self->stream_) {
      self->closed_ = true;
      self->reset_ = error;
    }
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Conn*>(user)->goaway_ = true;
    return 0;
  }

  NetConnPtr conn_;
  nghttp2_session* session_ = nullptr;
  int32_t stream_ = -1;
  int status_ = 0;
  std::string body_;
  bool closed_ = false;
  bool too_big_ = false;
  bool goaway_ = false;
  bool ok_ = true;
  uint32_t reset_ = 0;
};

H2Transport::H2Transport(component::http::DialFunc dial, component::tls::Config tls,
                         std::optional<component::http::ClientOptions> h1)
    : dial_(std::move(dial)), tls_(std::move(tls)), h1_options_(std::move(h1)) {}

H2Transport::~H2Transport() = default;

void H2Transport::CloseIdleConnections() {
  std::deque<std::shared_ptr<H2Conn>> old;
  std::shared_ptr<H1Transport> h1;
  {
    std::lock_guard lk(mu_);
    old.swap(idle_);
    h1 = h1_;
  }
  if (h1) h1->CloseIdleConnections();
}

std::shared_ptr<H2Conn> H2Transport::takeIdle() {
  std::lock_guard lk(mu_);
  if (idle_.empty()) return nullptr;
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void H2Transport::putIdle(std::shared_ptr<H2Conn> c) {
  std::shared_ptr<H2Conn> evicted;
  std::lock_guard lk(mu_);
  if (idle_.size() >= kMaxIdle) {
    evicted = std::move(idle_.front());
    idle_.pop_front();
  }
  idle_.push_back(std::move(c));
}

Task<Result<component::http::Response>> H2Transport::Do(Context ctx, component::http::Request req) {
  co_await QuietCancellation();
  auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestTimeout);
  std::shared_ptr<H1Transport> h1;
  {
    std::lock_guard lk(mu_);
    h1 = h1_;
  }
  if (h1) co_return co_await h1->Do(rctx, std::move(req));
  auto conn = takeIdle();
  if (!conn) {
    const std::string port = req.Url.Port.empty() ? "443" : req.Url.Port;
    auto raw = co_await dial_(rctx, "tcp", JoinHostPort(req.Url.Host, port));
    if (!raw) co_return std::unexpected(raw.error());
    component::tls::Config cfg = tls_;
    if (cfg.ServerName.empty()) cfg.ServerName = req.Url.Host;
    auto hs = component::http::ClientHandshake(std::move(*raw), std::move(cfg));
    auto tls = co_await WithContext(rctx, std::move(hs));
    if (!tls) co_return std::unexpected(tls.error());
    auto* tc = dynamic_cast<component::http::TlsClientConn*>(tls->get());
    const std::string proto = tc ? tc->NegotiatedProtocol() : std::string();
    if (proto != "h2") {
      (void)(*tls)->Close();
      if (!h1_options_) co_return Fail("http2: the server did not accept h2");
      {
        std::lock_guard lk(mu_);
        if (!h1_) h1_ = std::make_shared<H1Transport>(*h1_options_);
        h1 = h1_;
      }
      co_return co_await h1->Do(rctx, std::move(req));
    }
    used_h2_ = true;
    conn = std::make_shared<H2Conn>(std::move(*tls));
  }
  auto trip = H2Conn::RoundTrip(conn, std::move(req));
  auto r = co_await WithContext(rctx, std::move(trip));
  if (r && conn->Reusable()) putIdle(std::move(conn));
  co_return r;
}

}  // namespace lunvo::dns

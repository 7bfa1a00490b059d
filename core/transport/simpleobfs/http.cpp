#include "transport/simpleobfs/http.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <random>

#include "common/base/base64.h"
#include "common/net/forwarding_conn.h"
#include "component/http/request_head.h"
#include "component/http/response_head.h"

namespace lunvo::transport::simpleobfs {

namespace {

constexpr size_t kMaxResponseHead = 32768;

// URL alphabet, padding kept.
std::string urlBase64(std::span<const uint8_t> in) { return EncodeBase64(in, Base64Alphabet::URL, true); }

// Sixteen random bytes encode to 24 characters, the last two of them padding.
std::string randomKey() {
  uint8_t k[16];
  RAND_bytes(k, sizeof k);
  return urlBase64(k);
}

// Draws from 0 to below - 1, so below must be at least 1: with 0 the unsigned bound would wrap.
// The generator is per thread and therefore needs no lock.
uint32_t smallRandom(uint32_t below) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, below - 1)(rng);
}

// Bytes already read past a head, handed out before the connection is read again.
struct Pending {
  std::vector<std::byte> data;
  size_t off = 0;
  // Hands out what fits and keeps the rest: with 10 bytes held and a 4-byte buffer, three calls
  // return 4, 4 and 2.
  size_t take(std::span<std::byte> b) {
    const size_t n = std::min(b.size(), data.size() - off);
    std::memcpy(b.data(), data.data() + off, n);
    off += n;
    // empty() looks at data alone, so the drained vector must be cleared here or reads would never
    // move on to the connection.
    if (off == data.size()) {
      data.clear();
      off = 0;
    }
    return n;
  }
  bool empty() const { return data.empty(); }
};

class httpObfs final : public common::net::ForwardingConn {
public:
  httpObfs(NetConnPtr&& c, std::string host, std::string port)
      : BasicForwardingConn(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!firstRequest_) co_return co_await inner_->Write(b);
    // Dropped before the write is awaited, so the request head is built at most once, even if that
    // write fails.
    firstRequest_ = false;
    std::string req = "GET / HTTP/1.1\r\nHost: " + (port_ == "80" ? host_ : host_ + ":" + port_) +
                      "\r\nUser-Agent: curl/7." + std::to_string(smallRandom(54)) + "." +
                      std::to_string(smallRandom(2)) + "\r\nContent-Length: " + std::to_string(b.size()) +
                      "\r\nConnection: Upgrade\r\nSec-Websocket-Key: " + randomKey() +
                      "\r\nUpgrade: websocket\r\n\r\n";
    // Content-Length covers this first write only; later writes follow with no framing.
    std::vector<std::byte> out(req.size() + b.size());
    std::memcpy(out.data(), req.data(), req.size());
    if (!b.empty()) std::memcpy(out.data() + req.size(), b.data(), b.size());
    auto w = co_await inner_->Write(out);
    if (!w) co_return Fail(w.error());
    // The caller's count leaves the head out: a 5-byte write returns 5, however long the request
    // was.
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!pending_.empty()) co_return pending_.take(b);
    if (firstResponse_) {
      // The head may come in pieces; it is read within a bound, and what follows it is data.
      // What has come is kept between calls: a read that fails or times out inside the head
      // (a timed-out read moves no byte) leaves the rest of it for the next call.
      if (!head_) head_ = std::make_unique<component::http::ResponseHeadReader>(kMaxResponseHead);
      if (auto r = co_await head_->Read(*inner_); !r) {
        // A stream that ends inside the head is reported as an ordinary end of stream.
        if (r.error().Is(errors::UnexpectedEOF())) co_return Fail(errors::EOF_());
        // An error that is not about the head itself, such as a timeout, goes back unchanged, with
        // head_ and firstResponse_ left as they are so the next call resumes.
        const auto f = component::http::FaultOf(r.error());
        if (!f) co_return Fail(r.error());
        if (f->fault == component::http::HeadFault::TooLarge) co_return Fail("simple-obfs: response head too large");
        co_return Fail("simple-obfs: malformed response head");
      }
      firstResponse_ = false;
      pending_.data = head_->TakeRest();
      head_.reset();
      // If nothing followed the head, control falls through to a real read instead of returning 0
      // bytes, which a caller could take for the end.
      if (!pending_.empty()) co_return pending_.take(b);
    }
    co_return co_await inner_->Read(b);
  }
  // Uses NetConn's version, since filling the buffer straight from inner_ would skip the head
  // handling and the pending bytes.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  // True once Read would do nothing but call inner_: the head is gone and no byte read with it is
  // still held.
  bool ReaderReplaceable() const override { return !firstResponse_ && pending_.empty(); }
  bool WriterReplaceable() const override { return !firstRequest_; }

private:
  std::string host_, port_;
  Pending pending_;
  std::unique_ptr<component::http::ResponseHeadReader> head_;  // while the first response's head comes
  bool firstRequest_ = true, firstResponse_ = true;
};

// The nginx version the server's responses name, drawn once per process.
const std::pair<uint32_t, uint32_t>& nginxVersion() {
  // Gives minor 0 to 10 and patch 0 to 11; initialization of a local static is thread-safe.
  static const std::pair<uint32_t, uint32_t> v{smallRandom(11), smallRandom(12)};
  return v;
}

// Borrows a connection for the request head's reader and keeps the error a read of it gave, to
// tell the connection failing apart from the reader refusing the head.
class watchedReads final : public common::net::BasicForwardingConn<NetConn, NetConn, std::shared_ptr<NetConn>> {
public:
  explicit watchedReads(NetConn& c) : BasicForwardingConn(std::shared_ptr<NetConn>(&c, [](NetConn*) {})) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await inner_->Read(b);
    if (!n) failed = n.error();
    co_return n;
  }
  Error failed;
};

class httpObfsServer final : public common::net::ForwardingConn {
public:
  explicit httpObfsServer(NetConnPtr&& c) : BasicForwardingConn(std::move(c)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!pending_.empty()) co_return pending_.take(b);
    if (firstRequest_) {
      if (auto r = co_await readRequest(); !r) co_return Fail(r.error());
      firstRequest_ = false;
      if (!pending_.empty()) co_return pending_.take(b);
    }
    co_return co_await inner_->Read(b);
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (firstResponse_) {
      uint8_t k[16];
      RAND_bytes(k, sizeof k);
      char date[64];
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &tm);
      const auto [minor, patch] = nginxVersion();
      std::string resp = "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1." + std::to_string(minor) + "." +
                         std::to_string(patch) + "\r\nDate: " + date +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + urlBase64(k) +
                         "\r\n\r\n";
      if (auto w = co_await inner_->Write(std::as_bytes(std::span(resp))); !w) co_return Fail(w.error());
      // Cleared only after the head was written, and the head's bytes are not part of the returned
      // count.
      firstResponse_ = false;
    }
    co_return co_await inner_->Write(b);
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  // Reads the request head and its body (both within kMaxRequest); the body and anything read
  // past it become pending data. A head the shared reader refuses ends the stream.
  Task<Result<void>> readRequest() {
    watchedReads watched(*inner_);
    common::net::BufReader r(watched);
    auto got = co_await component::http::ReadHTTPHeader(r);
    if (got.err) {
      // A head too large, a line past the reader's buffer or a malformed request line ends the
      // stream as the connection's end would.
      if (!watched.failed) co_return Fail(errors::EOF_());
      if (watched.failed.Is(errors::EOF_())) co_return Fail(got.recorded.empty() ? errors::EOF_() : errors::UnexpectedEOF());
      co_return Fail(watched.failed);
    }
    const auto& head = *got.head;
    if (head.method != "GET" || head.Get("connection") != "Upgrade") co_return Fail(errors::EOF_());
    size_t bodyLen = 0;
    if (const auto cl = head.Get("content-length"); !cl.empty()) {
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), bodyLen);
      if (ec != std::errc() || p != cl.data() + cl.size()) co_return Fail("simple-obfs: bad Content-Length");
    }
    const size_t headLen = got.recorded.size();
    // A body that cannot fit the bound closes the connection.
    if (headLen > kMaxRequest || bodyLen > kMaxRequest - headLen) co_return Fail(errors::EOF_());
    std::vector<std::byte> data = std::move(got.rest);
    while (data.size() < bodyLen) {
      const size_t have = data.size();
      data.resize(kMaxRequest - headLen);
      auto n = co_await inner_->Read(std::span(data).subspan(have));
      if (!n) co_return Fail(n.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : n.error());
      if (*n == 0) co_return Fail(errors::EOF_());
      data.resize(have + *n);
    }
    pending_.data = std::move(data);
    co_return Result<void>{};
  }

  Pending pending_;
  bool firstRequest_ = true, firstResponse_ = true;
};

}  // namespace

// Does no I/O: the request goes out with the first Write.
NetConnPtr NewHTTPObfs(NetConnPtr&& conn, std::string host, std::string port) {
  return std::make_unique<httpObfs>(std::move(conn), std::move(host), std::move(port));
}

NetConnPtr NewHTTPObfsServer(NetConnPtr&& conn) { return std::make_unique<httpObfsServer>(std::move(conn)); }

}  // namespace lunvo::transport::simpleobfs

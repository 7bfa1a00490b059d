// "http_simple" and "http_post": the first bytes of the stream travel URL-encoded in the path of
// a fake HTTP/1.1 request; the server's first bytes follow a response head that is skipped.
#include <cstring>

#include <fmt/format.h>

#include "common/net/forwarding_conn.h"
#include "transport/ssr/obfs/internal.h"
#include "transport/ssr/tools/tools.h"

namespace lunvo::transport::ssr::obfs {

namespace {

using tools::Bytes;
using tools::RandIntn;

// Keeps empty pieces, so n separators give n + 1 pieces and the result is never empty: "a,,b"
// gives "a", "", "b", and "" gives one empty piece. request() relies on that when it draws a
// random index.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Continue behind the inserted text. Replacing "\n" by "\r\n" puts the searched character
    // back, and searching it again would never end.
    at += to.size();
  }
  return s;
}

class httpObfs final : public Obfs, public std::enable_shared_from_this<httpObfs> {
public:
  httpObfs(Base b, bool post) : base(std::move(b)), post(post) {}
  NetConnPtr StreamConn(NetConnPtr&& conn) const override;
  Base base;
  bool post;
};

class httpConn final : public common::net::ForwardingConn {
public:
  httpConn(NetConnPtr&& inner, std::shared_ptr<const httpObfs> o) : BasicForwardingConn(std::move(inner)), o_(std::move(o)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (sent_) co_return co_await inner_->Write(b);
    const Bytes req = request({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    auto w = co_await inner_->Write(std::as_bytes(std::span(req)));
    // sent_ is still false here, so after a failed write the next one builds a new request head.
    if (!w) co_return Fail(w.error());
    sent_ = true;
    // Report the caller's byte count, not the length of the request, which is larger.
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ < buf_.size()) co_return takeBuffered(b);
    if (recv_) co_return co_await inner_->Read(b);
    // Read into a buffer of its own, because the response head could be longer than the caller's b
    // and has to be searched in one piece.
    std::vector<std::byte> chunk(kReadSize);
    auto n = co_await inner_->Read(chunk);
    if (!n) co_return Fail(n.error());
    const std::string_view got(reinterpret_cast<const char*>(chunk.data()), *n);
    const size_t end = got.find("\r\n\r\n");
    // A first answer without a complete head is the end of this stream.
    if (end == std::string_view::npos) co_return Fail(errors::EOF_());
    recv_ = true;
    buf_.assign(chunk.begin() + std::ptrdiff_t(end + 4), chunk.begin() + std::ptrdiff_t(*n));
    off_ = 0;
    if (buf_.empty()) co_return co_await inner_->Read(b);  // the head alone: the payload comes next
    co_return takeBuffered(b);
  }

  // The qualified calls pick NetConn's own implementation, whatever ForwardingConn does with
  // buffers.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  size_t takeBuffered(std::span<std::byte> b) {
    const size_t n = std::min(b.size(), buf_.size() - off_);
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    // Once drained, both fields are reset, so the first test in Read fails and later reads go
    // straight to inner_.
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    return n;
  }

  Bytes request(std::span<const uint8_t> data) const {
    const Base& base = o_->base;
    size_t head = data.size();
    // Long data is only partly encoded. With IVSize 16, up to 110 bytes go into the path whole;
    // beyond that a random 46 to 110 bytes do. The upper bound, IVSize + 94, is also the
    // threshold, so head cannot exceed data.size().
    if (data.size() > base.IVSize + 94) head = base.IVSize + 30 + RandIntn(65);
    std::string hosts = base.Host, custom;
    if (!base.Param.empty()) {
      const size_t hash = base.Param.find('#');
      if (hash != std::string::npos) {
        hosts = base.Param.substr(0, hash);
        // Both real line feeds and the two characters backslash and n separate headers in the
        // parameter. Real ones go first; the second pass cannot match what the first inserted.
        custom = replaceAll(replaceAll(base.Param.substr(hash + 1), "\n", "\r\n"), "\\n", "\r\n");
      } else {
        hosts = base.Param;
      }
    }
    const auto list = split(hosts, ',');
    const std::string& host = list[RandIntn(list.size())];
    std::string s = o_->post ? "POST /" : "GET /";
    // An encoded byte takes three characters, as in "%0a".
    s.reserve(s.size() + head * 3 + 512 + data.size());
    for (size_t i = 0; i < head; ++i) s += fmt::format("%{:02x}", data[i]);
    s += " HTTP/1.1\r\nHost: " + host;
    if (base.Port != 80) s += ":" + std::to_string(base.Port);
    s += "\r\n";
    if (!custom.empty()) {
      // Custom headers replace all the built-in ones below, and the blank line that ends the head
      // is added here.
      s += custom + "\r\n\r\n";
    } else {
      const auto& uas = UserAgents();
      s += "User-Agent: " + uas[RandIntn(uas.size())];
      s += "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
           "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
      if (o_->post) {
        static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        s += "Content-Type: multipart/form-data; boundary=";
        for (int i = 0; i < 32; ++i) s += kChars[RandIntn(kChars.size())];
        s += "\r\n";
      }
      s += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
    }
    Bytes out(s.begin(), s.end());
    // The rest follows the head unencoded, so path and body together carry the data once and in
    // order.
    out.insert(out.end(), data.begin() + std::ptrdiff_t(head), data.end());
    return out;
  }

  std::shared_ptr<const httpObfs> o_;
  bool sent_ = false, recv_ = false;
  std::vector<std::byte> buf_;  // payload of the server's first segment not yet handed out
  size_t off_ = 0;
};

NetConnPtr httpObfs::StreamConn(NetConnPtr&& conn) const {
  // shared_from_this needs an object already held by a shared_ptr, which the two constructors
  // below ensure. The connection thereby keeps the settings alive for as long as it needs them.
  return std::make_unique<httpConn>(std::move(conn), shared_from_this());
}

}  // namespace

ObfsPtr newHTTPSimple(const Base& b) { return std::make_shared<httpObfs>(b, false); }
ObfsPtr newHTTPPost(const Base& b) { return std::make_shared<httpObfs>(b, true); }

}  // namespace lunvo::transport::ssr::obfs

#include "transport/httpobfs/http_obfs.h"

#include <openssl/rand.h>

#include "component/http/url.h"

namespace lunvo::transport::httpobfs {

namespace {
size_t pick(size_t n) {
  uint64_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return size_t(r % n);
}
}  // namespace

RequestHead BuildObfsRequest(const HTTPConfig& cfg, size_t n) {
  RequestHead req;
  req.Method = cfg.Method.empty() ? "GET" : cfg.Method;
  std::string path = cfg.Path.empty() ? "/" : cfg.Path[pick(cfg.Path.size())];
  if (path.empty() || path.front() != '/') path = "/" + path;
  req.Target = component::http::RequestTarget(path);
  req.Host = cfg.Host;
  if (auto h = cfg.Headers.find("Host"); h != cfg.Headers.end() && !h->second.empty()) {
    req.Host = h->second[pick(h->second.size())];
  }
  for (const auto& [name, values] : cfg.Headers) {
    if (values.empty() || name == "Host") continue;  // nothing to pick; the host is above
    req.Headers[CanonicalHeaderKey(name)] = {values[pick(values.size())]};
  }
  req.Headers["Content-Length"] = {std::to_string(n)};
  return req;
}

Task<Result<size_t>> HttpObfsConn::Write(std::span<const std::byte> b) {
  if (whandshake_) co_return co_await inner_->Write(b);
  std::string msg = BuildObfsRequest(cfg_, b.size()).Encode();
  msg.append(reinterpret_cast<const char*>(b.data()), b.size());
  auto w = co_await inner_->Write(std::as_bytes(std::span(msg)));
  if (!w) co_return std::unexpected(w.error());
  whandshake_ = true;
  co_return b.size();
}

Task<Result<size_t>> HttpObfsConn::Read(std::span<std::byte> b) {
  if (head_err_) co_return std::unexpected(head_err_);
  if (!head_read_) {
    if (!reader_) reader_ = std::make_unique<common::net::BufReader>(*inner_);
    // Nothing is taken before the answer's first byte is here, so a read cancelled while the
    // server is still silent leaves the connection as it was.
    auto [first, err] = co_await reader_->Peek(1);
    if (first.empty() && err.Is(errors::Canceled())) co_return std::unexpected(err);
    auto head = co_await ReadResponseHead(*reader_);
    if (!head) {
      head_err_ = head.error();  // the stream cannot be found again after a broken head
      co_return std::unexpected(head_err_);
    }
    head_read_ = true;
  }
  co_return co_await reader_->Read(b);
}

}  // namespace lunvo::transport::httpobfs

#pragma once
// HTTP/1 obfuscation: the first write leaves as one HTTP/1.1 request whose body is the bytes
// written, the first read skips the head of the server's response, and everything after that
// is the raw stream.

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/net/buffered_conn.h"
#include "common/net/forwarding_conn.h"
#include "transport/httpobfs/http_head.h"

namespace lunvo::transport::httpobfs {

struct HTTPConfig {
  std::string Method;
  std::string Host;
  std::vector<std::string> Path;  // empty: "/"
  Header Headers;                 // one value of each is picked per request
};

// The request head the first write of n bytes sends (picks are random).
RequestHead BuildObfsRequest(const HTTPConfig& cfg, size_t n);

class HttpObfsConn final : public common::net::ForwardingConn {
public:
  HttpObfsConn(NetConnPtr&& inner, HTTPConfig cfg) : common::net::ForwardingConn(std::move(inner)), cfg_(std::move(cfg)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  HTTPConfig cfg_;
  std::unique_ptr<common::net::BufReader> reader_;  // set by the first read
  bool head_read_ = false;
  Error head_err_;
  bool whandshake_ = false;
};

}  // namespace lunvo::transport::httpobfs

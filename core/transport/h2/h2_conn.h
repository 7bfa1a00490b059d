#pragma once
// The HTTP/2 stream transport: the byte stream is the body of one HTTP/2 request and of its
// response, over a connection the caller has already secured (ALPN "h2").

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "component/h2/session.h"

namespace lunvo::transport::h2 {

struct H2Config {
  std::vector<std::string> Hosts;  // one is picked at random per connection
  std::string Path;
};

// Opens an HTTP/2 client session over conn; the request is made by the first read or write.
// On failure conn is closed.
Task<Result<NetConnPtr>> StreamH2Conn(Context ctx, NetConnPtr conn, H2Config cfg);

// The outcome of an H2Conn's request, shared with the task that makes it.
struct H2Outcome;

class H2Conn final : public NetConn {
public:
  H2Conn(std::shared_ptr<component::h2::Session> session, H2Config cfg, asio::any_io_executor ex);
  ~H2Conn() override;
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  Addr LocalAddr() const override { return session_->LocalAddr(); }
  Addr RemoteAddr() const override { return session_->RemoteAddr(); }
  // A deadline ends the whole stream when it passes (the session carries no per-operation
  // deadlines).
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return SetDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  // Makes the request exactly once, whichever of a reader and a writer comes first; the other
  // waits for the same outcome. The request runs as a task of its own, so a caller whose wait
  // is cancelled leaves it to the next caller.
  Task<Result<component::h2::StreamPtr>> request();

  std::shared_ptr<component::h2::Session> session_;
  H2Config cfg_;
  asio::any_io_executor ex_;
  std::mutex mu_;
  bool started_ = false;               // guarded by mu_
  std::shared_ptr<H2Outcome> out_;
  std::shared_ptr<asio::steady_timer> timer_;  // guarded by mu_
};

}  // namespace lunvo::transport::h2

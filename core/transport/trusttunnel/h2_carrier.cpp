#include "transport/trusttunnel/carrier.h"

#include <fmt/format.h>

#include <atomic>

#include "component/h2/session.h"
#include "transport/trusttunnel/session_carrier.h"

namespace lunvo::transport::trusttunnel {

Result<int> ParseStatus(std::string_view status) {
  // Both HTTP stacks check the field; three digits are all it can be.
  if (status.size() != 3) return Fail(fmt::format("malformed :status {:?}", status));
  int code = 0;
  for (char c : status) {
    if (c < '0' || c > '9') return Fail(fmt::format("malformed :status {:?}", status));
    code = code * 10 + (c - '0');
  }
  return code;
}

namespace {

namespace h2 = component::h2;

class H2Stream final : public ConnectStream {
public:
  H2Stream(h2::StreamPtr s, Addr local, Addr remote) : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  Task<Result<int>> Status() override {
    auto head = co_await s_->Head();
    if (!head) co_return std::unexpected(head.error());
    co_return ParseStatus(h2::HeaderValue(*head, ":status"));
  }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await s_->Read(b);
    if (!n && n.error().Is(errors::EOF_())) ended_ = true;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return s_->Write(b); }
  void CloseWrite() override { s_->CloseWrite(); }
  void Reset() override { s_->Reset(); }
  bool PeerEnded() const override { return ended_; }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

private:
  h2::StreamPtr s_;
  Addr local_, remote_;
  std::atomic<bool> ended_{false};
};

struct H2Traits {
  using Session = h2::Session;
  SecureDialFunc dial;

  Task<Result<std::shared_ptr<h2::Session>>> Connect(Context ctx) {
    auto dialing = dial(ctx);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return std::unexpected(conn.error());
    co_return h2::Session::Client(std::move(*conn));
  }

  static Task<Result<ConnectStreamPtr>> Open(std::shared_ptr<h2::Session> session, const ConnectRequest& req) {
    // Plain CONNECT: the target is the authority, and there is neither scheme nor path.
    const h2::Headers headers{{":method", "CONNECT"},
                              {":authority", req.Authority},
                              {"user-agent", req.UserAgent},
                              {"proxy-authorization", req.ProxyAuthorization}};
    auto s = session->Open(headers, req.HasBody);
    if (!s) co_return std::unexpected(s.error());
    co_return ConnectStreamPtr(std::make_shared<H2Stream>(std::move(*s), session->LocalAddr(), session->RemoteAddr()));
  }
};

}  // namespace

CarrierPtr NewH2Carrier(SecureDialFunc dial, std::chrono::steady_clock::duration idleTimeout) {
  return std::make_shared<SessionCarrier<H2Traits>>(H2Traits{std::move(dial)}, idleTimeout);
}

}  // namespace lunvo::transport::trusttunnel

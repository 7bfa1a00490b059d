/*
 * Runs one smux client stream over a carrier connection and returns it as an ordinary connection
 * that also owns the session beneath it.
 */
#include "transport/gost/mux.h"

#include "common/net/forwarding_conn.h"
#include "transport/smux/smux.h"

namespace lunvo::transport::gost {

namespace {

class muxConn final : public common::net::ForwardingConn {
public:
  muxConn(NetConnPtr&& stream, smux::SessionPtr session)
      : BasicForwardingConn(std::move(stream)), session_(std::move(session)) {}
  ~muxConn() override { (void)Close(); }
  Result<void> Close() override {
    // Both results are taken before either is judged, so a stream that fails to close still has
    // its session closed.
    auto r = inner_->Close();
    auto s = session_->Close();
    return r ? s : r;
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  smux::SessionPtr session_;
};

}  // namespace

Task<Result<NetConnPtr>> NewMuxConn(NetConnPtr carrier) {
  smux::Config cfg;
  cfg.Version = 1;
  cfg.KeepAliveDisabled = true;
  cfg.KeepAliveInterval = std::chrono::seconds(10);
  cfg.KeepAliveTimeout = std::chrono::seconds(30);
  cfg.MaxFrameSize = 32768;
  cfg.MaxReceiveBuffer = 4194304;
  cfg.MaxStreamBuffer = 65536;
  // carrier is moved away here, so the later failure path has to close the session instead.
  auto session = smux::Client(std::move(carrier), cfg);
  if (!session) co_return Fail(session.error());
  auto stream = co_await (*session)->OpenStream();
  if (!stream) {
    (void)(*session)->Close();
    co_return Fail(stream.error());
  }
  // Stream and session move into one object, which keeps the session alive for as long as the
  // stream is in use.
  co_return NetConnPtr(std::make_unique<muxConn>(std::move(*stream), std::move(*session)));
}

}  // namespace lunvo::transport::gost

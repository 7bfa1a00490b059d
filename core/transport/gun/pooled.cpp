/*
 * Keeps one lazily made client per pool and opens every tunnel stream through it, with the mutex
 * guarding its creation and its closing; closing before the first dial does nothing.
 */
#include "transport/gun/pooled.h"

namespace lunvo::transport::gun {

Pool::Pool(PooledOptions options)
    : options_(std::move(options)), maxConn_(options_.MaxConnections), minStreams_(options_.MinStreams),
      maxStreams_(options_.MaxStreams) {
  // Only all three at 0 brings the default; limits of 0, 0 and 8 stay as given.
  if (maxConn_ == 0 && minStreams_ == 0 && maxStreams_ == 0) maxConn_ = 1;
}

Task<Result<NetConnPtr>> Pool::Dial(Context) {
  auto ex = co_await asio::this_coro::executor;
  Client* client = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!client_) {
      auto maker = [ex, cfg = options_.Settings, tls = options_.TLS, dial = options_.Dial]() {
        return Transport::New(dial, tls, cfg, ex);
      };
      client_ = std::make_unique<Client>(std::move(maker), maxConn_, minStreams_, maxStreams_);
    }
    // The pointer stays valid after the lock is released, because client_ is set once and not
    // reset while the pool lives.
    client = client_.get();
  }
  co_return client->Dial();
}

Result<void> Pool::Close() {
  std::lock_guard lock(mu_);
  if (!client_) return {};
  return client_->Close();
}

bool RegisterGrpcClientTransport() {
  return RegisterClientTransport(
      "grpc", {.Make = TypedPooledMaker<PooledOptions>("grpc", [](const PooledOptions& o) -> Result<PooledTransportPtr> {
                 return PooledTransportPtr(std::make_shared<Pool>(o));
               })});
}

}  // namespace lunvo::transport::gun

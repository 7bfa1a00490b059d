#pragma once
// The gRPC tunnel as the transport registry's pooled transport "grpc": one per outbound, whose
// streams share the client's HTTP/2 connections (made on the first dial, on that dial's
// executor), closed with the outbound.

#include <array>
#include <mutex>
#include <optional>

#include "transport/gun/transport.h"
#include "transport/registry/registry.h"

namespace lunvo::transport::gun {

// The settings record of "grpc".
struct PooledOptions {
  gun::Config Settings;
  std::optional<tls::TLSConfig> TLS;  // absent: h2c
  // The pool's limits; max-connections 1 when all three are 0.
  int MaxConnections = 0, MinStreams = 0, MaxStreams = 0;
  // Opens the connection to the server (the outbound's dialer); its error is the dial's.
  DialFn Dial;
};

class Pool final : public PooledTransport {
public:
  explicit Pool(PooledOptions options);
  // One more tunnel stream; the stream itself reports a failure of its connection.
  Task<Result<NetConnPtr>> Dial(Context ctx) override;
  Result<void> Close() override;
  std::array<int, 3> Limits() const { return {maxConn_, minStreams_, maxStreams_}; }
  const gun::Config& Config() const { return options_.Settings; }
  const std::optional<tls::TLSConfig>& TLS() const { return options_.TLS; }

private:
  PooledOptions options_;
  int maxConn_, minStreams_, maxStreams_;
  std::mutex mu_;
  std::unique_ptr<Client> client_;  // guarded by mu_
};

// Makes "grpc" known to the transport registry; false when the name was taken.
bool RegisterGrpcClientTransport();

}  // namespace lunvo::transport::gun

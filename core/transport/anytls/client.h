#pragma once
// The AnyTLS client: every new TLS connection to the server starts with the preamble (the
// password's SHA-256, a 2-byte big-endian padding length N and N zero bytes, in one write),
// then carries a session of the pool; every proxied connection is one stream whose first bytes
// are its destination in SOCKS address form.

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "constant/adapter.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/pool.h"
#include "transport/tls/tls.h"

namespace lunvo::transport::anytls {

// The preamble's fixed part and the buffer it is built in: N is capped so that the whole
// preamble fits one TLS record.
inline constexpr size_t kPreambleBuffer = 16384;
inline constexpr size_t kPreambleFixed = 34;
inline constexpr size_t kMaxPreamblePadding = kPreambleBuffer - kPreambleFixed;

std::array<uint8_t, 32> PasswordHash(std::string_view password);
// N is the first size of packet 0 when it is a positive size, else 0.
std::vector<std::byte> BuildPreamble(const std::array<uint8_t, 32>& hash, const padding::Factory* scheme);

// "client" of the session settings.
std::string ClientName();

struct ClientOptions {
  std::string password;
  std::chrono::steady_clock::duration idleCheckInterval{};
  std::chrono::steady_clock::duration idleTimeout{};
  int64_t minIdleSession = 0;
  std::string server;  // "host:port"
  constant::DialerPtr dialer;
  tls::TLSConfig tls;
};

class Client {
public:
  explicit Client(ClientOptions o);
  ~Client();

  // A stream whose first write was socksAddr (the destination in SOCKS form).
  Task<Result<NetConnPtr>> CreateProxy(Context ctx, std::vector<uint8_t> socksAddr);
  Result<void> Close();

  const padding::HolderPtr& Padding() const { return padding_; }
  session::Pool& Pool() { return *pool_; }

private:
  Task<Result<NetConnPtr>> createOutboundTLSConnection(Context ctx);

  std::array<uint8_t, 32> passwordSha256_;
  ClientOptions opt_;
  padding::HolderPtr padding_;
  session::PoolPtr pool_;
};

}  // namespace lunvo::transport::anytls

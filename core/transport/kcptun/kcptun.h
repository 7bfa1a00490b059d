#pragma once
// The kcptun client: proxy streams as streams of a multiplexer session (smux) that runs, with
// optional Snappy compression, over a KCP session on UDP with forward error correction headers
// and a block crypt. The client keeps Conn sessions, hands streams out round-robin and renews a
// session that died or expired.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "transport/kcptun/crypt.h"
#include "transport/smux/smux.h"

namespace lunvo::transport::kcptun {

// The pre-shared key used when "key" is empty; a setting of the build.
#ifndef LUNVO_KCPTUN_DEFAULT_KEY
#define LUNVO_KCPTUN_DEFAULT_KEY "my plain words"
#endif
inline constexpr const char* kDefaultKey = LUNVO_KCPTUN_DEFAULT_KEY;

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int64_t Conn = 0;
  int64_t AutoExpire = 0;
  int64_t ScavengeTTL = 0;
  int64_t MTU = 0;
  int64_t RateLimit = 0;
  int64_t SndWnd = 0;
  int64_t RcvWnd = 0;
  int64_t DataShard = 0;
  int64_t ParityShard = 0;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int64_t NoDelay = 0;
  int64_t Interval = 0;
  int64_t Resend = 0;
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t SmuxVer = 0;
  int64_t SmuxBuf = 0;
  int64_t FrameSize = 0;
  int64_t StreamBuf = 0;
  int64_t KeepAlive = 0;

  // Gives every unset (empty or 0) setting its default, applies the mode's timing preset, lowers
  // a multiplexer version above 2 and warns about an auto-expiry below the scavenge TTL.
  void FillDefaults();
};

// The crypt Crypt names: its kind and key (derived from Key by PBKDF2-HMAC-SHA1 with the
// protocol's salt, 4096 rounds, 32 bytes), or none for "null" (datagrams without crypt header).
// An unknown name means AES-256 and sets Crypt to "aes". A kind this build lacks is an error.
struct BlockSpec {
  std::string Kind;
  std::vector<uint8_t> Key;
};
Result<std::optional<BlockSpec>> NewBlock(Config& config);
// The crypt names NewBlock knows ("null" first).
std::vector<std::string> CryptNames();

// The caller's datagram socket towards the server, with the server's address.
using DialFunc = std::function<Task<Result<std::pair<NetPacketConnPtr, Addr>>>(Context)>;

class Client {
public:
  // Copies config, fills its defaults and chooses the crypt; no network activity.
  static Result<std::shared_ptr<Client>> New(Config config);
  ~Client();

  // A new stream on the next session in turn, making that session first when it has none, or
  // its session closed or expired. Dial, KCP, multiplexer set-up and stream errors are returned.
  Task<Result<NetConnPtr>> OpenStream(Context ctx, DialFunc dial);
  // Ends the scavenger; sessions already opened stay as they are. Never fails.
  Result<void> Close();

  const Config& config() const { return config_; }

  struct State;

private:
  explicit Client(Config c) : config_(std::move(c)) {}
  Task<Result<smux::SessionPtr>> createConn(Context ctx, const DialFunc& dial);

  Config config_;
  std::optional<BlockSpec> block_;
  std::shared_ptr<State> s_;
};

// Copies config, fills its defaults and chooses the crypt; no network activity.
inline Result<std::shared_ptr<Client>> NewClient(Config config) { return Client::New(std::move(config)); }

// The KCP session settings of a filled config, with a fresh crypt of block.
struct SessionOptions;
Result<SessionOptions> MakeSessionOptions(const Config& config, const std::optional<BlockSpec>& block, uint32_t conv);

// The kcptun server: KCP sessions accepted on a datagram socket, each carrying a multiplexer
// session whose every stream goes to the handler. A session is known by its client's address
// and starts with the first datagram from it that opens under the crypt.
class Server {
public:
  // Copies config, fills its defaults and chooses the crypt. On the built-in default key it
  // warns that every user who keeps that key shares one.
  static Result<std::shared_ptr<Server>> New(Config config);
  using Handler = std::function<void(NetConnPtr&&)>;
  // Serves pc until reading it fails (its Close), and gives that error; sessions and streams
  // already accepted go on.
  Task<Result<void>> Serve(std::shared_ptr<NetPacketConn> pc, Handler handler) const;
  const Config& config() const { return config_; }

private:
  explicit Server(Config c) : config_(std::move(c)) {}
  Config config_;
  std::optional<BlockSpec> block_;
};
inline Result<std::shared_ptr<Server>> NewServer(Config config) { return Server::New(std::move(config)); }

// The multiplexer settings a session uses.
smux::Config SmuxConfig(const Config& config);

}  // namespace lunvo::transport::kcptun

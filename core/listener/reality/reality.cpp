/*
 * Turns a REALITY entry into server settings and puts the handshake in front of a listener's
 * accepts. Build decodes the entry, stops at the first bad value, and stores the result in a
 * Builder that is const from then on. NewListener passes accepted connections to handshake, which
 * reads the settings from that shared Builder. The DialDest closure inside them holds the tunnel,
 * so the tunnel lives as long as the settings do.
 */
#include "listener/reality/reality.h"

#include <fmt/format.h>

#include "common/convert/convert.h"
#include "common/net/handle_context_listener.h"
#include "listener/inner/inner.h"
#include "listener/kit/kit.h"
#include "log/log.h"

namespace lunvo::listener::reality {
namespace {

Task<Result<NetConnPtr>> dialDest(std::shared_ptr<constant::Tunnel> tunnel, std::string dest, std::string proxy) {
  // The dispatcher takes the other end of an in-memory pair: nothing here waits.
  co_return inner::HandleTcp(tunnel, dest, proxy);
}

Task<Result<NetConnPtr>> handshake(Context ctx, NetConnPtr conn, std::shared_ptr<const Builder> b) {
  // The handshake deadline runs from this accept: through REALITY and, for our own clients,
  // through the inbound's handshake behind it, until its handler clears it.
  auto hs = component::tlsserver::RealityServerHandshake(std::move(conn), b->ServerConfig(), kit::HandshakeDeadline());
  co_return co_await WithContext(ctx, std::move(hs));
}

}  // namespace

Result<std::shared_ptr<const Builder>> Config::Build(std::shared_ptr<constant::Tunnel> tunnel) const {
  component::tlsserver::RealityServerConfig c;
  c.ServerNames.insert(ServerNames.begin(), ServerNames.end());
  // The decoder takes no padding here, and a well-formed text can still have the wrong length:
  // "AAAA" decodes to three bytes and fails the size check, which must stay ahead of the unchecked
  // std::copy.
  auto key = common::convert::DecodeBase64(PrivateKey, common::convert::Alphabet::URL, false);
  if (!key) return Fail(Errorf("decode private key: %w", key.error()));
  if (key->size() != 32) return Fail("invalid private key");
  std::copy(key->begin(), key->end(), c.PrivateKey.begin());
  c.MaxTimeDifference = std::chrono::nanoseconds(MaxTimeDifference * 1000);
  for (size_t i = 0; i < ShortID.size(); ++i) {
    const std::string& s = ShortID[i];
    if (s.size() > 17) return Fail(fmt::format("invalid short_id[{}]: {}", i, s));
    // Starts zeroed, so a short entry is padded on the right: "ab" becomes 0xab and seven zero
    // bytes, the same ID as "ab00", and the set keeps one of them.
    std::array<uint8_t, 8> id{};
    const auto nibble = [](char ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    Error bad;
    if (s.size() % 2 != 0) bad = Error::New("encoding/hex: odd length hex string");
    for (size_t j = 0; !bad && j + 1 < s.size(); j += 2) {
      const int hi = nibble(s[j]), lo = nibble(s[j + 1]);
      if (hi < 0 || lo < 0) {
        bad = Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(hi < 0 ? s[j] : s[j + 1])));
      } else if (j / 2 < id.size()) {
        id[j / 2] = static_cast<uint8_t>(hi << 4 | lo);
      } else {
        bad = Error::New("encoding/hex: short id longer than 8 bytes");
      }
    }
    if (bad) return Fail(Errorf("decode short_id[{}] '{}': %w", bad, i, s));
    c.ShortIDs.insert(id);
  }
  // dialDest gets its own copies as coroutine parameters; a coroutine written as this lambda would
  // read captures that may be gone once it resumes.
  c.DialDest = [tunnel, dest = Dest, proxy = Proxy] { return dialDest(tunnel, dest, proxy); };
  const auto limit = [](const RealityLimitFallback& l) {
    return component::tlsserver::RealityLimitFallback{l.AfterBytes, l.BytesPerSec, l.BurstBytesPerSec};
  };
  c.LimitFallbackUpload = limit(LimitFallbackUpload);
  c.LimitFallbackDownload = limit(LimitFallbackDownload);
  return std::shared_ptr<const Builder>(std::make_shared<Builder>(std::move(c)));
}

NetListenerPtr Builder::NewListener(NetListenerPtr listener) const {
  // shared_from_this needs a Builder already owned by a shared_ptr, as Build makes it; the
  // captured copy lets the listener outlive the caller's reference.
  std::shared_ptr<const Builder> self = shared_from_this();
  return common::net::NewHandleContextListener(
      Context::Background(), std::move(listener),
      [self](Context ctx, NetConnPtr&& conn) { return handshake(std::move(ctx), std::move(conn), self); },
      [](const std::string& what) { log::Errorln("reality server panic: {}", what); });
}

}  // namespace lunvo::listener::reality

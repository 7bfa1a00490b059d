#pragma once
// Encrypted Client Hello inputs for the TLS layers: the config list a client encrypts its inner
// hello with, and the keys a server decrypts with. The encryption itself is the TLS client's.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "component/tls/config.h"
#include "component/tlsclient/config.h"

namespace lunvo::component::ech {

// Where an outbound gets its ECHConfigList: a fixed list, or the server's HTTPS DNS record
// looked up at dial time (so each handshake may get a different list).
struct Config {
  std::function<Task<Result<std::vector<uint8_t>>>(const Context& ctx, std::string server_name)>
      GetEncryptedClientHelloConfigList;
};

// Sets the list on a client configuration of any TLS library and raises a set minimum or
// maximum version below TLS 1.3 to TLS 1.3 (ECH exists in TLS 1.3 only); unset versions stay.
template <typename TLSConfig>
void ApplyConfigList(TLSConfig& conf, std::vector<uint8_t> list) {
  conf.EncryptedClientHelloConfigList = std::move(list);
  if (conf.MinVersion != 0 && conf.MinVersion < tls::VersionTLS13) conf.MinVersion = tls::VersionTLS13;
  if (conf.MaxVersion != 0 && conf.MaxVersion < tls::VersionTLS13) conf.MaxVersion = tls::VersionTLS13;
}

// Just before a handshake: asks cfg (null: nothing to do) for the list for conf.ServerName and
// applies it. A failed look-up fails with "resolve ECH config error: <its error>". conf must
// stay alive until the task completes.
Task<Result<void>> ClientHandle(std::shared_ptr<const Config> cfg, Context ctx, tls::Config& conf);
// The same for a configuration of our fingerprinting client (after UConfig), whose handshake
// then encrypts its browser-shaped hello to the list.
Task<Result<void>> ClientHandleFingerprint(std::shared_ptr<const Config> cfg, Context ctx, tlsclient::Config& conf);

// The "ECH KEYS" wire format: entries of a 2-byte length and a private key, then a 2-byte
// length and one ECHConfig. Errors: "error parsing private key", "error parsing config",
// "empty ECH keys".
[[nodiscard]] Result<std::vector<tls::EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> data);

struct LoadOptions {
  Duration settle = std::chrono::milliseconds(100);  // quiet time before a reload
  // Told about each reload from the file (absent error: installed); for tests.
  std::function<void(const Error&)> on_reload;
};

// Installs the server's ECH keys as conf.GetEncryptedClientHelloKeys: from PEM text holding
// exactly one "ECH KEYS" block, or else from the file it names (resolved under the data
// directory, which must allow it; followed for changes, a broken file keeps the keys loaded).
// An empty text does nothing. Fails with "parse ECH keys failed, maybe format error:<PEM
// error>, or path error: <path error>".
[[nodiscard]] Result<void> LoadECHKey(std::string_view key, tls::Config& conf, const LoadOptions& options = {});

}  // namespace lunvo::component::ech

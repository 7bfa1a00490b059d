/*
 * Supplies the two sides of Encrypted Client Hello with their inputs. For a client it awaits the
 * config list and applies it to the TLS configuration. For a server it parses PEM text, or a file
 * when the text does not parse, and installs a callback that returns the keys. File keys sit in a
 * shared state that a watcher reloads; key lists are immutable and are replaced whole, so a
 * handshake keeps the list it was given.
 */
#include "component/ech/ech.h"

#include <shared_mutex>

#include "component/ca/file_watcher.h"
#include "component/tls/key_pair.h"
#include "component/tls/pem.h"
#include "constant/path.h"
#include "constant/safe_file.h"

namespace lunvo::component::ech {

namespace {

using Keys = tls::EncryptedClientHelloKeys;

Result<Keys> loadECHKey(std::string_view text) {
  std::string_view rest;
  auto block = tls::PemDecode(text, &rest);
  // Anything left after the first block is refused, even a single stray character.
  if (!block || block->Type != "ECH KEYS" || !rest.empty()) return Fail("invalid ECH keys pem");
  const auto* p = reinterpret_cast<const uint8_t*>(block->Bytes.data());
  auto keys = UnmarshalECHKeys(std::span<const uint8_t>(p, block->Bytes.size()));
  if (!keys) return Fail(Errorf("parse ECH keys: %w", keys.error()));
  return std::make_shared<const std::vector<tls::EncryptedClientHelloKey>>(std::move(*keys));
}

// Keys loaded from a file and replaced whenever it changes into valid keys.
struct FileKeys {
  std::string path;
  std::function<void(const Error&)> on_reload;
  mutable std::shared_mutex mu;
  Keys current;  // guarded by mu
  // Declared last, so it is destroyed before the keys and the mutex.
  std::unique_ptr<ca::FileWatcher> watcher;

  Keys get() const {
    std::shared_lock lk(mu);
    return current;
  }
  // Reads and parses without the lock, which covers just the pointer swap, so handshakes are not
  // held up by file access. On failure current is left alone.
  void reload() {
    auto text = constant::ReadSafeFile(constant::Path(), path);
    Result<Keys> keys = text ? loadECHKey(*text) : Result<Keys>(Fail(text.error()));
    if (keys) {
      std::unique_lock lk(mu);
      current = std::move(*keys);
    }
    // Called after the lock is released, so the callback may fetch the keys. Moving the value out
    // leaves keys in its success state, so the test still holds.
    if (on_reload) on_reload(keys ? Error() : keys.error());
  }
};

}  // namespace

namespace {
template <typename TLSConfig>
Task<Result<void>> clientHandle(std::shared_ptr<const Config> cfg, Context ctx, TLSConfig& conf) {
  if (!cfg || !cfg->GetEncryptedClientHelloConfigList) co_return Result<void>{};
  // cfg is held by value in this coroutine, which keeps the function and its captures alive during
  // the wait.
  auto list = co_await cfg->GetEncryptedClientHelloConfigList(ctx, conf.ServerName);
  if (!list) co_return Fail(Errorf("resolve ECH config error: %w", list.error()));
  ApplyConfigList(conf, std::move(*list));
  co_return Result<void>{};
}
}  // namespace

Task<Result<void>> ClientHandle(std::shared_ptr<const Config> cfg, Context ctx, tls::Config& conf) {
  return clientHandle(std::move(cfg), std::move(ctx), conf);
}

Task<Result<void>> ClientHandleFingerprint(std::shared_ptr<const Config> cfg, Context ctx, tlsclient::Config& conf) {
  return clientHandle(std::move(cfg), std::move(ctx), conf);
}

Result<std::vector<tls::EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> data) {
  std::vector<tls::EncryptedClientHelloKey> keys;
  // Takes one length-prefixed field off the front of data, or returns false if it is cut short.
  // The length is big-endian: bytes 01 02 mean 258. With 00 05 01 the field needs 7 bytes but 3
  // are there, so it fails before anything is copied.
  auto field = [&data](std::vector<uint8_t>& out) {
    if (data.size() < 2) return false;
    const size_t n = static_cast<size_t>((data[0] << 8) | data[1]);
    if (data.size() < 2 + n) return false;
    out.assign(data.begin() + 2, data.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(2 + n);
    return true;
  };
  while (!data.empty()) {
    tls::EncryptedClientHelloKey key;
    if (!field(key.PrivateKey)) return Fail("error parsing private key");
    if (!field(key.Config)) return Fail("error parsing config");
    keys.push_back(std::move(key));
  }
  if (keys.empty()) return Fail("empty ECH keys");
  return keys;
}

Result<void> LoadECHKey(std::string_view key, tls::Config& conf, const LoadOptions& options) {
  if (key.empty()) return {};
  auto from_text = loadECHKey(key);
  if (from_text) {
    conf.GetEncryptedClientHelloKeys = [keys = std::move(*from_text)](const tls::ClientHelloInfo&) -> Result<Keys> {
      return keys;
    };
    return {};
  }

  const auto& data_dir = constant::Path();
  const std::string path = data_dir.Resolve(key);
  Error path_error;
  Result<Keys> from_file = Fail("not loaded");
  if (auto text = constant::ReadSafeFile(data_dir, path); !text) {
    path_error = text.error();
  } else {
    from_file = loadECHKey(*text);
    if (!from_file) path_error = from_file.error();
  }
  if (path_error) {
    // Both errors appear in the text, but the path error is the wrapped one, so Is() matches it.
    return Fail(Error::Wrap(fmt::format("parse ECH keys failed, maybe format error:{}, or path error: {}",
                                        from_text.error().message(), path_error.message()),
                            path_error));
  }

  auto state = std::make_shared<FileKeys>();
  // Filled in before the watcher starts, since reload reads path and on_reload without a lock.
  state->path = path;
  state->on_reload = options.on_reload;
  state->current = std::move(*from_file);
  // The state owns the watcher, so a strong reference in its callback would form a cycle and
  // neither would be freed.
  std::weak_ptr<FileKeys> weak = state;
  ca::FileWatcher::Options watch;
  watch.settle = options.settle;
  // Without a watcher the keys simply stay as loaded.
  if (auto watcher = ca::FileWatcher::Start({path}, [weak] {
        if (auto s = weak.lock()) s->reload();
      }, watch)) {
    state->watcher = std::move(*watcher);
  }
  // The callback owns the state, so the file is followed for as long as some copy of this function
  // exists.
  conf.GetEncryptedClientHelloKeys = [state](const tls::ClientHelloInfo&) -> Result<Keys> { return state->get(); };
  return {};
}

}  // namespace lunvo::component::ech

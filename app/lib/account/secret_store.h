#pragma once
// Where the session token and a remembered password live: the desktop's secret store
// (Secret Service, through libsecret) when one answers, otherwise the owner-only preference
// file, with a one-time warning in the log. libsecret's calls block on D-Bus, so they run
// one after another on a worker thread of their own; results come back on the event loop
// in the order the calls were made.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

namespace lunvo::app {
class Preferences;
}

namespace lunvo::app::account {

class SecretStore {
public:
  virtual ~SecretStore() = default;
  // Each done runs once, on the event loop.
  virtual void store(const std::string& key, const std::string& value, std::function<void(bool)> done) = 0;
  virtual void lookup(const std::string& key, std::function<void(std::optional<std::string>)> done) = 0;
  virtual void remove(const std::string& key, std::function<void(bool)> done) = 0;
};

// The preference file alone (the store of last resort, and what tests use where the secret
// store does not matter).
class PreferenceSecretStore final : public SecretStore {
public:
  explicit PreferenceSecretStore(Preferences& prefs) : m_prefs(prefs) {}
  void store(const std::string& key, const std::string& value, std::function<void(bool)> done) override;
  void lookup(const std::string& key, std::function<void(std::optional<std::string>)> done) override;
  void remove(const std::string& key, std::function<void(bool)> done) override;

private:
  Preferences& m_prefs;
};

// The desktop's secret store first, the preference file when it cannot be reached.
class DesktopSecretStore final : public QObject, public SecretStore {
  Q_OBJECT
public:
  explicit DesktopSecretStore(Preferences& prefs, QObject* parent = nullptr);
  ~DesktopSecretStore() override;
  void store(const std::string& key, const std::string& value, std::function<void(bool)> done) override;
  void lookup(const std::string& key, std::function<void(std::optional<std::string>)> done) override;
  void remove(const std::string& key, std::function<void(bool)> done) override;
  // True once the secret store failed to answer and the preference file took over.
  bool usingFallback() const { return m_fallback->load(); }

private:
  class Worker;
  Preferences& m_prefs;
  PreferenceSecretStore m_file;
  std::shared_ptr<std::atomic<bool>> m_fallback = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Worker> m_worker;
  bool m_warned = false;
  void warnOnce();
};

}  // namespace lunvo::app::account

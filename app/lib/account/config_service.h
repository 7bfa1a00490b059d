#pragma once
// The service's remote configuration: the same document from object-storage buckets and from
// DNS TXT records (read through DNS-over-HTTPS JSON resolvers); every source is read at once
// and the first valid document wins. Then the API hosts it lists are probed at once and the
// first that answers becomes the account client's base URL.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "account/http_call.h"
#include "common/json.h"

class QNetworkAccessManager;

namespace lunvo::app::account {

class ApiService;

struct Carousel {
  std::string carouselImages;
  std::string carouselAddress;
  static Result<Carousel> fromJson(const Json& obj);
  friend bool operator==(const Carousel&, const Carousel&) = default;
};

struct RemoteConfig {
  std::string hostSource;
  std::string customer;
  std::string crisp;
  std::optional<std::string> chatra;
  std::string inviteLink;
  std::string updateUrl;
  std::int64_t notice = 0;
  std::int64_t trafficDetails = 0;
  std::int64_t onlineTicket = 0;
  std::vector<std::string> hosts;
  std::vector<Carousel> carousel;
  std::vector<std::string> campusHosts;
  std::optional<std::string> haoUrl;
  std::optional<std::string> tosUrl;
  // Rejects a missing or mistyped required key.
  static Result<RemoteConfig> fromJson(const Json& obj);
  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

struct ConfigError {
  std::string message;
  std::string code;
  std::optional<std::string> source;
  QDateTime timestamp = QDateTime::currentDateTime();
  ConfigError(std::string message, std::string code, std::optional<std::string> source = std::nullopt)
      : message(std::move(message)), code(std::move(code)), source(std::move(source)) {}
  // "ConfigError(CODE): message " and "from source" when there is one.
  std::string toString() const;
};

template <class T>
struct FetchResult {
  std::optional<T> data;
  std::optional<ConfigError> error;
};

struct ConfigSettings {
  // Three object-storage addresses of the document and one bare domain with its TXT records.
  std::vector<std::string> sources;
  // The four resolvers' hosts, in order: DNS-ALI, DNS-TENCENT, DNS-GOOGLE, DNS-CLOUDFLARE
  // (an entry may carry a scheme and port; a bare host means https).
  std::vector<std::string> resolvers;
  QString apiKey;
  Timeouts timeouts{.connect = std::chrono::seconds(15), .send = std::chrono::seconds(10),
                    .receive = std::chrono::seconds(15)};
  std::chrono::milliseconds retryBase{200};  // 200, 400, 800 ms
  // Hosts and names the remote document may never pin (the application's own API and
  // update hosts are added from the document itself).
  std::vector<std::string> ownHosts;
  // Test hook: accept plain http to a loopback address wherever https is asked for.
  bool allowLoopbackHttp = false;
};

// The build's settings (CMake cache variables), with the loopback-only test override
// LUNVO_ACCOUNT_TEST_ENDPOINTS applied (see the notes on the account package).
ConfigSettings defaultConfigSettings();

class ConfigService final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasConfig READ hasConfig NOTIFY configChanged)
  Q_PROPERTY(QVariantMap config READ configMap NOTIFY configChanged)
  Q_PROPERTY(QVariantMap lastErrorMap READ lastErrorMap NOTIFY lastErrorChanged)

public:
  static constexpr int kMaxAttempts = 4;
  inline static const char* const kConfigFileName = "ConFigOss.json";

  ConfigService(ConfigSettings settings, QObject* parent = nullptr);
  ~ConfigService() override;

  void setApiService(ApiService* api) { m_api = api; }
  const ConfigSettings& settings() const { return m_settings; }

  const std::optional<RemoteConfig>& cachedConfig() const { return m_cached; }
  const std::optional<ConfigError>& lastError() const { return m_lastError; }

  // Every source at once; the first valid document, or the CONFIG_ERROR of all failures.
  void fetchConfig(std::function<void(std::expected<RemoteConfig, ConfigError>)> done);
  // Probes the cached document's hosts (reading it first when none is cached).
  void findAvailableHost(std::function<void(std::optional<std::string>)> done);
  // A fresh document and a host installed as the base URL.
  void checkAvailability(std::function<void(bool)> done);
  Q_INVOKABLE void checkAvailabilityFromQml();

  bool hasConfig() const { return m_cached.has_value(); }
  QVariantMap configMap() const;
  QVariantMap lastErrorMap() const;

  // Internal steps, public for their tests.
  static std::optional<Json> decodeConfigData(const QByteArray& body);
  // The document of a resolver's parsed reply, or none.
  std::optional<RemoteConfig> processDnsTxtResponse(const Json& reply) const;
  void checkHost(const std::string& host, std::function<void(FetchResult<std::string>)> done);

Q_SIGNALS:
  void configChanged();
  void lastErrorChanged();
  void availabilityChecked(bool ok);

private:
  void fetchFromUrl(const std::string& source, std::function<void(FetchResult<RemoteConfig>)> done);
  void fetchFromDnsTxtRecord(const std::string& domain, std::function<void(FetchResult<RemoteConfig>)> done);
  void fetchTxtFromDoh(std::size_t resolver, const std::string& domain,
                       std::function<void(std::optional<RemoteConfig>)> done);
  void requestWithRetry(const QUrl& url, std::vector<std::pair<QByteArray, QByteArray>> headers,
                        std::function<void(HttpOutcome)> done, int attempt = 0);
  Result<RemoteConfig> buildChecked(const Json& doc) const;
  void setLastError(std::optional<ConfigError> e);

  ConfigSettings m_settings;
  ApiService* m_api = nullptr;
  QNetworkAccessManager* m_manager;
  std::optional<RemoteConfig> m_cached;
  std::optional<ConfigError> m_lastError;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The start-up step: waits a second, then the availability check; only logs.
void initApp(ConfigService& config, std::function<void()> done, std::chrono::milliseconds delay = std::chrono::seconds(1));

}  // namespace lunvo::app::account

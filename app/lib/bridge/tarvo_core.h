#pragma once
// The one object through which the application talks to the core: builds each request's
// data, calls the protocol client with the right result type and time-out, and turns replies
// into records. Results arrive through callbacks on the event loop.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "bridge/tarvo_handler.h"
#include "models/common.h"
#include "models/protocol.h"

namespace lunvo::app {

class TarvoCore {
public:
  template <class T>
  using Done = std::function<void(T)>;

  explicit TarvoCore(TarvoHandler& transport) : m_transport(transport) {}

  // Copies the built-in geodata files into the home directory when missing.
  static Result<void> initGeo(const QString& homeDir, const QString& assetsDir);
  void init(const QString& homeDir, Done<bool> done);
  void isInit(Done<bool> done);
  void setState(const CoreState& state, Done<bool> done);
  void updateConfig(const UpdateConfigParams& params, Done<std::string> done);
  void validateConfig(const std::string& text, Done<std::string> done);
  void getProxiesGroups(Done<Result<std::vector<Group>>> done);
  void changeProxy(const ChangeProxyParams& params, Done<std::string> done);
  void getDelay(const std::string& testUrl, const std::string& proxyName, Done<Result<Delay>> done);
  void getTraffic(Done<Result<Traffic>> done);
  void getTotalTraffic(Done<Result<Traffic>> done);
  void resetTraffic();
  void getConnections(Done<Result<std::vector<Connection>>> done);
  void closeConnections();
  void closeConnection(const std::string& id);
  void getExternalProviders(Done<Result<std::vector<ExternalProvider>>> done);
  void getExternalProvider(const std::string& name, Done<Result<std::optional<ExternalProvider>>> done);
  void updateGeoData(const UpdateGeoDataParams& params, Done<std::string> done);
  void startListener(Done<bool> done = {});
  void stopListener(Done<bool> done = {});
  void startLog();
  void stopLog();
  void requestGc();
  void getMemory(Done<Result<std::int64_t>> done);

  // Where the geodata assets ship; the process exits when they cannot be copied.
  void setAssetsDir(QString dir) { m_assetsDir = std::move(dir); }
  void setOnGeoFailure(std::function<void(const std::string&)> f) { m_onGeoFailure = std::move(f); }

private:
  TarvoHandler& m_transport;
  QString m_assetsDir;
  std::function<void(const std::string&)> m_onGeoFailure;
};

// The "getProxies" reply as groups: "GLOBAL" first, then the groups "GLOBAL" lists, members
// resolved to their objects.
Result<std::vector<Group>> decodeProxiesGroups(const std::string& reply);
Result<std::vector<ExternalProvider>> decodeExternalProviders(const std::string& reply);
// The "getConnections" reply: its "connections" list (none when absent); a reply that is not a
// JSON object, or a list entry that is not a connection, is an error.
Result<std::vector<Connection>> decodeConnections(const std::string& reply);

}  // namespace lunvo::app

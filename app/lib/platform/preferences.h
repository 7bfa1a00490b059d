#pragma once
// The preference store: typed values by key in one JSON file of the data directory, written
// whole and atomically (owner-only). The configuration lives under "config"; an older form of
// the core settings is read once from "tarvo_config" and removed.
#include <optional>
#include <string>

#include <QString>

#include "common/json.h"
#include "models/config.h"
#include "models/tarvo_config.h"

namespace lunvo::app {

class Preferences {
public:
  Preferences(QString filePath, const SecretBox& box);

  // False when the store's file exists but cannot be read; every read then gives none and
  // every write false.
  bool isInit() const { return m_open; }
  std::optional<std::string> getString(const std::string& key) const;
  bool setString(const std::string& key, const std::string& value);
  std::optional<bool> getBool(const std::string& key) const;
  bool setBool(const std::string& key, bool value);
  bool remove(const std::string& key);

  // None when nothing is stored; an error when the stored text cannot be read.
  Result<std::optional<Config>> getConfig() const;
  bool saveConfig(const Config& config);
  Result<std::optional<TarvoConfig>> getTarvoConfig() const;
  void clearTarvoConfig();
  // Keeps the stored "config" text in a file beside the store before it is replaced; the
  // path of that copy, or none when there was nothing to keep or it could not be written.
  std::optional<QString> moveConfigAside(const std::string& suffix);

  QString filePath() const { return m_filePath; }

private:
  bool persist();

  QString m_filePath;
  const SecretBox& m_box;
  bool m_open = false;
  Json m_values = Json::object();
};

}  // namespace lunvo::app

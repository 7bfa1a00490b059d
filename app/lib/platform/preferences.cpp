/*
 * Keeps a JSON object in memory and writes the whole of it back to disk on each change. The
 * constructor loads the file and decides m_open, which the reads and writes consult first. The
 * setters and remove() change m_values and then call persist(). The two configurations are stored
 * as JSON text inside a string value, so reading one means getString(), a second parse and then
 * the model's own conversion.
 */
#include "platform/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace lunvo::app {

// Holds box by reference, so the box must outlive this object.
Preferences::Preferences(QString filePath, const SecretBox& box) : m_filePath(std::move(filePath)), m_box(box) {
  QFile f(m_filePath);
  if (!f.exists()) {
    // A missing file is an empty store that may be written; the file itself appears with the first
    // change.
    m_open = true;
    return;
  }
  if (!f.open(QIODevice::ReadOnly)) { return; }
  QByteArray bytes = f.readAll();
  auto j = json::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  // Leaves m_open false, so persist() refuses and the damaged file is not overwritten by an empty
  // store.
  if (!j || !j->is_object()) { return; }
  m_values = std::move(*j);
  m_open = true;
}

bool Preferences::persist() {
  if (!m_open) { return false; }
  // QSaveFile does not create missing directories.
  QDir().mkpath(QFileInfo(m_filePath).absolutePath());
  QSaveFile f(m_filePath);
  if (!f.open(QIODevice::WriteOnly)) { return false; }
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  std::string text = m_values.dump();
  // Returning before commit() drops the temporary file and leaves the previous store as it was.
  if (f.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) { return false; }
  return f.commit();
}

std::optional<std::string> Preferences::getString(const std::string& key) const {
  if (!m_open) { return std::nullopt; }
  auto it = m_values.find(key);
  // A value of another type counts as absent and is not converted.
  if (it == m_values.end() || !it->is_string()) { return std::nullopt; }
  return it->get<std::string>();
}

bool Preferences::setString(const std::string& key, const std::string& value) {
  if (!m_open) { return false; }
  m_values[key] = value;
  return persist();
}

std::optional<bool> Preferences::getBool(const std::string& key) const {
  if (!m_open) { return std::nullopt; }
  auto it = m_values.find(key);
  if (it == m_values.end() || !it->is_boolean()) { return std::nullopt; }
  return it->get<bool>();
}

bool Preferences::setBool(const std::string& key, bool value) {
  if (!m_open) { return false; }
  m_values[key] = value;
  return persist();
}

bool Preferences::remove(const std::string& key) {
  if (!m_open) { return false; }
  m_values.erase(key);
  return persist();
}

Result<std::optional<Config>> Preferences::getConfig() const {
  auto text = getString("config");
  // A store that could not be opened also ends here, as a successful none; isInit() tells the two
  // apart.
  if (!text) { return std::optional<Config>{}; }
  auto j = json::parse(*text);
  if (!j) { return std::unexpected("config: " + j.error()); }
  auto c = Config::compatibleFromJson(*j, m_box);
  if (!c) { return std::unexpected("config: " + c.error()); }
  return std::optional<Config>(std::move(*c));
}

bool Preferences::saveConfig(const Config& config) {
  // Checked before setString() would do it, to spare building the JSON.
  if (!m_open) { return false; }
  return setString("config", config.toJson(m_box).dump());
}

Result<std::optional<TarvoConfig>> Preferences::getTarvoConfig() const {
  auto text = getString("tarvo_config");
  if (!text) { return std::optional<TarvoConfig>{}; }
  auto j = json::parse(*text);
  if (!j) { return std::unexpected("tarvo_config: " + j.error()); }
  auto c = TarvoConfig::fromJson(*j);
  if (!c) { return std::unexpected("tarvo_config: " + c.error()); }
  return std::optional<TarvoConfig>(std::move(*c));
}

void Preferences::clearTarvoConfig() {
  // The contains() test avoids rewriting the file when there is nothing to remove.
  if (m_open && m_values.contains("tarvo_config")) { remove("tarvo_config"); }
}

// Copies the text unparsed, so it also works for a configuration that getConfig() rejects. The
// "config" key stays in the store. With suffix 20240101, prefs.json gives
// prefs.json.config-20240101.json.
std::optional<QString> Preferences::moveConfigAside(const std::string& suffix) {
  auto text = getString("config");
  if (!text) { return std::nullopt; }
  QString path = m_filePath + ".config-" + QString::fromStdString(suffix) + ".json";
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) { return std::nullopt; }
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  f.write(text->data(), static_cast<qint64>(text->size()));
  // QSaveFile remembers a failed write and makes commit() return false, so the write above needs
  // no check of its own.
  if (!f.commit()) { return std::nullopt; }
  return path;
}

}  // namespace lunvo::app

/*
 * Gives a QML engine a fixed English catalogue and a fixed theme in place of the application's
 * own.
 */
#include "stand_ins.h"

#include <QHash>
#include <QQmlContext>

namespace lunvo::app::ui::testing {

QString StandInCatalogue::text(const QString& key) const {
  // Built on the first call and shared by all later ones.
  static const QHash<QString, QString> kEnglish{
      {"search", "Search"},       {"tip", "tip"},           {"noData", "No data"},
      {"key", "Key"},             {"value", "Value"},       {"notEmpty", "Cannot be empty"},
      {"confirm", "Confirm"},     {"cancel", "Cancel"},     {"submit", "Submit"},
      {"reset", "Reset"},         {"resetTip", "Make sure to reset"},
      {"loading", "Loading"},     {"retry", "Retry"},       {"loadingFailed", "Loading failed"},
      {"settings", "Settings"},   {"proxyPort", "Proxy port"}, {"testUrl", "Test url"},
      {"allowLan", "Allow LAN"},  {"allowLanDesc", "Allow access proxy through the LAN"},
      {"logLevel", "Log level"},  {"nameserver", "Nameserver"}, {"general", "General"},
      {"network", "Network"},     {"edit", "Edit"},         {"sync", "Sync"},
  };
  return kEnglish.value(key, key);
}

void installStandIns(QQmlEngine& engine) {
  // Lets imports find QML modules embedded as resources under this prefix.
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  // The engine is the parent and deletes both objects; setting a context property does not take
  // ownership.
  auto* catalogue = new StandInCatalogue(&engine);
  auto* theme = new StandInTheme(&engine);
  // Must happen before a component is loaded, or its bindings would not find these names.
  engine.rootContext()->setContextProperty(QStringLiteral("Tr"), catalogue);
  engine.rootContext()->setContextProperty(QStringLiteral("Theme"), theme);
}

}  // namespace lunvo::app::ui::testing

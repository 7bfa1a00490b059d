#include "ui_text.h"

#include <QGuiApplication>
#include <QLocale>

#include "l10n/app_localizations.h"
#include "l10n/catalogue.h"

namespace lunvo::app::ui {

struct UiText::Impl {
  l10n::Catalogue catalogue;
};

UiText::UiText() : m_impl(new Impl) {}
UiText::~UiText() { delete m_impl; }

void UiText::load(const QString& forced, const std::optional<other::Locale>& configured) {
  QString name = forced;
  if (name.isEmpty() && configured) { name = l10n::AppLocalizations::localeName(*configured); }
  m_impl->catalogue.setLocale(l10n::Catalogue::resolve(name, QLocale::system().uiLanguages()));
  // Every locale load passes here, so this is where the application takes the direction of the
  // language it now shows; the window mirrors its layout from it (Main.qml), the tray menu and
  // the platform's dialogs follow it by themselves.
  QGuiApplication::setLayoutDirection(m_impl->catalogue.layoutDirection());
}

std::string UiText::text(std::string_view key) const {
  return m_impl->catalogue.text(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()))).toStdString();
}

QObject* UiText::qmlObject() { return &m_impl->catalogue; }
QString UiText::locale() const { return m_impl->catalogue.locale(); }

}  // namespace lunvo::app::ui

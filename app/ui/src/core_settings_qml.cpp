/*
 * Gives the settings pages one view over five separate state holders. A write copies all the
 * values, changes one field in the copy and stores back what differs. The holders' change signals
 * then raise the revision, which makes bindings read again. Without holders the same path works on
 * a local copy.
 */
#include "core_settings_qml.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJSValue>

#include "platform/app_path.h"
#include "screen_context.h"
#include "state/holders.h"

namespace lunvo::app::ui {
namespace {

// QML hands arrays and objects over as QJSValue; the fields take plain lists and maps.
QVariant plain(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QJSValue>()) return v.value<QJSValue>().toVariant();
  return v;
}

QVariantMap answer(const views::KitCheck& c) {
  return {{QStringLiteral("ok"), c.ok}, {QStringLiteral("text"), c.text}, {QStringLiteral("key"), c.key}};
}

}  // namespace

CoreSettings::CoreSettings(QObject* parent) : QObject(parent) {
  // The holders are looked up for connecting only here, so they must be in the context before this
  // object is made; otherwise later changes in them never raise the revision.
  if (StateHolders* h = screenContext().holders) {
    for (HolderBase* holder : std::initializer_list<HolderBase*>{
             &h->patchTarvoConfigProvider, &h->appSettingProvider, &h->networkSettingProvider,
             &h->vpnSettingProvider, &h->overrideDnsProvider}) {
      connect(holder, &HolderBase::changed, this, &CoreSettings::bump);
    }
  }
}

// Without known paths the answer is false.
bool CoreSettings::portable() const {
  const AppPath* paths = screenContext().paths;
  return paths != nullptr && paths->isPortable();
}

QString CoreSettings::defaultTestUrl() const { return QString::fromLatin1(kDefaultTestUrl); }

views::SettingsValues CoreSettings::current() const {
  StateHolders* h = screenContext().holders;
  if (!h) return m_local;
  return views::SettingsValues{h->patchTarvoConfigProvider.value(), h->appSettingProvider.value(),
                               h->networkSettingProvider.value(), h->vpnSettingProvider.value(),
                               h->overrideDnsProvider.value()};
}

// Only the records that changed are stored, each through its own holder, so an edit of one
// field notifies one holder and a value equal to the stored one notifies none.
void CoreSettings::store(const views::SettingsValues& next) {
  StateHolders* h = screenContext().holders;
  if (!h) {
    // No holder exists to signal a change here, so the comparison and the bump are done by hand.
    if (next == m_local) return;
    m_local = next;
    bump();
    return;
  }
  if (!(next.patch == h->patchTarvoConfigProvider.value())) {
    // The updater ignores the value it is given, since next already holds the complete record with
    // the edit applied.
    h->patchTarvoConfigProvider.updateState([&](const TarvoConfig&) { return std::optional<TarvoConfig>(next.patch); });
  }
  if (!(next.app == h->appSettingProvider.value())) {
    h->appSettingProvider.updateState([&](const AppSettingProps&) { return next.app; });
  }
  if (!(next.network == h->networkSettingProvider.value())) {
    h->networkSettingProvider.updateState([&](const NetworkProps&) { return next.network; });
  }
  if (!(next.vpn == h->vpnSettingProvider.value())) {
    h->vpnSettingProvider.updateState([&](const VpnProps&) { return next.vpn; });
  }
  h->overrideDnsProvider.set(next.overrideDns);
}

void CoreSettings::bump() {
  // Raised before the signal, so a binding woken by it reads the new number. A reset that touches
  // two holders can raise it twice.
  ++m_revision;
  Q_EMIT changed();
}

QVariant CoreSettings::value(const QString& field) const { return views::readSetting(current(), field); }

QVariantMap CoreSettings::set(const QString& field, const QVariant& value) {
  // A refused value returns before store(), so the holders keep what they had and the row gets the
  // reason.
  const auto next = views::writeSetting(current(), field, plain(value));
  if (!next) return answer(next.error());
  store(*next);
  return answer({});
}

void CoreSettings::reset(const QString& which) {
  // When resetSettings() yields no values, nothing is stored.
  if (const auto next = views::resetSettings(current(), which)) store(*next);
}

void CoreSettings::copy(const QString& text) const {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

}  // namespace lunvo::app::ui

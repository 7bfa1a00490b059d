#pragma once
// The fields the core-settings, DNS, network and application-settings pages edit, each by the
// name its row uses ("dns.listen", "mixedPort", "app.testUrl", "network.routeMode"...), read
// as the row shows them and written as a copy of the records with that one field replaced.
//
// Values cross to the rows as QVariants: a bool, a text, an enumeration's member name, a list
// of texts, or a list of {key, value} maps for the ordered tables (policy, hosts). A typed
// text is checked before anything is written: a failure answers the text the row shows and
// leaves every record as it was, so a typo can never reach the patch and make the next push
// fail.
#include <QString>
#include <QStringView>
#include <QVariant>
#include <expected>
#include <functional>
#include <string>

#include "models/config.h"
#include "models/tarvo_config.h"
#include "views/kit_validators.h"

namespace lunvo::app::views {

// The records the pages edit, as one value.
struct SettingsValues {
  TarvoConfig patch;
  AppSettingProps app;
  NetworkProps network;
  VpnProps vpn;
  bool overrideDns = false;
  friend bool operator==(const SettingsValues&, const SettingsValues&) = default;
};

// Makes a new REST controller secret.
using SecretMaker = std::function<std::string()>;

using app::makeControllerSecret;

// Whether a field of that name exists.
bool isSettingField(QStringView field);

// The field's value; an invalid QVariant for an unknown field.
QVariant readSetting(const SettingsValues& values, QStringView field);

// The values with the field replaced, or the failure the row shows (`text` as it is, or the
// catalogue `key`). Turning the REST controller on gives it a secret from `makeSecret` when it
// has none; turning it off keeps the secret for the next time.
std::expected<SettingsValues, KitCheck> writeSetting(const SettingsValues& values, QStringView field,
                                                     const QVariant& value,
                                                     const SecretMaker& makeSecret = makeControllerSecret);

// The page resets: "dns" puts back the default DNS block (the override switch and the hosts
// table stay); "network" the default TUN block and VPN settings (system proxy, bypass list and
// route mode stay); "bypass" the built-in bypass list. Nothing for an unknown name.
std::optional<SettingsValues> resetSettings(const SettingsValues& values, QStringView which);

}  // namespace lunvo::app::views

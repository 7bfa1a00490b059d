/*
 * Reads and writes single settings by name, with values passed as variants. A table built once
 * pairs each name with a reader and a writer. Builders make both from one accessor, and fields
 * with rules of their own spell them out. A write finds the field, copies the whole record, lets
 * the field's writer check the value and change the copy, then returns the copy or the failure.
 * The caller's record stays as it was, so a change takes effect only when the caller keeps the
 * result. Resets work on a copy too.
 */
#include "views/settings_fields.h"

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <array>
#include <optional>
#include <vector>

#include "common/enums.h"

namespace lunvo::app::views {
namespace {

using Values = SettingsValues;
using Failure = KitCheck;
using Written = std::expected<void, Failure>;

Failure failText(const QString& text) { return Failure{false, text, {}}; }

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// Tests the stored type and not whether it could convert, so a number is no text here.
bool isText(const QVariant& v) { return v.typeId() == QMetaType::QString; }
// An empty variant and one holding a null count alike.
bool isAbsent(const QVariant& v) { return !v.isValid() || v.isNull(); }

// A row hands a typed text; a check that fails stops the write with the row's text.
Written checked(std::optional<KitField> check, const QVariant& v) {
  // The type is tested before toString, which would turn a number into text and let it through.
  if (!isText(v)) return std::unexpected(failText(QStringLiteral("expected a text")));
  if (check) {
    const KitCheck c = kitCheck(*check, v.toString());
    if (!c.ok) return std::unexpected(c);
  }
  return {};
}

// The list keeps its order and its duplicates, so reading a field and writing the result back
// changes nothing.
QVariant fromList(const std::vector<std::string>& list) {
  QVariantList out;
  for (const auto& e : list) out.push_back(q(e));
  return out;
}

// Gives either the whole list or the first failure; no part of a list with a bad entry comes
// through. An empty list passes, since there is no entry to check.
std::expected<std::vector<std::string>, Failure> toList(const QVariant& v, std::optional<KitField> check) {
  const Failure bad = failText(QStringLiteral("unexpected value"));
  if (!v.canConvert<QVariantList>()) return std::unexpected(bad);
  std::vector<std::string> out;
  for (const QVariant& e : v.toList()) {
    if (!isText(e)) return std::unexpected(bad);
    if (check) {
      const KitCheck c = kitCheck(*check, e.toString());
      if (!c.ok) return std::unexpected(c);
    }
    out.push_back(s(e.toString()));
  }
  return out;
}

// A list of key and value pairs and not one QVariantMap, which sorts by key and would lose the
// order of the entries.
QVariant fromMap(const StringMap& map) {
  QVariantList out;
  for (const auto& [k, v] : map.items()) out.push_back(QVariantMap{{"key", q(k)}, {"value", q(v)}});
  return out;
}

// Entries in order; a key given twice keeps its first place and takes its last value.
std::optional<StringMap> toMap(const QVariant& v) {
  if (!v.canConvert<QVariantList>()) return std::nullopt;
  StringMap out;
  for (const QVariant& e : v.toList()) {
    const QVariantMap entry = e.toMap();
    // An entry that is no map converts to an empty one and is refused here as well. One bad entry
    // refuses the whole list, while an empty list gives an empty map.
    if (!entry.contains("key") || !entry.contains("value")) return std::nullopt;
    out.set(s(entry.value("key").toString()), s(entry.value("value").toString()));
  }
  return out;
}

// One row of the table. The name points at a literal, which outlives the table, so nothing is
// copied. A writer must do its checks before it assigns and report a failure instead of storing a
// part; it gets the secret maker even if it has no use for it, so that all writers share one
// signature.
struct Field {
  const char16_t* name;
  std::function<QVariant(const Values&)> read;
  std::function<Written(Values&, const QVariant&, const SecretMaker&)> write;
};

// Picks one field out of a record. The reference it returns is good only as long as that record
// lives.
template <class T>
using Ref = std::function<T&(Values&)>;

// The records are read through the same accessor that writes them.
template <class T>
const T& view(const Ref<T>& ref, const Values& v) { return ref(const_cast<Values&>(v)); }

// The common answer to a value of the wrong type or an unknown name, which a text check has no
// message for.
Written badValue() { return std::unexpected(failText(QStringLiteral("unexpected value"))); }

// Accepts a real bool only: the text "true" or the number 1 is refused, though a variant could
// convert either.
Field boolField(const char16_t* name, Ref<bool> ref) {
  return {name, [ref](const Values& v) { return QVariant(view(ref, v)); },
          [ref](Values& v, const QVariant& x, const SecretMaker&) -> Written {
            if (x.typeId() != QMetaType::Bool) return badValue();
            ref(v) = x.toBool();
            return {};
          }};
}

// A text stored exactly as typed, once its check (if any) passes.
Field textField(const char16_t* name, Ref<std::string> ref, std::optional<KitField> check) {
  return {name, [ref](const Values& v) { return QVariant(q(view(ref, v))); },
          [ref, check](Values& v, const QVariant& x, const SecretMaker&) -> Written {
            if (auto ok = checked(check, x); !ok) return ok;
            ref(v) = s(x.toString());
            return {};
          }};
}

// Shown as its decimal text; the typed text is checked, then stored as the parsed integer.
Field intField(const char16_t* name, Ref<std::int64_t> ref, KitField check) {
  return {name, [ref](const Values& v) { return QVariant(QString::number(view(ref, v))); },
          [ref, check](Values& v, const QVariant& x, const SecretMaker&) -> Written {
            if (auto ok = checked(check, x); !ok) return ok;
            // Dereferenced without a test, so the check passed to this builder must refuse every
            // text that kitParseInteger cannot parse. A new integer field needs a check that keeps
            // to this.
            ref(v) = *kitParseInteger(x.toString());
            return {};
          }};
}

// Entries are kept in order with their duplicates; with a check, every one must pass it.
Field listField(const char16_t* name, Ref<std::vector<std::string>> ref, std::optional<KitField> check = {}) {
  return {name, [ref](const Values& v) { return fromList(view(ref, v)); },
          [ref, check](Values& v, const QVariant& x, const SecretMaker&) -> Written {
            // The entries are gathered in a separate list first, so the field is replaced as a
            // whole or left alone.
            auto list = toList(x, check);
            if (!list) return std::unexpected(list.error());
            ref(v) = std::move(*list);
            return {};
          }};
}

Field mapField(const char16_t* name, Ref<StringMap> ref) {
  return {name, [ref](const Values& v) { return fromMap(view(ref, v)); },
          [ref](Values& v, const QVariant& x, const SecretMaker&) -> Written {
            auto map = toMap(x);
            if (!map) return badValue();
            // Replaces the whole map and does not merge: a key missing from the new list is gone
            // afterwards.
            ref(v) = std::move(*map);
            return {};
          }};
}

// Shown and chosen by member name.
template <class E>
Field enumField(const char16_t* name, Ref<E> ref) {
  return {name, [ref](const Values& v) { return QVariant(q(std::string(enumName(view(ref, v))))); },
          [ref](Values& v, const QVariant& x, const SecretMaker&) -> Written {
            if (!isText(x)) return badValue();
            // The name must be one that enumFromName knows; otherwise the field keeps its value.
            auto e = enumFromName<E>(s(x.toString()));
            if (!e) return badValue();
            ref(v) = *e;
            return {};
          }};
}

// A two-valued enumeration behind a switch: on while it holds `on`.
template <class E>
Field switchField(const char16_t* name, Ref<E> ref, E on, E off) {
  // Compares with the on value alone, so anything else the field might hold shows as off.
  return {name, [ref, on](const Values& v) { return QVariant(view(ref, v) == on); },
          [ref, on, off](Values& v, const QVariant& x, const SecretMaker&) -> Written {
            if (x.typeId() != QMetaType::Bool) return badValue();
            ref(v) = x.toBool() ? on : off;
            return {};
          }};
}

// Built on the first call and not changed after that, which is why findField can hand out pointers
// into it.
const std::vector<Field>& fields() {
  static const std::vector<Field> all = [] {
    std::vector<Field> f;
    // These helpers turn a pointer to a member into an accessor for one part of the record. The
    // auto& return type is essential: plain auto would return a copy, and writes would be lost.
    auto dns = [](auto member) { return [member](Values& v) -> auto& { return v.patch.dns.*member; }; };
    auto filter = [](auto member) {
      return [member](Values& v) -> auto& { return v.patch.dns.fallbackFilter.*member; };
    };
    auto patch = [](auto member) { return [member](Values& v) -> auto& { return v.patch.*member; }; };
    auto app = [](auto member) { return [member](Values& v) -> auto& { return v.app.*member; }; };
    auto net = [](auto member) { return [member](Values& v) -> auto& { return v.network.*member; }; };

    // This flag sits beside the patch and not inside its dns part, so the dns helper cannot reach
    // it and a reset of dns leaves it alone.
    f.push_back(boolField(u"overrideDns", [](Values& v) -> bool& { return v.overrideDns; }));
    f.push_back(boolField(u"dns.enable", dns(&Dns::enable)));
    f.push_back(textField(u"dns.listen", dns(&Dns::listen), KitField::hostPort));
    f.push_back(boolField(u"dns.preferH3", dns(&Dns::preferH3)));
    f.push_back(boolField(u"dns.useHosts", dns(&Dns::useHosts)));
    f.push_back(boolField(u"dns.useSystemHosts", dns(&Dns::useSystemHosts)));
    f.push_back(boolField(u"dns.respectRules", dns(&Dns::respectRules)));
    f.push_back(boolField(u"dns.ipv6", dns(&Dns::ipv6)));
    // No check is given here, so any list of texts is stored, whatever the entries say.
    f.push_back(listField(u"dns.defaultNameserver", dns(&Dns::defaultNameserver)));
    // The type is named because it cannot be deduced from a lambda, which is not yet a
    // std::function when the template is matched.
    f.push_back(enumField<DnsMode>(u"dns.enhancedMode", dns(&Dns::enhancedMode)));
    f.push_back(textField(u"dns.fakeIpRange", dns(&Dns::fakeIpRange), KitField::cidr));
    f.push_back(listField(u"dns.fakeIpFilter", dns(&Dns::fakeIpFilter)));
    f.push_back(mapField(u"dns.nameserverPolicy", dns(&Dns::nameserverPolicy)));
    f.push_back(listField(u"dns.nameserver", dns(&Dns::nameserver)));
    f.push_back(listField(u"dns.fallback", dns(&Dns::fallback)));
    f.push_back(listField(u"dns.proxyServerNameserver", dns(&Dns::proxyServerNameserver)));
    f.push_back(boolField(u"dns.fallbackFilter.geoip", filter(&FallbackFilter::geoip)));
    f.push_back(textField(u"dns.fallbackFilter.geoipCode", filter(&FallbackFilter::geoipCode), KitField::geoipCode));
    f.push_back(listField(u"dns.fallbackFilter.geosite", filter(&FallbackFilter::geosite)));
    // Unlike the lists around it, this one has a check: a single entry that fails refuses the
    // whole list, with that entry's failure.
    f.push_back(listField(u"dns.fallbackFilter.ipcidr", filter(&FallbackFilter::ipcidr), KitField::ipcidr));
    f.push_back(listField(u"dns.fallbackFilter.domain", filter(&FallbackFilter::domain)));

    f.push_back(mapField(u"hosts", patch(&TarvoConfig::hosts)));
    f.push_back(enumField<LogLevel>(u"logLevel", patch(&TarvoConfig::logLevel)));
    // Goes in and out as text: a stored 30 reads as "30", and a write must bring a text too, since
    // a number variant is refused.
    f.push_back(intField(u"keepAliveInterval", patch(&TarvoConfig::keepAliveInterval), KitField::keepAliveInterval));
    f.push_back(intField(u"mixedPort", patch(&TarvoConfig::mixedPort), KitField::port));
    f.push_back(boolField(u"ipv6", patch(&TarvoConfig::ipv6)));
    f.push_back(boolField(u"allowLan", patch(&TarvoConfig::allowLan)));
    f.push_back(boolField(u"unifiedDelay", patch(&TarvoConfig::unifiedDelay)));
    f.push_back(boolField(u"tcpConcurrent", patch(&TarvoConfig::tcpConcurrent)));
    // Shows true for always. Writing true stores always and writing false stores off.
    f.push_back(switchField<FindProcessMode>(u"findProcessMode", patch(&TarvoConfig::findProcessMode),
                                             FindProcessMode::always, FindProcessMode::off));
    f.push_back(switchField<GeodataLoader>(u"geodataLoader", patch(&TarvoConfig::geodataLoader),
                                           GeodataLoader::memconservative, GeodataLoader::standard));
    // The agent: a text, or none for the application's own.
    f.push_back({u"globalUa",
                 [](const Values& v) { return v.patch.globalUa ? QVariant(q(*v.patch.globalUa)) : QVariant(); },
                 [](Values& v, const QVariant& x, const SecretMaker&) -> Written {
                   // Tested before the type, because an absent value is no text and would be
                   // refused below. An empty text is not absent and is stored as it is.
                   if (isAbsent(x)) {
                     v.patch.globalUa.reset();
                     return {};
                   }
                   if (!isText(x)) return badValue();
                   v.patch.globalUa = s(x.toString());
                   return {};
                 }});
    // The controller is never opened without a secret: one is made when none is set.
    f.push_back({u"externalController",
                 [](const Values& v) { return QVariant(v.patch.externalController == ExternalControllerStatus::open); },
                 [](Values& v, const QVariant& x, const SecretMaker& make) -> Written {
                   if (x.typeId() != QMetaType::Bool) return badValue();
                   // Closing leaves the secret in place, so opening again later uses the same one.
                   if (!x.toBool()) {
                     v.patch.externalController = ExternalControllerStatus::close;
                     return {};
                   }
                   v.patch.externalController = ExternalControllerStatus::open;
                   // An empty secret counts as none. One that is already set is kept, and the
                   // maker is not called.
                   if (!v.patch.secret || v.patch.secret->empty()) v.patch.secret = make();
                   return {};
                 }});
    // No secret and an empty one both read as an empty text. A new one has to pass the notEmpty
    // check, so this field offers no way back to none.
    f.push_back({u"secret",
                 [](const Values& v) { return QVariant(q(v.patch.secret.value_or(""))); },
                 [](Values& v, const QVariant& x, const SecretMaker&) -> Written {
                   if (auto ok = checked(KitField::notEmpty, x); !ok) return ok;
                   v.patch.secret = s(x.toString());
                   return {};
                 }});
    // The tun fields lie one level deeper in the patch and have no helper, so each spells out its
    // accessor and its reference return type.
    f.push_back(boolField(u"tun.enable", [](Values& v) -> bool& { return v.patch.tun.enable; }));
    f.push_back(enumField<TunStack>(u"tun.stack", [](Values& v) -> TunStack& { return v.patch.tun.stack; }));
    f.push_back(listField(u"tun.routeAddress",
                          [](Values& v) -> std::vector<std::string>& { return v.patch.tun.routeAddress; }));

    // From here on the accessors lead to the app and network records, which lie beside the patch.
    f.push_back(textField(u"app.testUrl", app(&AppSettingProps::testUrl), KitField::url));
    f.push_back(boolField(u"app.minimizeOnExit", app(&AppSettingProps::minimizeOnExit)));
    f.push_back(boolField(u"app.autoLaunch", app(&AppSettingProps::autoLaunch)));
    f.push_back(boolField(u"app.silentLaunch", app(&AppSettingProps::silentLaunch)));
    f.push_back(boolField(u"app.autoRun", app(&AppSettingProps::autoRun)));
    f.push_back(boolField(u"app.openLogs", app(&AppSettingProps::openLogs)));
    f.push_back(boolField(u"app.closeConnections", app(&AppSettingProps::closeConnections)));
    f.push_back(boolField(u"app.onlyStatisticsProxy", app(&AppSettingProps::onlyStatisticsProxy)));
    f.push_back(boolField(u"app.autoCheckUpdate", app(&AppSettingProps::autoCheckUpdate)));

    f.push_back(boolField(u"network.systemProxy", net(&NetworkProps::systemProxy)));
    f.push_back(listField(u"network.bypassDomain", net(&NetworkProps::bypassDomain)));
    f.push_back(enumField<RouteMode>(u"network.routeMode", net(&NetworkProps::routeMode)));
    return f;
  }();
  return all;
}

// Compares names exactly, including case, and gives null for an unknown one. The first match wins,
// so a name entered twice in the table would hide its second entry.
const Field* findField(QStringView name) {
  for (const Field& f : fields()) {
    if (name == QStringView(f.name)) return &f;
  }
  return nullptr;
}

}  // namespace

bool isSettingField(QStringView field) { return findField(field) != nullptr; }

QVariant readSetting(const SettingsValues& values, QStringView field) {
  // An unknown name gives an empty variant, and so does globalUa when none is set; isSettingField
  // tells the two apart.
  const Field* f = findField(field);
  return f ? f->read(values) : QVariant();
}

std::expected<SettingsValues, KitCheck> writeSetting(const SettingsValues& values, QStringView field,
                                                     const QVariant& value, const SecretMaker& makeSecret) {
  const Field* f = findField(field);
  if (!f) return std::unexpected(failText(QStringLiteral("unknown setting: %1").arg(field)));
  // The writer works on this copy, which is dropped if it fails. Opening the controller may change
  // two fields, the status and the secret, and both reach the caller together.
  SettingsValues next = values;
  if (auto ok = f->write(next, value, makeSecret); !ok) return std::unexpected(ok.error());
  return next;
}

// Puts one group back to its defaults in a copy and gives none for a group it does not know, so a
// mistyped name cannot pass for a reset that was done.
std::optional<SettingsValues> resetSettings(const SettingsValues& values, QStringView which) {
  SettingsValues next = values;
  if (which == u"dns") {
    next.patch.dns = Dns{};
  } else if (which == u"network") {
    // Despite the group's name, the network record is left alone here: the system proxy, route
    // mode and bypass list keep their values.
    next.patch.tun = Tun{};
    next.vpn = VpnProps{};
  } else if (which == u"bypass") {
    // Resets this one list only; its default comes from a function, not from a default-made record
    // as in the groups above.
    next.network.bypassDomain = defaultBypassDomain();
  } else {
    return std::nullopt;
  }
  return next;
}

}  // namespace lunvo::app::views

#pragma once
// Checks of the texts typed into settings rows. A check answers either success or the text the
// row shows: the typed-value checks carry a fixed English text (the same in every locale), the
// list-entry check a catalogue key, so that the row looks that text up in the current language.
#include <QString>
#include <QStringView>
#include <expected>
#include <optional>

namespace lunvo::app::views {

enum class KitField {
  port,               // the mixed port: an integer in 1024..49151
  keepAliveInterval,  // seconds, an integer of at least 1
  url,                // begins with "http://", "https://" or "ftp://", in lower case
  hostPort,           // a listen address: host (empty, IPv4, [IPv6] or name) ":" port 1..65535
  cidr,               // an IPv4 or IPv6 address range "address/prefix"
  ipcidr,             // the same, as an entry of the fallback filter's address list
  geoipCode,          // a two-letter country code
  notEmpty,           // any text but the empty one
};

struct KitCheck {
  bool ok = true;
  QString text;  // fixed text to show on failure, or empty when `key` names the text
  QString key;   // catalogue key of the text to show on failure, or empty
};

// The field for its name as QML gives it ("port", "keepAliveInterval", ...); nothing for an
// unknown name.
std::optional<KitField> kitFieldFromName(QStringView name);

KitCheck kitCheck(KitField field, const QString& text);

// An integer in decimal, optionally signed, with white space around it allowed; otherwise the
// parser's error text.
std::expected<qint64, QString> kitParseInteger(const QString& text);

// Case-sensitive: "HTTP://x" is not a url; nothing after the scheme is examined.
bool kitIsUrl(const QString& text);

bool kitIsIpv4(QStringView text);
bool kitIsCidr(QStringView text);
bool kitIsHostPort(QStringView text);

}  // namespace lunvo::app::views

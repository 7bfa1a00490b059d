/*
 * Decides whether a typed text is acceptable for a settings field. The caller turns a field name
 * into a KitField and passes it with the text to kitCheck, which picks one parser or predicate and
 * packs the outcome into a KitCheck. The address checks build on each other: a host and port or an
 * address range is split at its separator, and the pieces go to the number, IPv4, IPv6 and host
 * name checks. No state is kept between calls.
 */
#include "views/kit_validators.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace lunvo::app::views {
namespace {

bool allDigits(QStringView s) {
  // Without this an empty text would pass, since the loop would find no wrong character.
  if (s.isEmpty()) return false;
  for (QChar c : s) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

// A decimal number without sign or leading zeros (other than "0" itself), at most `max`.
std::optional<int> plainNumber(QStringView s, int max) {
  // Five digits are enough for the largest limit used, 65535, and keep toInt far from overflow.
  // "0" passes, "080" does not.
  if (!allDigits(s) || s.size() > 5 || (s.size() > 1 && s[0] == u'0')) return std::nullopt;
  const int v = s.toInt();
  if (v > max) return std::nullopt;
  return v;
}

bool isIpv6(QStringView text) {
  if (!text.contains(u':')) return false;
  QHostAddress address;
  // An address with a scope, such as "fe80::1%eth0", is refused even though QHostAddress can parse
  // it.
  return address.setAddress(text.toString()) &&
         address.protocol() == QAbstractSocket::IPv6Protocol && address.scopeId().isEmpty();
}

bool isHostName(QStringView s) {
  // The lookahead caps the whole name at 253 characters. Each label has 1 to 63 (one, up to 61,
  // one) and neither begins nor ends with a hyphen, so "a-b.c" passes and "a-.c" does not.
  static const QRegularExpression re(
      QStringLiteral("^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                     "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"));
  return re.match(s).hasMatch();
}

KitCheck fail(const char* text) { return KitCheck{false, QString::fromLatin1(text), {}}; }

}  // namespace

std::optional<KitField> kitFieldFromName(QStringView name) {
  struct Entry {
    const char16_t* name;
    KitField field;
  };
  static constexpr Entry kFields[] = {
      {u"port", KitField::port},         {u"keepAliveInterval", KitField::keepAliveInterval},
      {u"url", KitField::url},           {u"hostPort", KitField::hostPort},
      {u"cidr", KitField::cidr},         {u"geoipCode", KitField::geoipCode},
      {u"ipcidr", KitField::ipcidr},
      {u"notEmpty", KitField::notEmpty},
  };
  for (const Entry& e : kFields) {
    if (name == QStringView(e.name)) return e.field;
  }
  return std::nullopt;
}

std::expected<qint64, QString> kitParseInteger(const QString& text) {
  const QString t = text.trimmed();
  bool ok = false;
  // Base 10 is fixed, so "0x10" is refused rather than read as 16.
  const qint64 v = t.toLongLong(&ok, 10);
  // Decimal digits with an optional sign; anything else, or a number past 64 bits, is refused
  // with the text as typed.
  if (!ok) return std::unexpected(QStringLiteral("Invalid number: \"%1\"").arg(text));
  return v;
}

bool kitIsUrl(const QString& text) {
  return text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://")) ||
         text.startsWith(QLatin1String("ftp://"));
}

bool kitIsIpv4(QStringView text) {
  int parts = 0;
  for (QStringView part : text.split(u'.')) {
    // split keeps empty parts, so "1..2.3" fails on its second part; "1.2.3.4.5" fails as soon as
    // the fifth is counted. Too few parts are caught after the loop.
    if (++parts > 4 || !plainNumber(part, 255)) return false;
  }
  return parts == 4;
}

bool kitIsCidr(QStringView text) {
  const qsizetype slash = text.indexOf(u'/');
  if (slash < 0) return false;
  const QStringView address = text.left(slash);
  const QStringView prefix = text.mid(slash + 1);
  if (kitIsIpv4(address)) return plainNumber(prefix, 32).has_value();
  if (isIpv6(address)) return plainNumber(prefix, 128).has_value();
  return false;
}

bool kitIsHostPort(QStringView text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:80"
  // gives "[::1]" and "80".
  const qsizetype colon = text.lastIndexOf(u':');
  if (colon < 0) return false;
  const QStringView host = text.left(colon);
  const auto port = plainNumber(text.mid(colon + 1), 65535);
  if (!port || *port == 0) return false;
  if (host.isEmpty()) return true;
  if (host.startsWith(u'[')) {
    return host.endsWith(u']') && isIpv6(host.mid(1, host.size() - 2));
  }
  if (host.contains(u':')) return false;  // an IPv6 host needs its brackets
  // Digits and dots only: it must be a whole IPv4 address, not a name.
  bool numeric = true;
  for (QChar c : host) {
    if (c != u'.' && (c < u'0' || c > u'9')) numeric = false;
  }
  // "1.2.3" would fit the host name pattern, but being numeric it must pass as IPv4 and is
  // refused.
  return numeric ? kitIsIpv4(host) : isHostName(host);
}

KitCheck kitCheck(KitField field, const QString& text) {
  switch (field) {
    case KitField::port: {
      const auto v = kitParseInteger(text);
      if (!v) return KitCheck{false, v.error(), {}};
      // Compared as 64-bit values, so a huge number cannot wrap into the range; 1024 and 49151
      // themselves pass.
      if (*v < 1024 || *v > 49151) return fail("Invalid port");
      return {};
    }
    case KitField::keepAliveInterval: {
      const auto v = kitParseInteger(text);
      if (!v) return KitCheck{false, v.error(), {}};
      if (*v < 1) return fail("Invalid keepAliveInterval");
      return {};
    }
    case KitField::url:
      return kitIsUrl(text) ? KitCheck{} : fail("Invalid url");
    case KitField::hostPort:
      return kitIsHostPort(text) ? KitCheck{} : fail("Invalid listen");
    case KitField::cidr:
      return kitIsCidr(text) ? KitCheck{} : fail("Invalid fakeipRange");
    case KitField::ipcidr:
      return kitIsCidr(text) ? KitCheck{} : fail("Invalid ipcidr");
    case KitField::geoipCode: {
      static const QRegularExpression re(QStringLiteral("^[A-Za-z]{2}$"));
      return re.match(text).hasMatch() ? KitCheck{} : fail("Invalid geoipCode");
    }
    case KitField::notEmpty:
      // The text is not trimmed, so a single space counts as not empty.
      return text.isEmpty() ? KitCheck{false, {}, QStringLiteral("notEmpty")} : KitCheck{};
  }
  return {};
}

}  // namespace lunvo::app::views

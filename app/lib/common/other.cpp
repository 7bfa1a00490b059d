/*
 * Turns plain values into identifiers, labels, orderings and display texts, and takes apart small
 * text formats such as header values, versions and release notes. The parsers build on split, trim
 * and parseWhole and report bad input through an empty result, an error or a fallback text.
 * Reading the clock or the machine's interfaces is kept in thin wrappers: id() passes the time to
 * id(now), and getLocalIpAddress passes a list to pickLocalIpAddress, so the rules can be run on
 * given values. The random generator behind the identifiers is the only state kept between calls.
 */
#include "common/other.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <random>

#include <QHostAddress>
#include <QNetworkInterface>
#include <QUrl>

namespace lunvo::app::other {
namespace {

std::mt19937_64& rng() {
  // One generator for each thread, seeded on first use, so callers on different threads need no
  // lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Blank text has to leave here, as substr would throw on npos.
  if (b == std::string_view::npos) { return {}; }
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::int64_t> parseWhole(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) { return std::nullopt; }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text: "3a" stops early and fails, as does a value beyond 64
  // bits. from_chars takes a leading minus but no plus sign or white space.
  if (ec != std::errc() || p != s.data() + s.size()) { return std::nullopt; }
  return v;
}

// Gives one piece more than there are separators and keeps empty ones: "a;;b" gives "a", "" and
// "b", and empty text gives one empty piece. sep must not be empty, or the search would never move
// on.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string id(DateTime now) {
  std::string s = std::to_string(now.time_since_epoch().count());
  std::uniform_int_distribution<int> letter(0, 25);
  // Two ids made in the same microsecond share their digits, so only these letters keep them
  // apart.
  for (int i = 0; i < 8; ++i) { s.push_back(static_cast<char>('a' + letter(rng()))); }
  return s;
}

std::string id() {
  // The system clock may tick finer than microseconds, so the loss of precision has to be asked
  // for.
  return id(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

std::string uuidV4() {
  // Drawn as int because the standard distribution is not defined for character types.
  std::uniform_int_distribution<int> byte(0, 255);
  unsigned char b[16];
  for (auto& c : b) { c = static_cast<unsigned char>(byte(rng())); }
  // Sets the UUID's version and variant bits and leaves the rest random: byte 6 becomes 0x4 and a
  // random digit (0xAB gives 0x4B), byte 8 falls between 0x80 and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) { out.push_back('-'); }
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::optional<std::string> getFileNameForDisposition(const std::optional<std::string>& header) {
  if (!header) { return std::nullopt; }
  // A header value with parameters: value; name=value; name="quoted value"
  std::optional<std::string> plain, star;
  auto parts = split(*header, ";");
  // Piece 0 is the value itself, such as attachment, so parameters start at 1.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto eq = parts[i].find('=');
    if (eq == std::string::npos) { continue; }
    std::string name = lower(trim(std::string_view(parts[i]).substr(0, eq)));
    std::string value = trim(std::string_view(parts[i]).substr(eq + 1));
    // The size test keeps a single quote mark from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (name == "filename*") {
      star = value;
    } else if (name == "filename") {
      plain = value;
    }
  }
  // The extended form wins wherever it stands in the header. "UTF-8''a%20b.txt" splits at the two
  // quotes and decodes to "a b.txt"; without those quotes the plain name is used, if there is one.
  if (star) {
    auto pieces = split(*star, "''");
    if (pieces.size() >= 2) {
      return QUrl::fromPercentEncoding(QByteArray::fromStdString(pieces[1])).toStdString();
    }
  }
  return plain;
}

// "name(3)" gives "name(4)", anything else gets "(1)" appended. Scanned by hand, as the release
// notes below: std::regex recursed once per character it matched.
std::string getOverwriteLabel(const std::string& label) {
  if (label.size() >= 3 && label.back() == ')') {
    // open moves left over the digits before the bracket. In "name(12)" it goes from 7 to 5,
    // label[4] is the opening bracket, and the result is "name" plus "(13)".
    std::size_t open = label.size() - 1;
    while (open > 0 && label[open - 1] >= '0' && label[open - 1] <= '9') --open;
    // Without digits open stays at the closing bracket, so "name()" becomes "name()(1)".
    if (open > 0 && open < label.size() - 1 && label[open - 1] == '(') {
      auto n = parseWhole(label.substr(open, label.size() - 1 - open));
      if (n) { return label.substr(0, open - 1) + "(" + std::to_string(*n + 1) + ")"; }
    }
  }
  return label + "(1)";
}

std::string logFileName(DateTime now) {
  // The day is taken from local time, so near midnight it can differ from the UTC date.
  LocalParts p = toLocalParts(now);
  return fmt::format("Lunvo加速_{:04}-{:02}-{:02}.log", p.year, p.month, p.day);
}

// Compares up to three dotted parts as numbers, so 1.10.0 is above 1.9.0. Missing parts count as
// 0, which makes "1.2" equal to "1.2.0". The number after a plus sign only breaks a tie: 1.2.3+4
// is below 1.2.3+5, and no build counts as 0.
Result<int> compareVersions(std::string_view a, std::string_view b) {
  struct V {
    std::int64_t parts[3]{0, 0, 0};
    std::int64_t build = 0;
  };
  auto parseV = [](std::string_view s) -> Result<V> {
    V v;
    auto plus = s.find('+');
    // Without a plus sign the count is npos, which takes the whole text.
    std::string_view main = s.substr(0, plus);
    auto pieces = split(main, ".");
    for (std::size_t i = 0; i < pieces.size() && i < 3; ++i) {
      auto n = parseWhole(pieces[i]);
      if (!n) { return std::unexpected("invalid version part \"" + pieces[i] + "\""); }
      v.parts[i] = *n;
    }
    if (plus != std::string_view::npos) {
      auto n = parseWhole(s.substr(plus + 1));
      if (!n) { return std::unexpected("invalid build number in \"" + std::string(s) + "\""); }
      v.build = *n;
    }
    return v;
  };
  auto va = parseV(a);
  if (!va) { return std::unexpected(va.error()); }
  auto vb = parseV(b);
  if (!vb) { return std::unexpected(vb.error()); }
  for (int i = 0; i < 3; ++i) {
    if (va->parts[i] != vb->parts[i]) { return va->parts[i] < vb->parts[i] ? -1 : 1; }
  }
  if (va->build != vb->build) { return va->build < vb->build ? -1 : 1; }
  return 0;
}

std::vector<std::string> parseReleaseBody(const std::string& body) {
  if (body.empty()) { return {"有新版本可用"}; }
  // The items: each "- ", then any white space (line breaks too), then the rest of that line.
  // The body comes from the update server; a hand scan keeps a long line from recursing as
  // std::regex did, once per character.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = body.find("- ", pos)) != std::string::npos) {
    std::size_t p = pos + 2;
    while (p < body.size() && isSpace(body[p])) { ++p; }
    std::size_t e = p;
    while (e < body.size() && body[e] != '\n' && body[e] != '\r') { ++e; }
    if (e > p) { out.push_back(body.substr(p, e - p)); }
    // Going on from the end of the line just taken leaves a second "- " inside an item as part of
    // its text. e is at least two past the match, so the loop always advances.
    pos = e;
  }
  if (!out.empty()) { return out; }
  std::vector<std::string> lines;
  for (auto& l : split(body, "\n")) {
    auto t = trim(l);
    if (!t.empty()) { lines.push_back(t); }
  }
  // With no dash items, two or more non-blank lines become the items; otherwise the body is
  // returned whole and untrimmed.
  if (lines.size() >= 2) { return lines; }
  return {body};
}

std::optional<Locale> getLocaleForString(const std::optional<std::string>& text) {
  if (!text) { return std::nullopt; }
  auto parts = split(*text, "_");
  // split gives at least one piece, so the default means four or more. With two, the second is the
  // country, as in zh_CN; the script appears only between two others, as in zh_Hans_CN.
  switch (parts.size()) {
    case 1: return Locale{parts[0], std::nullopt, std::nullopt};
    case 2: return Locale{parts[0], std::nullopt, parts[1]};
    case 3: return Locale{parts[0], parts[1], parts[2]};
    default: return std::nullopt;
  }
}

int sortByChar(std::u32string_view a, std::u32string_view b) {
  // The loop needs no bound of its own: the end tests return first, and a text that is the
  // beginning of the other sorts before it.
  for (std::size_t i = 0;; ++i) {
    bool ae = i >= a.size(), be = i >= b.size();
    if (ae && be) { return 0; }
    if (ae) { return -1; }
    if (be) { return 1; }
    if (a[i] == b[i]) { continue; }
    char32_t la = QChar::toLower(a[i]), lb = QChar::toLower(b[i]);
    return la < lb ? -1 : (la > lb ? 1 : 0);
  }
}

int sortByChar(std::string_view a, std::string_view b) {
  // Decoding to UCS-4 makes the comparison go by code point and not by byte. The views below point
  // into ua and ub, which stay alive until the call returns.
  auto ua = QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size())).toUcs4();
  auto ub = QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())).toUcs4();
  return sortByChar(std::u32string_view(reinterpret_cast<const char32_t*>(ua.data()), ua.size()),
                    std::u32string_view(reinterpret_cast<const char32_t*>(ub.data()), ub.size()));
}

std::string getDateStringLast2(std::int64_t n) {
  // The added zero guarantees two characters: 7 gives "07", and 45 becomes "045" and then "45".
  std::string s = "0" + std::to_string(n);
  return s.substr(s.size() - 2);
}

std::string getTimeText(std::optional<std::int64_t> millis) {
  if (!millis) { return "00:00:00"; }
  double s = static_cast<double>(*millis) / 1000.0;
  auto hours = static_cast<std::int64_t>(s / 3600);
  // The hours have room for two digits; without this cap, 100 hours would show as "00". Below it,
  // 3725000 milliseconds give "01:02:05".
  if (hours > 99) { return "99:59:59"; }
  auto minutes = static_cast<std::int64_t>(s / 60) % 60;
  auto seconds = static_cast<std::int64_t>(s) % 60;
  return getDateStringLast2(hours) + ":" + getDateStringLast2(minutes) + ":" +
         getDateStringLast2(seconds);
}

std::string fixed(double v) {
  std::string s = fmt::format("{:.2f}", v);
  if (s.find('.') != std::string::npos) {
    // The point stops this loop, so 100.00 ends as "100" and keeps its own zeros.
    while (!s.empty() && s.back() == '0') { s.pop_back(); }
    if (!s.empty() && s.back() == '.') { s.pop_back(); }
  }
  // Small negative values round to "-0.00", which the steps above cut to "-0".
  if (s == "-0") { s = "0"; }
  return s;
}

std::string subscribeIdentity(const std::string& text) {
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (url.isValid()) {
    // Only the path identifies a subscription, so host and query play no part. Text that is no
    // valid URL, or has no path, stands for itself.
    QString path = url.path(QUrl::FullyEncoded);
    if (!path.isEmpty()) { return path.toStdString(); }
  }
  return text;
}

int compareToLower(std::string_view a, std::string_view b) {
  auto la = QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size())).toLower();
  auto lb = QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())).toLower();
  int c = la.compare(lb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool isUrl(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("ftp://");
}

bool isBeforeNow(DateTime t, DateTime now) { return t < now; }

std::string showDate(DateTime t) { return isoLocal(t).substr(0, 10); }

std::string lastUpdateTimeDesc(DateTime t, DateTime now, const AgeWords& w) {
  using namespace std::chrono;
  auto d = now - t;
  if (d <= microseconds::zero()) { return w.just; }
  // Units are tried from the largest down, and the first that reaches 1 is used, with whole-number
  // division: 364 days give 12 months and 365 give 1 year. The word for "ago" brings its own
  // leading space, so none is added. A time equal to now or later gives the "just" text.
  auto days = duration_cast<hours>(d).count() / 24;
  if (days >= 365) { return std::to_string(days / 365) + " " + w.years + w.ago; }
  if (days >= 30) { return std::to_string(days / 30) + " " + w.months + w.ago; }
  if (days >= 1) { return std::to_string(days) + " " + w.days + w.ago; }
  auto h = duration_cast<hours>(d).count();
  if (h >= 1) { return std::to_string(h) + " " + w.hours + w.ago; }
  auto m = duration_cast<minutes>(d).count();
  if (m >= 1) { return std::to_string(m) + " " + w.minutes + w.ago; }
  return w.just;
}

bool isWifi(const NetworkInterfaceInfo& iface) {
  std::string n = lower(iface.name);
  // The first two may appear anywhere in the name, while en0 and eth0 must be all of it, so en01
  // does not count.
  return n.find("wlan") != std::string::npos || n.find("wi-fi") != std::string::npos || n == "en0" ||
         n == "eth0";
}

namespace {
// Enough to tell the two kinds apart, since an IPv6 text always contains a colon.
bool isV4(const std::string& a) { return a.find(':') == std::string::npos; }
}  // namespace

bool includesIPv4(const NetworkInterfaceInfo& iface) {
  return std::any_of(iface.addresses.begin(), iface.addresses.end(), isV4);
}

std::string pickLocalIpAddress(std::vector<NetworkInterfaceInfo> interfaces) {
  // Wi-Fi ranks above IPv4: a Wi-Fi interface with only IPv6 addresses comes before another kind
  // with IPv4. The stable sort keeps the platform's order among equals.
  std::stable_sort(interfaces.begin(), interfaces.end(), [](const auto& a, const auto& b) {
    if (isWifi(a) != isWifi(b)) { return isWifi(a); }
    return includesIPv4(a) && !includesIPv4(b);
  });
  for (auto& iface : interfaces) {
    // Needed because a Wi-Fi interface without addresses can still sort to the front. If no
    // interface has one, the result is the empty text.
    if (iface.addresses.empty()) { continue; }
    std::stable_sort(iface.addresses.begin(), iface.addresses.end(),
                     [](const auto& a, const auto& b) { return isV4(a) && !isV4(b); });
    return iface.addresses.front();
  }
  return {};
}

std::string getLocalIpAddress() {
  std::vector<NetworkInterfaceInfo> list;
  for (const auto& iface : QNetworkInterface::allInterfaces()) {
    NetworkInterfaceInfo info{iface.name().toStdString(), {}};
    for (const auto& entry : iface.addressEntries()) {
      QHostAddress a = entry.ip();
      if (a.isLoopback() || a.isLinkLocal()) { continue; }
      info.addresses.push_back(a.toString().toStdString());
    }
    // Added even when every address was left out; pickLocalIpAddress passes over such entries.
    list.push_back(std::move(info));
  }
  return pickLocalIpAddress(std::move(list));
}

std::string packageUa(std::string_view version) {
  return "Lunvo/v" + std::string(version) + " Platform/linux";
}

}  // namespace lunvo::app::other

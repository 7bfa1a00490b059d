/*
 * Finds a country in a free-form node name and puts that country's flag in front of it.
 * addCountryFlag asks countryCodeOf for a code; that gives none for a name which already holds an
 * emoji, puts the rest in capitals and walks the flattened key list until a key passes the word
 * test or the prefix test. flagOfCode then spells the flag from the letters of the code. The table
 * and the key list are function-local statics, built on first use and only read afterwards. Their
 * order settles names that several keys fit.
 */
#include "views/country_flags.h"

#include <vector>

#include <QList>

#include <unicode/uchar.h>

namespace lunvo::app::views {

namespace {

// One row of the table. The keys are compared with a name already put in capitals, so a key with a
// lower-case Latin letter could not match.
struct Country {
  const char* code;
  // Bare pointers to string literals, which live as long as the program; nothing here owns or
  // frees them.
  std::vector<const char16_t*> keys;
};

// Row order is precedence. "Made IN Japan" holds both JAPAN and IN as words, and gives JP because
// that row stands before the one for IN. Moving a row can change the flag of such names.
const std::vector<Country>& countries() {
  static const std::vector<Country> table = {
    {"CN", {u"CN", u"CHINA", u"中国"}},
    {"HK", {u"HK", u"HONG KONG", u"HONGKONG", u"香港"}},
    {"TW", {u"TW", u"TAIWAN", u"台湾"}},
    {"MO", {u"MO", u"MACAU", u"MACAO", u"澳门"}},
    {"JP", {u"JP", u"JAPAN", u"日本"}},
    {"KR", {u"KR", u"KOREA", u"SOUTH KOREA", u"韩国"}},
    {"SG", {u"SG", u"SINGAPORE", u"新加坡"}},
    {"MY", {u"MY", u"MALAYSIA", u"马来西亚"}},
    {"TH", {u"TH", u"THAILAND", u"泰国"}},
    {"VN", {u"VN", u"VIETNAM", u"越南"}},
    {"PH", {u"PH", u"PHILIPPINES", u"菲律宾"}},
    {"ID", {u"ID", u"INDONESIA", u"印度尼西亚", u"印尼"}},
    {"IN", {u"IN", u"INDIA", u"印度"}},
    {"RU", {u"RU", u"RUSSIA", u"俄罗斯"}},
    {"KZ", {u"KZ", u"KAZAKHSTAN", u"哈萨克斯坦"}},
    {"UZ", {u"UZ", u"UZBEKISTAN", u"乌兹别克斯坦"}},
    {"TR", {u"TR", u"TURKEY", u"土耳其"}},
    {"IL", {u"IL", u"ISRAEL", u"以色列"}},
    {"AE", {u"AE", u"UAE", u"UNITED ARAB EMIRATES", u"阿联酋"}},
    {"SA", {u"SA", u"SAUDI ARABIA", u"沙特"}},
    {"IR", {u"IR", u"IRAN", u"伊朗"}},
    {"IQ", {u"IQ", u"IRAQ", u"伊拉克"}},
    {"AF", {u"AF", u"AFGHANISTAN", u"阿富汗"}},
    {"PK", {u"PK", u"PAKISTAN", u"巴基斯坦"}},
    {"BD", {u"BD", u"BANGLADESH", u"孟加拉国"}},
    {"LK", {u"LK", u"SRI LANKA", u"斯里兰卡"}},
    {"MM", {u"MM", u"MYANMAR", u"缅甸"}},
    {"KH", {u"KH", u"CAMBODIA", u"柬埔寨"}},
    {"LA", {u"LA", u"LAOS", u"老挝"}},
    {"BN", {u"BN", u"BRUNEI", u"文莱"}},
    {"MN", {u"MN", u"MONGOLIA", u"蒙古"}},
    {"KP", {u"KP", u"NORTH KOREA", u"朝鲜"}},
    {"AM", {u"AM", u"ARMENIA", u"亚美尼亚"}},
    {"AZ", {u"AZ", u"AZERBAIJAN", u"阿塞拜疆"}},
    {"GE", {u"GE", u"GEORGIA", u"格鲁吉亚"}},
    {"JO", {u"JO", u"JORDAN", u"约旦"}},
    {"LB", {u"LB", u"LEBANON", u"黎巴嫩"}},
    {"SY", {u"SY", u"SYRIA", u"叙利亚"}},
    {"YE", {u"YE", u"YEMEN", u"也门"}},
    {"OM", {u"OM", u"OMAN", u"阿曼"}},
    {"QA", {u"QA", u"QATAR", u"卡塔尔"}},
    {"KW", {u"KW", u"KUWAIT", u"科威特"}},
    {"BH", {u"BH", u"BAHRAIN", u"巴林"}},
    {"GB", {u"GB", u"UK", u"UNITED KINGDOM", u"BRITAIN", u"英国"}},
    {"DE", {u"DE", u"GERMANY", u"德国"}},
    {"FR", {u"FR", u"FRANCE", u"法国"}},
    {"IT", {u"IT", u"ITALY", u"意大利"}},
    {"ES", {u"ES", u"SPAIN", u"西班牙"}},
    {"NL", {u"NL", u"NETHERLANDS", u"HOLLAND", u"荷兰"}},
    {"CH", {u"CH", u"SWITZERLAND", u"瑞士"}},
    {"SE", {u"SE", u"SWEDEN", u"瑞典"}},
    {"NO", {u"NO", u"NORWAY", u"挪威"}},
    {"DK", {u"DK", u"DENMARK", u"丹麦"}},
    {"FI", {u"FI", u"FINLAND", u"芬兰"}},
    {"AT", {u"AT", u"AUSTRIA", u"奥地利"}},
    {"BE", {u"BE", u"BELGIUM", u"比利时"}},
    {"PT", {u"PT", u"PORTUGAL", u"葡萄牙"}},
    {"GR", {u"GR", u"GREECE", u"希腊"}},
    {"PL", {u"PL", u"POLAND", u"波兰"}},
    {"CZ", {u"CZ", u"CZECH", u"CZECHIA", u"捷克"}},
    {"HU", {u"HU", u"HUNGARY", u"匈牙利"}},
    {"SK", {u"SK", u"SLOVAKIA", u"斯洛伐克"}},
    {"SI", {u"SI", u"SLOVENIA", u"斯洛文尼亚"}},
    {"HR", {u"HR", u"CROATIA", u"克罗地亚"}},
    {"BA", {u"BA", u"BOSNIA", u"波黑"}},
    {"RS", {u"RS", u"SERBIA", u"塞尔维亚"}},
    {"ME", {u"ME", u"MONTENEGRO", u"黑山"}},
    {"MK", {u"MK", u"MACEDONIA", u"马其顿"}},
    {"AL", {u"AL", u"ALBANIA", u"阿尔巴尼亚"}},
    {"BG", {u"BG", u"BULGARIA", u"保加利亚"}},
    {"RO", {u"RO", u"ROMANIA", u"罗马尼亚"}},
    {"UA", {u"UA", u"UKRAINE", u"乌克兰"}},
    {"BY", {u"BY", u"BELARUS", u"白俄罗斯"}},
    {"MD", {u"MD", u"MOLDOVA", u"摩尔多瓦"}},
    {"LT", {u"LT", u"LITHUANIA", u"立陶宛"}},
    {"LV", {u"LV", u"LATVIA", u"拉脱维亚"}},
    {"EE", {u"EE", u"ESTONIA", u"爱沙尼亚"}},
    {"IE", {u"IE", u"IRELAND", u"爱尔兰"}},
    {"IS", {u"IS", u"ICELAND", u"冰岛"}},
    {"LU", {u"LU", u"LUXEMBOURG", u"卢森堡"}},
    {"MT", {u"MT", u"MALTA", u"马耳他"}},
    {"CY", {u"CY", u"CYPRUS", u"塞浦路斯"}},
    {"US", {u"US", u"USA", u"UNITED STATES", u"AMERICA", u"美国"}},
    {"CA", {u"CA", u"CANADA", u"加拿大"}},
    {"MX", {u"MX", u"MEXICO", u"墨西哥"}},
    {"BR", {u"BR", u"BRAZIL", u"巴西"}},
    {"AR", {u"AR", u"ARGENTINA", u"阿根廷"}},
    {"CO", {u"CO", u"COLOMBIA", u"哥伦比亚"}},
    {"PE", {u"PE", u"PERU", u"秘鲁"}},
    {"VE", {u"VE", u"VENEZUELA", u"委内瑞拉"}},
    {"CL", {u"CL", u"CHILE", u"智利"}},
    {"EC", {u"EC", u"ECUADOR", u"厄瓜多尔"}},
    {"BO", {u"BO", u"BOLIVIA", u"玻利维亚"}},
    {"PY", {u"PY", u"PARAGUAY", u"巴拉圭"}},
    {"UY", {u"UY", u"URUGUAY", u"乌拉圭"}},
    {"GY", {u"GY", u"GUYANA", u"圭亚那"}},
    {"SR", {u"SR", u"SURINAME", u"苏里南"}},
    {"ZA", {u"ZA", u"SOUTH AFRICA", u"南非"}},
    {"EG", {u"EG", u"EGYPT", u"埃及"}},
    {"NG", {u"NG", u"NIGERIA", u"尼日利亚"}},
    {"KE", {u"KE", u"KENYA", u"肯尼亚"}},
    {"ET", {u"ET", u"ETHIOPIA", u"埃塞俄比亚"}},
    {"GH", {u"GH", u"GHANA", u"加纳"}},
    {"TZ", {u"TZ", u"TANZANIA", u"坦桑尼亚"}},
    {"UG", {u"UG", u"UGANDA", u"乌干达"}},
    {"DZ", {u"DZ", u"ALGERIA", u"阿尔及利亚"}},
    {"MA", {u"MA", u"MOROCCO", u"摩洛哥"}},
    {"TN", {u"TN", u"TUNISIA", u"突尼斯"}},
    {"LY", {u"LY", u"LIBYA", u"利比亚"}},
    {"SD", {u"SD", u"SUDAN", u"苏丹"}},
    {"SS", {u"SS", u"SOUTH SUDAN", u"南苏丹"}},
    {"CF", {u"CF", u"CENTRAL AFRICAN REPUBLIC", u"中非"}},
    {"TD", {u"TD", u"CHAD", u"乍得"}},
    {"NE", {u"NE", u"NIGER", u"尼日尔"}},
    {"ML", {u"ML", u"MALI", u"马里"}},
    {"BF", {u"BF", u"BURKINA FASO", u"布基纳法索"}},
    {"SN", {u"SN", u"SENEGAL", u"塞内加尔"}},
    {"GN", {u"GN", u"GUINEA", u"几内亚"}},
    {"CI", {u"CI", u"IVORY COAST", u"科特迪瓦"}},
    {"LR", {u"LR", u"LIBERIA", u"利比里亚"}},
    {"SL", {u"SL", u"SIERRA LEONE", u"塞拉利昂"}},
    {"TG", {u"TG", u"TOGO", u"多哥"}},
    {"BJ", {u"BJ", u"BENIN", u"贝宁"}},
    {"CM", {u"CM", u"CAMEROON", u"喀麦隆"}},
    {"GA", {u"GA", u"GABON", u"加蓬"}},
    {"CG", {u"CG", u"CONGO", u"刚果"}},
    {"CD", {u"CD", u"DEMOCRATIC REPUBLIC OF CONGO", u"刚果民主共和国"}},
    {"AO", {u"AO", u"ANGOLA", u"安哥拉"}},
    {"ZM", {u"ZM", u"ZAMBIA", u"赞比亚"}},
    {"ZW", {u"ZW", u"ZIMBABWE", u"津巴布韦"}},
    {"BW", {u"BW", u"BOTSWANA", u"博茨瓦纳"}},
    {"NA", {u"NA", u"NAMIBIA", u"纳米比亚"}},
    {"SZ", {u"SZ", u"SWAZILAND", u"斯威士兰"}},
    {"LS", {u"LS", u"LESOTHO", u"莱索托"}},
    {"MW", {u"MW", u"MALAWI", u"马拉维"}},
    {"MZ", {u"MZ", u"MOZAMBIQUE", u"莫桑比克"}},
    {"MG", {u"MG", u"MADAGASCAR", u"马达加斯加"}},
    {"MU", {u"MU", u"MAURITIUS", u"毛里求斯"}},
    {"SC", {u"SC", u"SEYCHELLES", u"塞舌尔"}},
    {"AU", {u"AU", u"AUSTRALIA", u"澳大利亚", u"澳洲"}},
    {"NZ", {u"NZ", u"NEW ZEALAND", u"新西兰"}},
    {"FJ", {u"FJ", u"FIJI", u"斐济"}},
    {"PG", {u"PG", u"PAPUA NEW GUINEA", u"巴布亚新几内亚"}},
  };
  return table;
}

// A key with the code of its row. Both are owned QStrings, so a lookup converts nothing.
struct Key {
  QString key;
  QString code;
};

// Prepared once: the keys in table order.
const std::vector<Key>& keys() {
  // The lambda runs on the first call only. Rows are walked in table order and keys in row order,
  // which carries the table's precedence over to the flat list.
  static const std::vector<Key> list = [] {
    std::vector<Key> out;
    for (const Country& c : countries()) {
      // Each alias becomes its own entry: the GB row gives five, all with the code GB. Without a
      // length, fromUtf16 reads up to the terminating zero.
      for (const char16_t* k : c.keys) { out.push_back({QString::fromUtf16(k), QString::fromLatin1(c.code)}); }
    }
    return out;
  }();
  return list;
}

// Chinese characters and accented letters are non-word here. A Unicode-aware letter test would
// make them word characters and change which names match.
bool isAsciiWord(QChar c) {
  char16_t u = c.unicode();
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
}

// A word boundary before index i of text: word character on one side only (ends count as
// non-word).
bool boundaryAt(const QString& text, qsizetype i) {
  // The range checks come first, so neither end of the text is read past. In "HK01" at i = 2 both
  // K and 0 are word characters, so there is no boundary.
  bool before = i > 0 && isAsciiWord(text[i - 1]);
  bool after = i < text.size() && isAsciiWord(text[i]);
  return before != after;
}

// Needs a boundary at both ends of the same occurrence. In "THKONG HK" the HK at 1 fails, since T
// stands before it; the one at 7 has a blank before it and the end after it, and passes.
bool wordTest(const QString& upper, const QString& key) {
  // The search moves on by one unit, not by the key's length, so overlapping occurrences are tried
  // too.
  for (qsizetype at = upper.indexOf(key); at >= 0; at = upper.indexOf(key, at + 1)) {
    if (boundaryAt(upper, at) && boundaryAt(upper, at + key.size())) { return true; }
  }
  return false;
}

// Covers names the word test misses: "HK01" has no boundary between K and 0, and "香港-01" has none
// on either side of its key.
bool prefixTest(const QString& upper, const QString& key) {
  // The length counts UTF-16 units, so two-character Chinese keys qualify as well as the codes,
  // while 新加坡 with three does not. The minimum of three units makes upper[2] valid below; a bare
  // "HK" is left to the word test.
  if (key.size() != 2 || upper.size() < 3 || !upper.startsWith(key)) { return false; }
  char16_t next = upper[2].unicode();
  return next == '-' || (next >= '0' && next <= '9');
}

// Joins four ICU properties. The plain Emoji property is not among them because it also holds for
// digits, # and *, which are ordinary characters in node names.
bool isEmojiCodePoint(char32_t c) {
  UChar32 u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_EXTENDED_PICTOGRAPHIC) || u_hasBinaryProperty(u, UCHAR_EMOJI_PRESENTATION) ||
         u_hasBinaryProperty(u, UCHAR_REGIONAL_INDICATOR) || u_hasBinaryProperty(u, UCHAR_EMOJI_MODIFIER);
}

}  // namespace

// Maps A to Z onto the 26 regional indicators that start at U+1F1E6. For "HK", H is 7 after A and
// gives U+1F1ED, K is 10 after A and gives U+1F1F0. The code must consist of ASCII letters; either
// case will do.
QString flagOfCode(QStringView isoCode) {
  QString out;
  for (QChar c : isoCode) {
    char32_t indicator = 0x1F1E6 + static_cast<char32_t>(c.toUpper().unicode() - u'A');
    // The indicators lie above U+FFFF, so each one adds a surrogate pair: a two-letter code gives
    // four UTF-16 units.
    out += QString::fromUcs4(&indicator, 1);
  }
  return out;
}

bool containsEmoji(const QString& text) {
  // Works on whole code points, because in UTF-16 many emoji are two surrogates that carry no
  // emoji property by themselves.
  QList<uint> cps = text.toUcs4();
  for (qsizetype i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == '#' || c == '*' || (c >= '0' && c <= '9')) {
      // A keycap: the character, an optional variation selector, the enclosing keycap.
      qsizetype j = i + 1;
      // For "1️⃣" the points are 1, U+FE0F, U+20E3: j steps over the selector and lands on the
      // keycap. The size checks cover a digit at the end of the text.
      if (j < cps.size() && cps[j] == 0xFE0F) { ++j; }
      if (j < cps.size() && cps[j] == 0x20E3) { return true; }
      // Without the enclosing keycap the character is plain text, and the scan goes on with the
      // next one.
      continue;
    }
    if (isEmojiCodePoint(c)) { return true; }
  }
  return false;
}

std::optional<QString> countryCodeOf(const QString& name) {
  // Comes before any matching, so a name that brings its own flag or symbol does not get a second
  // one.
  if (containsEmoji(name)) { return std::nullopt; }
  // Done once for all keys. The capitals serve for matching only; the name shown keeps its own
  // case.
  QString upper = name.toUpper();
  for (const Key& k : keys()) {
    // Both tests run on a key before the next key is tried, so a prefix match in an early row
    // beats a word match in a later one: "CN2 Singapore" gives CN.
    if (wordTest(upper, k.key) || prefixTest(upper, k.key)) { return k.code; }
  }
  return std::nullopt;
}

// Applying it twice changes nothing more: the flag it added counts as an emoji, so the second call
// finds no code and returns the text as it is.
QString addCountryFlag(const QString& name) {
  std::optional<QString> code = countryCodeOf(name);
  if (!code) { return name; }
  return flagOfCode(*code) + QLatin1Char(' ') + name;
}

// Counts every alias, not every country.
std::size_t countryKeyCount() { return keys().size(); }
std::size_t countryCount() { return countries().size(); }

}  // namespace lunvo::app::views

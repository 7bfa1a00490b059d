#pragma once
// Small pure helpers: identifiers, file-name and label rules, versions, release notes, locale
// texts, sorting and time and number texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.h"
#include "common/json.h"

namespace lunvo::app {
struct ScreenSize;
}

namespace lunvo::app::other {

// Microseconds since the epoch, then 8 letters a-z. Not for secrets.
std::string id(DateTime now);
std::string id();
std::string uuidV4();

std::optional<std::string> getFileNameForDisposition(const std::optional<std::string>& header);
std::string getOverwriteLabel(const std::string& label);
// Suggested name of the plain-text log export.
std::string logFileName(DateTime now);

// -1, 0 or 1; a part that is not a number fails.
Result<int> compareVersions(std::string_view a, std::string_view b);
std::vector<std::string> parseReleaseBody(const std::string& body);

struct Locale {
  std::string language;
  std::optional<std::string> script;
  std::optional<std::string> country;
  friend bool operator==(const Locale&, const Locale&) = default;
};
std::optional<Locale> getLocaleForString(const std::optional<std::string>& text);

int sortByChar(std::u32string_view a, std::u32string_view b);
// The toneless pinyin reading of the text's first character (its first reading when it has
// several); a character that is not Chinese is given as it stands, the empty text for the empty
// text. Name sorting compares these with sortByChar.
std::string getPinyin(std::string_view text);
int sortByChar(std::string_view a, std::string_view b);

std::string getDateStringLast2(std::int64_t n);
std::string getTimeText(std::optional<std::int64_t> millis);

// Two decimals, trailing zeros and a trailing point removed: 1.50 -> "1.5", 2.00 -> "2".
std::string fixed(double v);

std::string subscribeIdentity(const std::string& text);
int compareToLower(std::string_view a, std::string_view b);
bool isUrl(std::string_view text);
bool isBeforeNow(DateTime t, DateTime now);
// Year-month-day of the ISO text.
std::string showDate(DateTime t);

// The words of the age text; the application fills them from its message catalogue.
struct AgeWords {
  std::string years = "Years", months = "Months", days = "Days", hours = "Hours",
              minutes = "Minutes", ago = " Ago", just = "Just";
};
std::string lastUpdateTimeDesc(DateTime t, DateTime now, const AgeWords& words = {});

struct NetworkInterfaceInfo {
  std::string name;
  std::vector<std::string> addresses;  // texts; IPv4 ones are dotted quads
};
bool isWifi(const NetworkInterfaceInfo& iface);
bool includesIPv4(const NetworkInterfaceInfo& iface);
// The address the intranet-IP card shows, from interfaces as the platform lists them.
std::string pickLocalIpAddress(std::vector<NetworkInterfaceInfo> interfaces);
// The same over this machine's interfaces (loopback and link-local left out).
std::string getLocalIpAddress();

// The logical size of the first display (its physical size divided by its device pixel ratio);
// none without a display. Defined by the platform layer (platform/screen.h).
std::optional<ScreenSize> getScreenSize();

// "Lunvo/v1.2.3 Platform/linux": the default user agent, naming the platform it runs on.
std::string packageUa(std::string_view version);

}  // namespace lunvo::app::other

#pragma once
// Share-link subscriptions: a body of links, one per line ("scheme://..."), optionally Base64
// as a whole, converted into the proxy maps a YAML "proxies" list would give. The body is
// outside input: a link that cannot be read adds nothing, and the whole conversion fails only
// when no line gives a proxy.

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/error.h"

namespace lunvo::common::convert {

// One proxy map: text keys; texts, booleans, integers, lists and nested maps as values.
using ProxyMap = nlohmann::ordered_json;

// "convert v2ray subscribe error: format invalid" when no line gave a proxy.
Result<std::vector<ProxyMap>> ConvertsV2Ray(std::string_view body);

// Base64 chosen by length: a length that is not a multiple of 4 tries the standard then the
// URL-safe alphabet without padding, else both with padding. CR and LF are skipped.
// "invalid base64-encoded string" when nothing decodes.
Result<std::string> TryDecodeBase64(std::string_view text);
// The standard alphabet without padding, then with padding.
Result<std::string> tryDecodeBase64(std::string_view text);

enum class Alphabet { Std, URL };
// One Base64 form: padded or not. CR and LF are skipped; unused bits of the last group may be
// set.
Result<std::string> DecodeBase64(std::string_view text, Alphabet alphabet, bool padded);

std::string urlSafe(std::string_view s);

// name, name-01, name-02 ... per base name; generated names are not recorded.
using NameTable = std::unordered_map<std::string, int>;
std::string uniqueName(NameTable& names, const std::string& name);

// A random host name under one of the built-in CDN suffixes.
std::string RandHost();
// Sets "User-Agent" to a random built-in browser agent unless one is set.
void SetUserAgent(std::map<std::string, std::vector<std::string>>& header);
// The built-in tables (read-only).
const std::vector<std::string>& UserAgents();
const std::vector<std::string>& HostSuffixes();
std::string RandUserAgent();

// A share link as the handlers read it. Escapes in the fragment and user information are
// decoded; query values are form-decoded.
struct Link {
  std::string scheme;    // lower case
  std::string user;      // decoded
  std::string password;  // decoded
  bool hasUser = false;
  bool hasPassword = false;
  std::string rawUserInfo;  // as written in the link
  std::string host;         // host part as written (port included)
  std::string hostname;     // without port and IPv6 brackets
  std::string port;         // digits after the last colon, else empty
  std::string path;
  std::string rawQuery;
  std::string fragment;  // decoded
  std::vector<std::pair<std::string, std::string>> query;

  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  // user[:password] as written.
  std::string UserInfoText() const { return rawUserInfo; }
};
// Fails on what a URL cannot hold: no "://", a bad escape, a port that is not digits.
Result<Link> ParseLink(std::string_view text);
// Form values: "+" is a blank, escapes are decoded; a pair with a bad escape is dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
Result<std::string> Unescape(std::string_view s, bool plusIsSpace);

// The boolean texts of the engine: 1 t T TRUE true True / 0 f F FALSE false False; anything
// else false.
bool ReadBool(std::string_view s);

// The two handlers for vmess and vless lines; they append at most one map.
void handleVless(NameTable& names, std::string_view line, std::vector<ProxyMap>& out);
void handleVmess(NameTable& names, std::string_view line, std::vector<ProxyMap>& out);
// The shared reader of the URL form; errors name what is missing.
Result<void> handleVShareLink(NameTable& names, const Link& link, std::string_view scheme, ProxyMap& proxy);
void parseXHTTPExtra(const nlohmann::json& extra, ProxyMap& opts);
// A link for log lines: scheme, host and port only, the user information redacted.
std::string redactedLink(const Link& link);

}  // namespace lunvo::common::convert

/*
 * Turns a subscription body into proxy maps. ConvertsV2Ray decodes the body when it is Base64 as a
 * whole, walks it line by line and picks a handler by scheme; a handler here parses its link,
 * returns without a word when a check fails, and otherwise appends to the shared output list. One
 * name table serves the whole call, so repeated names are numbered in line order. A handler must
 * take its name after the last check that can drop the proxy, because asking for a name already
 * uses it up. Random user agents and host names come from tables built on first use and a
 * generator kept per thread.
 */
#include "common/convert/convert.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "common/base/base64.h"
#include "common/base/strings.h"
#include "common/utils/uuid.h"

namespace lunvo::common::convert {

namespace {

// Gives at least one piece: empty input yields one empty string, and "a,,b" yields three with an
// empty middle. Callers rely on this when they read piece 0 without a size check.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

nlohmann::ordered_json list(const std::vector<std::string>& v) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// One generator per thread, seeded on that thread's first use, so concurrent callers share no
// state and need no lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

// Accepts an optional sign and digits, nothing else: no blanks, no lone sign. On failure out keeps
// its old value.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return false;
  }
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit((unsigned char)s[i])) return false;
    // Tested before the multiplication, so v * 10 + 9 cannot overflow. The bound is
    // 922337203685477579, which makes 9223372036854775799 the largest value accepted; the last
    // eight int64 values are refused along with larger ones.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// The Shadowsocks methods the engine's adapter accepts, with the key checks of the 2022
// methods (their password is Base64 of a key of the method's size, or several joined by ":").
bool ssMethodAccepts(const std::string& cipher, const std::string& password) {
  static const std::vector<std::string> plain = {
      "none", "plain", "dummy", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
      "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "aes-128-ctr",
      "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf",
      "xchacha20", "chacha20", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "rabbit128-poly1305",
      "aegis-128l", "aegis-256", "aez-384", "deoxys-ii-256-128"};
  // The lower-case copy serves the comparison alone; the caller writes the method into the map in
  // the link's own spelling.
  const std::string c = AsciiLower(cipher);
  if (std::find(plain.begin(), plain.end(), c) != plain.end()) return true;
  size_t keyLen = 0;
  if (c == "2022-blake3-aes-128-gcm") keyLen = 16;
  if (c == "2022-blake3-aes-256-gcm" || c == "2022-blake3-chacha20-poly1305") keyLen = 32;
  if (keyLen == 0) return false;
  // Every part has to be a full key in padded standard Base64: 24 characters for 16 bytes, 44 for
  // 32. An empty password splits into one empty part, whose size is not keyLen, so it is refused.
  for (const auto& part : split(password, ':')) {
    auto k = DecodeBase64(part, Alphabet::Std, true);
    if (!k || k->size() != keyLen) return false;
  }
  return true;
}

void handleSS(NameTable& names, std::string_view line, std::vector<ProxyMap>& out) {
  auto link = ParseLink(line);
  if (!link) return;
  // The name is taken once the link is known to be kept: a skipped link uses up no name.
  const std::string fragment = link->fragment;
  // No port means the host part may be the Base64 of "method:password@host:port". The decoded text
  // is parsed as a link of its own and replaces the outer one, query included; the outer fragment
  // was saved above because it holds the name.
  if (link->port.empty()) {
    auto dec = DecodeBase64(link->host, Alphabet::Std, false);
    if (!dec) return;
    auto again = ParseLink("ss://" + *dec);
    if (!again) return;
    link = std::move(again);
  }
  std::string cipher = link->user, password = link->password;
  // Without a password the user part is taken as Base64 of "method:password", first URL-safe
  // without padding, then standard with padding. The split is at the first colon, so a password
  // may contain colons itself.
  if (!link->hasPassword) {
    auto dec = DecodeBase64(link->user, Alphabet::URL, false);
    if (!dec) dec = DecodeBase64(link->user, Alphabet::Std, true);
    const std::string text = dec ? *dec : "";
    auto colon = text.find(':');
    if (colon == std::string::npos) return;
    cipher = text.substr(0, colon);
    password = text.substr(colon + 1);
    // An unknown method may mean the wrong alphabet was tried, so the text is decoded once more as
    // unpadded standard Base64. That result is taken without another check, which is why
    // "weird:pw" still gives a map with cipher "weird".
    if (!ssMethodAccepts(cipher, password)) {
      auto raw = DecodeBase64(link->user, Alphabet::Std, false);
      const std::string t = raw ? *raw : "";
      auto c2 = t.find(':');
      cipher = t.substr(0, c2);
      password = c2 == std::string::npos ? "" : t.substr(c2 + 1);
    }
  }
  ProxyMap ss = ProxyMap::object();
  ss["name"] = uniqueName(names, fragment);
  ss["type"] = "ss";
  ss["server"] = link->hostname;
  ss["port"] = link->port;
  ss["cipher"] = cipher;
  ss["password"] = password;
  ss["udp"] = true;
  if (link->Get("udp-over-tcp") == "true" || link->Get("uot") == "1") ss["udp-over-tcp"] = true;
  const std::string plugin = link->Get("plugin");
  // A plugin value without ";" carries no options and is passed over, leaving the map without
  // plugin keys.
  if (plugin.find(';') != std::string::npos) {
    std::string q = plugin;
    // The option list is rewritten as a query so that the link's own parser can read it:
    // "obfs-local;obfs=http" becomes "pluginName=obfs-local&obfs=http", and Get then finds each
    // option by key.
    std::replace(q.begin(), q.end(), ';', '&');
    Link opts;
    opts.query = ParseQuery("pluginName=" + q);
    const std::string pluginName = opts.Get("pluginName");
    if (pluginName.find("obfs") != std::string::npos) {
      ss["plugin"] = "obfs";
      ss["plugin-opts"] = {{"mode", opts.Get("obfs")}, {"host", opts.Get("obfs-host")}};
    } else if (pluginName.find("v2ray-plugin") != std::string::npos) {
      ss["plugin"] = "v2ray-plugin";
      std::string mode = opts.Get("mode");
      if (mode.empty()) mode = opts.Get("obfs");
      std::string host = opts.Get("host");
      if (host.empty()) host = opts.Get("obfs-host");
      // The tls option comes as a bare word without a value, so it is looked up in the plugin text
      // rather than through Get. The mode may stay empty when neither spelling is given.
      ss["plugin-opts"] = {{"mode", mode},
                           {"host", host},
                           {"path", opts.Get("path")},
                           {"tls", plugin.find("tls") != std::string::npos}};
    }
  }
  out.push_back(std::move(ss));
}

void handleSSR(NameTable& names, std::string_view rest, std::vector<ProxyMap>& out) {
  auto dec = TryDecodeBase64(rest);
  if (!dec) return;
  auto q = dec->find("/?");
  if (q == std::string::npos) return;
  auto before = split(std::string_view(*dec).substr(0, q), ':');
  // Exactly six fields are needed, because the map below is filled by position. A server written
  // with colons of its own would shift them, and such a link is dropped.
  if (before.size() != 6) return;
  // With "+" and "/" mapped to "-" and "_" first, one URL-safe decode covers both alphabets. An
  // unreadable password becomes an empty one; the link is kept.
  auto pw = DecodeBase64(urlSafe(before[5]), Alphabet::URL, false);
  Link params;
  // The mapping has to happen before the query is parsed: form decoding turns "+" into a blank,
  // which would damage a value written in the standard alphabet.
  params.query = ParseQuery(urlSafe(std::string_view(*dec).substr(q + 2)));
  // A value that cannot be decoded reads as empty, the same as an absent one, so the two optional
  // parameters below are then left out.
  auto field = [&](const char* key) {
    auto v = DecodeBase64(params.Get(key), Alphabet::URL, false);
    return v ? *v : std::string();
  };
  const std::string remarks = field("remarks"), obfsParam = field("obfsparam"), protoParam = field("protoparam");
  ProxyMap m = ProxyMap::object();
  m["name"] = uniqueName(names, remarks);
  m["type"] = "ssr";
  m["server"] = before[0];
  m["port"] = before[1];
  m["cipher"] = before[3];
  m["password"] = pw ? *pw : "";
  m["obfs"] = before[4];
  m["protocol"] = before[2];
  m["udp"] = true;
  if (!obfsParam.empty()) m["obfs-param"] = obfsParam;
  if (!protoParam.empty()) m["protocol-param"] = protoParam;
  out.push_back(std::move(m));
}

void handleTuic(NameTable& names, std::string_view line, std::vector<ProxyMap>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  ProxyMap m = ProxyMap::object();
  m["name"] = uniqueName(names, l->fragment);
  m["type"] = "tuic";
  m["server"] = l->hostname;
  m["port"] = l->port;
  m["udp"] = true;
  // The user information tells the two login forms apart: "uuid-1:pw" gives uuid and password, a
  // lone "tok" gives a token.
  if (l->hasPassword) {
    m["uuid"] = l->user;
    m["password"] = l->password;
  } else {
    m["token"] = l->user;
  }
  if (auto v = l->Get("congestion_control"); !v.empty()) m["congestion-controller"] = v;
  if (auto v = l->Get("alpn"); !v.empty()) m["alpn"] = list(split(v, ','));
  if (auto v = l->Get("sni"); !v.empty()) m["sni"] = v;
  if (l->Get("disable_sni") == "1") m["disable-sni"] = true;
  if (auto v = l->Get("udp_relay_mode"); !v.empty()) m["udp-relay-mode"] = v;
  out.push_back(std::move(m));
}

void handleTrojan(NameTable& names, std::string_view line, std::vector<ProxyMap>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  ProxyMap m = ProxyMap::object();
  m["name"] = uniqueName(names, l->fragment);
  m["type"] = "trojan";
  m["server"] = l->hostname;
  m["port"] = l->port;
  m["password"] = l->user;
  m["udp"] = true;
  // ReadBool takes a fixed set of texts, so "allowInsecure=yes" counts as false and the
  // certificate check stays on.
  m["skip-cert-verify"] = ReadBool(l->Get("allowInsecure"));
  if (auto v = l->Get("sni"); !v.empty()) m["sni"] = v;
  if (auto v = l->Get("alpn"); !v.empty()) m["alpn"] = list(split(v, ','));
  // Lower-cased so that "type=WS" finds the ws branch below. A network other than ws and grpc is
  // still written by name, but gets no options.
  const std::string network = AsciiLower(l->Get("type"));
  if (!network.empty()) {
    m["network"] = network;
    if (network == "ws") {
      // A braced list of pairs whose first items are texts becomes a JSON object, so headers needs
      // the double braces even for its single entry. The user agent is drawn anew for each link.
      m["ws-opts"] = {{"path", l->Get("path")}, {"headers", {{"User-Agent", RandUserAgent()}}}};
    } else if (network == "grpc") {
      m["grpc-opts"] = {{"grpc-service-name", l->Get("serviceName")}};
    }
  }
  const std::string fp = l->Get("fp");
  m["client-fingerprint"] = fp.empty() ? "chrome" : fp;
  if (auto v = l->Get("pcs"); !v.empty()) m["fingerprint"] = v;
  out.push_back(std::move(m));
}

void handleAnyTLS(NameTable& names, std::string_view line, std::vector<ProxyMap>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  const std::string user = l->user;
  const std::string password = l->hasPassword ? l->password : l->user;
  // Checked before the name is built, both because a dropped link must use up no name and because
  // the fallback name is made of these two values.
  if (l->hostname.empty() || l->port.empty()) return;
  const std::string base = l->fragment.empty() ? fmt::format("{}:{}", l->hostname, l->port) : l->fragment;
  ProxyMap m = ProxyMap::object();
  m["name"] = uniqueName(names, base);
  m["type"] = "anytls";
  m["server"] = l->hostname;
  m["port"] = l->port;
  m["username"] = user;
  m["password"] = password;
  m["sni"] = l->Get("sni");
  m["fingerprint"] = l->Get("hpkp");
  m["skip-cert-verify"] = l->Get("insecure") == "1";
  m["udp"] = true;
  out.push_back(std::move(m));
}

// One link can give several proxies: the first port value goes with the first protocol value, the
// second with the second, and so on. They share server, credentials and options and differ in
// port, transport and name.
void handleMieru(NameTable& names, std::string_view line, std::vector<ProxyMap>& out) {
  auto l = ParseLink(line);
  if (!l || l->hostname.empty()) return;
  std::string base = l->fragment;
  if (base.empty()) base = l->Get("profile");
  if (base.empty()) base = l->hostname;
  const std::string multiplexing = l->Get("multiplexing"), handshake = l->Get("handshake-mode"),
                    traffic = l->Get("traffic-pattern");
  const auto ports = l->All("port");
  const auto protocols = l->All("protocol");
  // With unequal counts the pairs cannot be matched, so the whole link is dropped. An unreadable
  // port further down drops just its own position.
  if (ports.empty() || ports.size() != protocols.size()) return;
  for (size_t i = 0; i < ports.size(); ++i) {
    // A value with "-" is a range and stays text under port-range, as "200-210" does; a plain port
    // such as "300" is written as an integer, unlike the text ports of the other handlers here.
    const bool range = ports[i].find('-') != std::string::npos;
    int64_t p = 0;
    if (!range && !parseDecimal(ports[i], p)) continue;  // skipped: its name stays free
    ProxyMap m = ProxyMap::object();
    m["name"] = uniqueName(names, fmt::format("{}:{}/{}", base, ports[i], protocols[i]));
    m["type"] = "mieru";
    m["server"] = l->hostname;
    m["transport"] = protocols[i];
    m["udp"] = true;
    m["username"] = l->user;
    m["password"] = l->password;
    if (range) m["port-range"] = ports[i];
    else m["port"] = p;
    if (!multiplexing.empty()) m["multiplexing"] = multiplexing;
    if (!handshake.empty()) m["handshake-mode"] = handshake;
    if (!traffic.empty()) m["traffic-pattern"] = traffic;
    out.push_back(std::move(m));
  }
}

void handleHTTPSocks(NameTable& names, std::string_view line, const std::string& scheme, std::vector<ProxyMap>& out) {
  auto l = ParseLink(line);
  if (!l || l->hostname.empty() || l->port.empty()) return;
  const std::string base = l->fragment.empty() ? fmt::format("{}:{}", l->hostname, l->port) : l->fragment;
  const std::string name = uniqueName(names, base);
  std::string username, password;
  // Credentials may be plain or Base64 of user:password. A plain "u:p" fails the decode, as ":" is
  // in neither alphabet, and is then split as written.
  if (const std::string ui = l->UserInfoText(); !ui.empty()) {
    auto dec = tryDecodeBase64(ui);
    const auto pieces = split(dec ? *dec : ui, ':');
    username = pieces[0];
    if (pieces.size() == 2) password = pieces[1];
  }
  ProxyMap m = ProxyMap::object();
  m["name"] = name;
  // The socks spellings all become "socks5". An https link keeps the type "http" and is told apart
  // by the tls key set further down.
  m["type"] = (scheme == "http" || scheme == "https") ? "http" : "socks5";
  m["server"] = l->hostname;
  m["port"] = l->port;
  m["username"] = username;
  m["password"] = password;
  // A link cannot say whether the server's certificate is trusted: keep it checked.
  m["skip-cert-verify"] = false;
  if (scheme == "https") m["tls"] = true;
  out.push_back(std::move(m));
}

void handleHysteria(NameTable& names, std::string_view line, std::vector<ProxyMap>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  ProxyMap m = ProxyMap::object();
  m["name"] = uniqueName(names, l->fragment);
  m["type"] = "hysteria";
  m["server"] = l->hostname;
  m["port"] = l->port;
  m["sni"] = l->Get("peer");
  m["obfs"] = l->Get("obfs");
  if (auto v = l->Get("alpn"); !v.empty()) m["alpn"] = list(split(v, ','));
  m["auth_str"] = l->Get("auth");
  m["protocol"] = l->Get("protocol");
  // The two rates fall back separately, so a link may mix spellings: "upmbps=10&down=20" gives up
  // "10" and down "20".
  std::string up = l->Get("up"), down = l->Get("down");
  if (up.empty()) up = l->Get("upmbps");
  if (down.empty()) down = l->Get("downmbps");
  m["up"] = up;
  m["down"] = down;
  m["skip-cert-verify"] = ReadBool(l->Get("insecure"));
  out.push_back(std::move(m));
}

void handleHysteria2(NameTable& names, std::string_view line, std::vector<ProxyMap>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  ProxyMap m = ProxyMap::object();
  m["name"] = uniqueName(names, l->fragment);
  m["type"] = "hysteria2";
  m["server"] = l->hostname;
  m["port"] = l->port.empty() ? "443" : l->port;
  m["obfs"] = l->Get("obfs");
  m["obfs-password"] = l->Get("obfs-password");
  m["sni"] = l->Get("sni");
  m["skip-cert-verify"] = ReadBool(l->Get("insecure"));
  if (auto v = l->Get("alpn"); !v.empty()) m["alpn"] = list(split(v, ','));
  // The user information is used whole and as written: "user:pw" stays one password including the
  // colon, and escapes in it are not decoded.
  if (auto ui = l->UserInfoText(); !ui.empty()) m["password"] = ui;
  m["fingerprint"] = l->Get("pinSHA256");
  m["down"] = l->Get("down");
  m["up"] = l->Get("up");
  out.push_back(std::move(m));
}

// Builds the 250 agents by rule, with no randomness, so the table is the same in every run: 191
// Windows, 45 Android and 14 other entries.
std::vector<std::string> makeUserAgents() {
  // Chrome builds across the versions such agents report.
  std::vector<std::string> versions;
  for (int major = 45; major <= 124; ++major) {
    // The later numbers follow from the major version: 65 gives 65.0.3400.145, from 2400 + 20 * 50
    // and 80 + 65; 90 gives 90.0.4650.80, as its remainder is 0.
    versions.push_back(fmt::format("{}.0.{}.{}", major, 2400 + (major - 45) * 50, 80 + major % 90));
  }
  const std::vector<std::string> windows = {"Windows NT 10.0; Win64; x64", "Windows NT 6.1; WOW64",
                                            "Windows NT 6.3; Win64; x64"};
  const std::vector<std::string> android = {"Linux; Android 10; K", "Linux; Android 12; SM-G991B",
                                            "Linux; Android 13; Pixel 7"};
  const std::vector<std::string> other = {"Macintosh; Intel Mac OS X 10_15_7", "X11; Linux x86_64"};
  std::vector<std::string> out;
  auto agent = [](const std::string& platform, const std::string& version, bool mobile) {
    return fmt::format("Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} {}Safari/537.36",
                       platform, version, mobile ? "Mobile " : "");
  };
  // Each loop runs until the table reaches a total size, while its own i starts at 0 again. Three
  // platforms against 80 versions repeat after 240 steps, so 191 entries hold no pair twice. The
  // steps 7 and 5 in the next loops spread the versions: the second Android entry takes index 7,
  // which is major 52.
  for (size_t i = 0; out.size() < 191; ++i) out.push_back(agent(windows[i % windows.size()], versions[i % versions.size()], false));
  for (size_t i = 0; out.size() < 236; ++i) out.push_back(agent(android[i % android.size()], versions[(i * 7) % versions.size()], true));
  for (size_t i = 0; out.size() < 250; ++i) out.push_back(agent(other[i % other.size()], versions[(i * 5 + 30) % versions.size()], false));
  // These two replace entries that are Windows agents already, so the count per platform does not
  // change.
  out[0] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 Safari/537.36";
  out[1] = "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/45.0.2454.85 Safari/537.36";
  return out;
}

}  // namespace

// Built on the first call and kept until the program ends; the language makes that first call run
// once even with several threads, and the reference stays valid.
const std::vector<std::string>& UserAgents() {
  static const std::vector<std::string> table = makeUserAgents();
  return table;
}

// Each suffix brings its own joining character, a dot or in one case "-", so RandHost appends it
// with nothing in between.
const std::vector<std::string>& HostSuffixes() {
  static const std::vector<std::string> table = {
      "-cdn.akamaized.net", ".cloudfront.net", ".azureedge.net",   ".fastly.net",     ".akamaized.net",
      ".edgekey.net",       ".edgesuite.net",  ".googleusercontent.com", ".appspot.com", ".herokuapp.com",
      ".amazonaws.com",     ".cloudflare.net", ".azurewebsites.net", ".vercel.app",   ".netlify.app",
      ".r2.dev",            ".pages.dev",      ".workers.dev",     ".b-cdn.net",      ".kxcdn.com"};
  return table;
}

std::string RandUserAgent() {
  const auto& t = UserAgents();
  // The distribution includes both ends, hence size() - 1; size() itself would index past the
  // table.
  return t[std::uniform_int_distribution<size_t>(0, t.size() - 1)(rng())];
}

// Cuts three slices out of the text of a random UUID: 3 characters, "---", 2 characters, "-", 8
// characters, then a suffix. The part before the suffix is thus 17 characters long.
std::string RandHost() {
  const auto id = common::utils::NewUUIDV4();
  const auto bytes = id.bytes;
  const std::string enc = EncodeBase64(std::span<const uint8_t>(bytes), Base64Alphabet::URL, false);
  std::string r;
  for (char c : enc) {
    if (c != '-' && c != '_') r.push_back(AsciiLower(c));
  }
  // 22 characters minus at most a handful of removals; pad rather than index past the end.
  while (r.size() < 8) r.push_back('0');
  const auto& sfx = HostSuffixes();
  return r.substr(0, 3) + "---" + r.substr(6 < r.size() ? 6 : 0, 2) + "-" + r.substr(r.size() - 8) +
         sfx[std::uniform_int_distribution<size_t>(0, sfx.size() - 1)(rng())];
}

// A key with an empty list, or with an empty first value, counts as not set, and its list is then
// replaced by one random agent. The key is matched in this exact spelling.
void SetUserAgent(std::map<std::string, std::vector<std::string>>& header) {
  auto it = header.find("User-Agent");
  if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
  header["User-Agent"] = {RandUserAgent()};
}

// The table holds how many repeats each base name has had, so every call changes the result of the
// next one for that name. Two digits are a minimum: the hundredth repeat ends in "-100". An empty
// name counts like others, so a second unnamed link becomes "-01".
std::string uniqueName(NameTable& names, const std::string& name) {
  auto [it, inserted] = names.try_emplace(name, 0);
  if (inserted) return name;
  ++it->second;
  return fmt::format("{}-{:02d}", name, it->second);
}

Result<std::vector<ProxyMap>> ConvertsV2Ray(std::string_view body) {
  std::string decoded;
  // A plain list of links fails this decode because of its ":" characters and is read as it came.
  // On success body points into decoded, which therefore has to live as long as the loop below.
  if (auto d = tryDecodeBase64(body)) {
    decoded = std::move(*d);
    body = decoded;
  }
  NameTable names;
  names.reserve(200);
  std::vector<ProxyMap> out;
  size_t start = 0;
  // Position size() is still a valid, empty last line; size() + 1 marks the end. Without that
  // extra step a body with no final line break would never leave the loop.
  while (start <= body.size()) {
    auto end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? body.size() + 1 : end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // Blanks are trimmed at the end of a line but not at its start, so an indented link keeps them
    // in its scheme, matches no branch and is skipped.
    auto sep = line.find("://");
    if (line.empty() || sep == std::string_view::npos) continue;
    const std::string scheme = AsciiLower(std::string(line.substr(0, sep)));
    if (scheme == "ss") {
      handleSS(names, line, out);
    } else if (scheme == "ssr") {
      handleSSR(names, line.substr(sep + 3), out);
    } else if (scheme == "hy2" || scheme == "hysteria2") {
      handleHysteria2(names, line, out);
    } else if (scheme == "hysteria") {
      handleHysteria(names, line, out);
    } else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
               scheme == "socks5h") {
      handleHTTPSocks(names, line, scheme, out);
    } else if (scheme == "tuic") {
      handleTuic(names, line, out);
    } else if (scheme == "vless") {
      handleVless(names, line, out);
    } else if (scheme == "vmess") {
      handleVmess(names, line, out);
    } else if (scheme == "trojan") {
      handleTrojan(names, line, out);
    } else if (scheme == "anytls") {
      handleAnyTLS(names, line, out);
    } else if (scheme == "mierus") {
      handleMieru(names, line, out);
    }
  }
  if (out.empty()) return Fail("convert v2ray subscribe error: format invalid");
  return out;
}

}  // namespace lunvo::common::convert

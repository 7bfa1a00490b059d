/*
 * Turns VLESS and VMess share links into proxy maps. handleVless and handleVmess each read one
 * line and append at most one map to out; a line they can't use adds nothing. Links in URL form go
 * through handleVShareLink, which fills the common keys and the transport options before the
 * caller adds its own. A VMess line holding Base64 JSON is mapped field by field in handleVmess
 * instead. Both routes take the final name from uniqueName with the caller's NameTable.
 */
#include <algorithm>

#include <fmt/format.h>

#include "common/base/strings.h"
#include "common/convert/convert.h"
#include "log/log.h"

namespace lunvo::common::convert {

namespace {

// Empty pieces are kept: "a,,b" gives three entries, and an empty input gives one empty string.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto end = s.find(',', start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Accepts an optional sign followed by digits up to the end, so "+5" gives 5 while "12x", "-" and
// "" fail. On failure out keeps its old value.
bool atoi64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  int64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (!std::isdigit((unsigned char)s[k])) return false;
    // Checked before multiplying, because signed overflow is undefined. The limit leaves room for
    // a digit of 9, so the largest value accepted is 9223372036854775799, slightly below
    // INT64_MAX.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (s[k] - '0');
  }
  out = s[0] == '-' ? -v : v;
  return true;
}

// A missing key, a value of another type and an empty string all count as absent. Callers use this
// to leave a key out rather than write an empty one.
bool nonEmptyText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() && !it->get<std::string>().empty();
}

std::string text(const nlohmann::json& j, const char* key) {
  return nonEmptyText(j, key) ? j.at(key).get<std::string>() : std::string();
}

// A JSON value copied into a proxy map as it is (a number stays a number).
ProxyMap asIs(const nlohmann::json& j, const char* key) {
  // Dumping and parsing again carries the value over with its type. A missing key gives null, so
  // the caller's map still gets the key.
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  return ProxyMap::parse(it->dump());
}

// "xmux" to the reuse keys; an empty result gives nothing.
ProxyMap reuseSettings(const nlohmann::json& xmux) {
  ProxyMap out = ProxyMap::object();
  const std::pair<const char*, const char*> numOrText[] = {{"maxConnections", "max-connections"},
                                                           {"maxConcurrency", "max-concurrency"},
                                                           {"cMaxReuseTimes", "c-max-reuse-times"},
                                                           {"hMaxRequestTimes", "h-max-request-times"},
                                                           {"hMaxReusableSecs", "h-max-reusable-secs"}};
  // These settings always end up as text, since the source may hold either a number or a string:
  // 16 becomes "16", and "16-32" is copied unchanged. Fractions are cut off, so 16.9 also gives
  // "16".
  for (auto [from, to] : numOrText) {
    auto it = xmux.find(from);
    if (it == xmux.end()) continue;
    if (it->is_number()) {
      out[to] = fmt::format("{}", int64_t(it->get<double>()));
    } else if (it->is_string() && !it->get<std::string>().empty()) {
      out[to] = it->get<std::string>();
    }
  }
  // Unlike the settings above, this one stays a number, and a string is ignored.
  if (auto it = xmux.find("hKeepAlivePeriod"); it != xmux.end() && it->is_number()) {
    out["h-keep-alive-period"] = int64_t(it->get<double>());
  }
  return out;
}

}  // namespace

// Adds to opts only what is present with the expected type. A wrong type is passed over without an
// error, so one odd field doesn't cost the rest of the settings.
void parseXHTTPExtra(const nlohmann::json& extra, ProxyMap& opts) {
  if (auto it = extra.find("noGRPCHeader"); it != extra.end() && it->is_boolean() && it->get<bool>()) {
    opts["no-grpc-header"] = true;
  }
  const std::pair<const char*, const char*> texts1[] = {{"xPaddingBytes", "x-padding-bytes"}};
  for (auto [from, to] : texts1) {
    if (nonEmptyText(extra, from)) opts[to] = text(extra, from);
  }
  // Copied even when false, whereas noGRPCHeader above is written only when true.
  if (auto it = extra.find("xPaddingObfsMode"); it != extra.end() && it->is_boolean()) {
    opts["x-padding-obfs-mode"] = it->get<bool>();
  }
  const std::pair<const char*, const char*> texts[] = {
      {"xPaddingKey", "x-padding-key"},           {"xPaddingHeader", "x-padding-header"},
      {"xPaddingPlacement", "x-padding-placement"}, {"xPaddingMethod", "x-padding-method"},
      {"uplinkHttpMethod", "uplink-http-method"}, {"sessionPlacement", "session-placement"},
      {"sessionKey", "session-key"},              {"seqPlacement", "seq-placement"},
      {"seqKey", "seq-key"},                      {"uplinkDataPlacement", "uplink-data-placement"},
      {"uplinkDataKey", "uplink-data-key"}};
  for (auto [from, to] : texts) {
    if (nonEmptyText(extra, from)) opts[to] = text(extra, from);
  }
  const std::pair<const char*, const char*> numbers[] = {{"uplinkChunkSize", "uplink-chunk-size"},
                                                         {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
                                                         {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"}};
  // Only JSON numbers count here; a number written as a string is skipped. Reading through double
  // accepts 1e6 as well as 1000000, and the cast drops any fraction.
  for (auto [from, to] : numbers) {
    auto it = extra.find(from);
    if (it != extra.end() && it->is_number()) opts[to] = int64_t(it->get<double>());
  }
  if (auto it = extra.find("xmux"); it != extra.end() && it->is_object() && !it->empty()) {
    auto reuse = reuseSettings(*it);
    // A filled "xmux" can still give nothing, for example when it has only unknown keys, so the
    // result is tested again before it is stored.
    if (!reuse.empty()) opts["reuse-settings"] = std::move(reuse);
  }
  // Builds a separate set of server, TLS and transport keys for the download side. Nothing is
  // inherited from opts here: what the link leaves out stays out of dl.
  if (auto it = extra.find("downloadSettings"); it != extra.end() && it->is_object()) {
    const auto& ds = *it;
    ProxyMap dl = ProxyMap::object();
    if (nonEmptyText(ds, "address")) dl["server"] = text(ds, "address");
    if (auto p = ds.find("port"); p != ds.end() && p->is_number()) dl["port"] = int64_t(p->get<double>());
    const std::string security = AsciiLower(text(ds, "security"));
    // "reality" also counts as TLS, so its server name, fingerprint and ALPN are read from
    // "tlsSettings"; only the public key and short ID come from "realitySettings" below.
    if (security == "tls" || security == "reality") {
      dl["tls"] = true;
      if (auto ts = ds.find("tlsSettings"); ts != ds.end() && ts->is_object()) {
        if (nonEmptyText(*ts, "serverName")) dl["servername"] = text(*ts, "serverName");
        if (nonEmptyText(*ts, "fingerprint")) dl["client-fingerprint"] = text(*ts, "fingerprint");
        if (auto a = ts->find("alpn"); a != ts->end() && a->is_array()) {
          auto alpn = ProxyMap::array();
          // Entries that aren't strings are dropped: ["h2", 3] gives ["h2"]. If none is left, the
          // key is not written.
          for (const auto& e : *a) {
            if (e.is_string()) alpn.push_back(e.get<std::string>());
          }
          if (!alpn.empty()) dl["alpn"] = std::move(alpn);
        }
        if (auto ai = ts->find("allowInsecure"); ai != ts->end() && ai->is_boolean() && ai->get<bool>()) {
          dl["skip-cert-verify"] = true;
        }
      }
    }
    if (security == "reality") {
      if (auto rs = ds.find("realitySettings"); rs != ds.end() && rs->is_object()) {
        ProxyMap ro = ProxyMap::object();
        if (nonEmptyText(*rs, "publicKey")) ro["public-key"] = text(*rs, "publicKey");
        if (nonEmptyText(*rs, "shortId")) ro["short-id"] = text(*rs, "shortId");
        if (!ro.empty()) dl["reality-opts"] = std::move(ro);
      }
    }
    if (auto xs = ds.find("xhttpSettings"); xs != ds.end() && xs->is_object()) {
      if (nonEmptyText(*xs, "path")) dl["path"] = text(*xs, "path");
      if (nonEmptyText(*xs, "host")) dl["host"] = text(*xs, "host");
      if (auto h = xs->find("headers"); h != xs->end() && h->is_object() && !h->empty()) {
        dl["headers"] = ProxyMap::parse(h->dump());
      }
      // Of the nested "extra" only "xmux" is read. parseXHTTPExtra is not called again, so a
      // nested "downloadSettings" has no effect.
      if (auto ex = xs->find("extra"); ex != xs->end() && ex->is_object()) {
        if (auto xm = ex->find("xmux"); xm != ex->end() && xm->is_object() && !xm->empty()) {
          auto reuse = reuseSettings(*xm);
          if (!reuse.empty()) dl["reuse-settings"] = std::move(reuse);
        }
      }
    }
    if (!dl.empty()) opts["download-settings"] = std::move(dl);
  }
}

// Fills the keys that VLESS and VMess links in URL form have in common. On failure proxy may be
// half filled, so the caller must discard it, as both handlers do.
Result<void> handleVShareLink(NameTable& names, const Link& link, std::string_view scheme, ProxyMap& proxy) {
  // "name" comes first in the map; its value is taken only once the link is kept, so a skipped
  // link uses up no name.
  proxy["name"] = "";
  if (link.hostname.empty()) return Fail("url.Hostname() is empty");
  if (link.port.empty()) return Fail("url.Port() is empty");
  // The type comes from the scheme argument, not from link.scheme, so the handler decides what the
  // entry is.
  proxy["type"] = std::string(scheme);
  proxy["server"] = link.hostname;
  // The port stays the digit text that ParseLink checked; it is not turned into a number.
  proxy["port"] = link.port;
  proxy["uuid"] = link.user;
  proxy["udp"] = true;
  const std::string security = AsciiLower(link.Get("security"));
  // Matches on the ending, so "xtls" switches TLS on just as "tls" does.
  if ((security.size() >= 3 && security.ends_with("tls")) || security == "reality") {
    proxy["tls"] = true;
    const std::string fp = link.Get("fp");
    // "fp" names the client fingerprint and falls back to "chrome"; "pcs" below fills the separate
    // "fingerprint" key and has no default.
    proxy["client-fingerprint"] = fp.empty() ? "chrome" : fp;
    if (auto v = link.Get("alpn"); !v.empty()) proxy["alpn"] = splitComma(v);
    if (auto v = link.Get("pcs"); !v.empty()) proxy["fingerprint"] = v;
  }
  // The server name and the reality keys below depend only on their own parameters, not on the
  // security value tested above.
  if (auto v = link.Get("sni"); !v.empty()) proxy["servername"] = v;
  if (auto pbk = link.Get("pbk"); !pbk.empty()) {
    proxy["reality-opts"] = {{"public-key", pbk}, {"short-id", link.Get("sid")}};
  }
  // "none" sets neither key, "packet" sets packet-addr, and anything else, including a missing
  // parameter, sets xudp.
  const std::string pe = link.Get("packetEncoding");
  if (pe == "none") {
  } else if (pe == "packet") {
    proxy["packet-addr"] = true;
  } else {
    proxy["xudp"] = true;
  }
  std::string network = AsciiLower(link.Get("type"));
  if (network.empty()) network = "tcp";
  // Link and map use "http" differently: tcp with an HTTP header becomes "http", and a plain
  // "http" becomes "h2". The else matters, because a second independent test would turn the fresh
  // "http" into "h2" as well.
  if (network == "tcp" && AsciiLower(link.Get("headerType")) == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  proxy["network"] = network;
  if (network == "h2") {
    ProxyMap h2 = ProxyMap::object();
    const std::string path = link.Get("path");
    // h2 takes the path as a plain string, while the http branch below wraps it in an array. Both
    // fall back to "/".
    h2["path"] = path.empty() ? "/" : path;
    if (auto host = link.Get("host"); !host.empty()) h2["host"] = ProxyMap::array({host});
    proxy["h2-opts"] = std::move(h2);
  } else if (network == "grpc") {
    proxy["grpc-opts"] = {{"grpc-service-name", link.Get("serviceName")}};
  } else if (network == "http") {
    ProxyMap http = ProxyMap::object();
    const std::string path = link.Get("path");
    http["path"] = ProxyMap::array({path.empty() ? "/" : path});
    if (auto m = link.Get("method"); !m.empty()) http["method"] = m;
    ProxyMap headers = ProxyMap::object();
    if (auto host = link.Get("host"); !host.empty()) headers["Host"] = ProxyMap::array({host});
    http["headers"] = std::move(headers);
    proxy["http-opts"] = std::move(http);
  } else if (network == "xhttp") {
    ProxyMap x = ProxyMap::object();
    if (auto v = link.Get("path"); !v.empty()) x["path"] = v;
    if (auto v = link.Get("host"); !v.empty()) x["host"] = v;
    if (auto v = link.Get("mode"); !v.empty()) x["mode"] = v;
    if (auto extra = link.Get("extra"); !extra.empty()) {
      // With exceptions switched off, bad JSON comes back as a discarded value. The link is then
      // kept without the extra settings.
      auto j = nlohmann::json::parse(extra, nullptr, false);
      if (!j.is_discarded() && j.is_object()) parseXHTTPExtra(j, x);
    }
    proxy["xhttp-opts"] = std::move(x);
  } else if (network == "ws" || network == "httpupgrade") {
    ProxyMap ws = ProxyMap::object();
    ws["path"] = link.Get("path");
    // Host is written even when the link has none, as an empty string.
    ws["headers"] = {{"User-Agent", RandUserAgent()}, {"Host", link.Get("host")}};
    if (auto ed = link.Get("ed"); !ed.empty()) {
      int64_t n = 0;
      // A bad "ed" rejects the whole link, unlike in vmessWsPath, which ignores it. This happens
      // before uniqueName is called, so no name is used up.
      if (!atoi64(ed, n)) return Failf("bad WebSocket max early data size: strconv.Atoi: parsing \"{}\": invalid syntax", ed);
      if (network == "ws") {
        ws["max-early-data"] = n;
        ws["early-data-header-name"] = "Sec-WebSocket-Protocol";
      } else {
        ws["v2ray-http-upgrade-fast-open"] = true;
      }
    }
    // Must follow the "ed" block, so that an explicit header name replaces the default set there.
    if (auto eh = link.Get("eh"); !eh.empty()) ws["early-data-header-name"] = eh;
    proxy["ws-opts"] = std::move(ws);
  }
  proxy["name"] = uniqueName(names, link.fragment);
  return {};
}

// Lines that ParseLink can't read are dropped silently; links that handleVShareLink refuses are
// logged in redacted form.
void handleVless(NameTable& names, std::string_view line, std::vector<ProxyMap>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  if (auto dec = tryDecodeBase64(l->host); dec && !dec->empty()) {
    // Host and port given in Base64: read the link again with the decoded authority.
    std::string rebuilt = l->scheme + "://" + (l->hasUser ? l->rawUserInfo + "@" : "") + *dec + l->path;
    // Uses the raw query and raw user info, so their escapes are decoded once, by the second
    // ParseLink, and not twice.
    if (!l->rawQuery.empty()) rebuilt += "?" + l->rawQuery;
    auto again = ParseLink(rebuilt);
    if (again) {
      // The fragment was left out of the rebuilt text because it is already decoded; parsing it
      // again would turn a literal "%41" into "A". If the second parse fails, the first reading
      // stays in use.
      again->fragment = l->fragment;
      l = std::move(again);
    }
  }
  ProxyMap m = ProxyMap::object();
  if (auto r = handleVShareLink(names, *l, "vless", m); !r) {
    log::Warnln("error:{} line:{}", r.error().message(), redactedLink(*l));
    return;
  }
  // Only the flow is lowercased; the encryption value is copied with its case intact.
  if (auto flow = l->Get("flow"); !flow.empty()) m["flow"] = AsciiLower(flow);
  if (auto enc = l->Get("encryption"); !enc.empty()) m["encryption"] = enc;
  out.push_back(std::move(m));
}

namespace {

// The path of a ws/httpupgrade VMess entry: "ed" in its query becomes the early-data keys and
// leaves the path.
void vmessWsPath(const std::string& network, const std::string& rawPath, ProxyMap& wsOpts) {
  // For network "ws", "/a?ed=2048&x=1" gives max-early-data 2048 and the path "/a?x=1". Without a
  // valid number in "ed" the path keeps its query exactly as given.
  std::string path = rawPath;
  auto q = rawPath.find('?');
  if (q != std::string::npos) {
    auto query = ParseQuery(std::string_view(rawPath).substr(q + 1));
    std::string ed;
    for (const auto& [k, v] : query) {
      if (k == "ed") {
        ed = v;
        break;
      }
    }
    int64_t n = 0;
    if (!ed.empty() && atoi64(ed, n)) {
      if (network == "ws") {
        wsOpts["max-early-data"] = n;
        wsOpts["early-data-header-name"] = "Sec-WebSocket-Protocol";
      } else {
        wsOpts["v2ray-http-upgrade-fast-open"] = true;
      }
      std::vector<std::pair<std::string, std::string>> rest;
      for (auto& kv : query) {
        // Every "ed" pair is removed, although only the first one supplied the value.
        if (kv.first != "ed") rest.push_back(kv);
      }
      // Orders the pairs by key; being stable, the sort keeps repeated keys in their link order.
      std::stable_sort(rest.begin(), rest.end(), [](auto& a, auto& b) { return a.first < b.first; });
      // Reverses what ParseQuery decoded: "a b/" becomes "a+b%2F". The loop reads unsigned char so
      // that bytes from 0x80 up give two hex digits and not a negative number.
      auto esc = [](const std::string& s) {
        std::string o;
        for (unsigned char c : s) {
          if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            o.push_back(char(c));
          } else if (c == ' ') {
            o.push_back('+');
          } else {
            o += fmt::format("%{:02X}", c);
          }
        }
        return o;
      };
      std::string enc;
      for (auto& [k, v] : rest) enc += (enc.empty() ? "" : "&") + esc(k) + "=" + esc(v);
      path = rawPath.substr(0, q) + (enc.empty() ? "" : "?" + enc);
    }
    // The first non-empty "eh" wins over the default header name set above, and it works without
    // "ed" too. It also remains in the path.
    for (const auto& [k, v] : query) {
      if (k == "eh" && !v.empty()) {
        wsOpts["early-data-header-name"] = v;
        break;
      }
    }
  }
  wsOpts["path"] = path;
}

}  // namespace

// Tries the text after "://" as Base64 first. Only if that can't be decoded is the line read as a
// URL, the same way as a VLESS link.
void handleVmess(NameTable& names, std::string_view line, std::vector<ProxyMap>& out) {
  const auto sep = line.find("://");
  auto dec = tryDecodeBase64(line.substr(sep + 3));
  if (!dec) {
    auto l = ParseLink(line);
    if (!l) return;
    ProxyMap m = ProxyMap::object();
    if (auto r = handleVShareLink(names, *l, "vmess", m); !r) {
      log::Warnln("error:{} line:{}", r.error().message(), redactedLink(*l));
      return;
    }
    // A link in URL form gets a fixed alterId of 0, and its cipher comes from "encryption", or
    // "auto" when that is empty.
    m["alterId"] = 0;
    const std::string enc = l->Get("encryption");
    m["cipher"] = enc.empty() ? "auto" : enc;
    out.push_back(std::move(m));
    return;
  }
  // The decoded bytes must start with one JSON object; anything after it is ignored.
  nlohmann::json values;
  // json::parse would reject bytes after the object, so the SAX parser is driven directly. The
  // false here turns off exceptions, and the last argument of sax_parse turns off the check for
  // end of input.
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(values, false);
  const bool ok = nlohmann::json::sax_parse(dec->begin(), dec->end(), &sax, nlohmann::detail::input_format_t::json, false);
  if (!ok || !values.is_object()) return;
  auto ps = values.find("ps");
  if (ps == values.end() || !ps->is_string()) return;
  ProxyMap m = ProxyMap::object();
  // No return without an entry follows this point, so a name taken here is always used.
  m["name"] = uniqueName(names, ps->get<std::string>());
  m["type"] = "vmess";
  // These fields keep the type they have in the JSON, so a port may be a number or text. A missing
  // one is written as null.
  m["server"] = asIs(values, "add");
  m["port"] = asIs(values, "port");
  m["uuid"] = asIs(values, "id");
  // A missing "aid" gives 0 here, where asIs alone would give null.
  m["alterId"] = values.contains("aid") ? asIs(values, "aid") : ProxyMap(0);
  m["udp"] = true;
  m["xudp"] = true;
  m["tls"] = false;
  m["skip-cert-verify"] = false;
  m["cipher"] = nonEmptyText(values, "scy") ? text(values, "scy") : "auto";
  if (nonEmptyText(values, "sni")) m["servername"] = text(values, "sni");
  auto net = values.find("net");
  std::string network;
  // Without a text "net", neither the network key nor any transport options are written.
  const bool hasNet = net != values.end() && net->is_string();
  if (hasNet) {
    network = AsciiLower(net->get<std::string>());
    auto type = values.find("type");
    // Type "http" wins over any "net" value, so "ws" with that type becomes "http". In
    // handleVShareLink the HTTP header counts only for tcp.
    if (type != values.end() && type->is_string() && type->get<std::string>() == "http") {
      network = "http";
    } else if (network == "http") {
      network = "h2";
    }
    m["network"] = network;
  }
  if (auto tls = values.find("tls"); tls != values.end() && tls->is_string()) {
    const std::string t = AsciiLower(tls->get<std::string>());
    if (t.size() >= 3 && t.ends_with("tls")) m["tls"] = true;
    // Read whenever "tls" is a string, whether or not that string switched TLS on.
    if (auto alpn = values.find("alpn"); alpn != values.end() && alpn->is_string()) {
      m["alpn"] = splitComma(alpn->get<std::string>());
    }
  }
  if (hasNet) {
    if (network == "h2") {
      ProxyMap h2 = ProxyMap::object();
      h2["path"] = nonEmptyText(values, "path") ? text(values, "path") : "/";
      if (nonEmptyText(values, "host")) h2["host"] = ProxyMap::array({text(values, "host")});
      m["h2-opts"] = std::move(h2);
    } else if (network == "ws" || network == "httpupgrade") {
      ProxyMap ws = ProxyMap::object();
      // The default goes in first; vmessWsPath replaces it when the entry has a path.
      ws["path"] = "/";
      ProxyMap headers = ProxyMap::object();
      if (nonEmptyText(values, "host")) headers["Host"] = text(values, "host");
      ws["headers"] = std::move(headers);
      if (nonEmptyText(values, "path")) vmessWsPath(network, text(values, "path"), ws);
      m["ws-opts"] = std::move(ws);
    } else if (network == "grpc") {
      // For gRPC the service name travels in the "path" field, and is null when that is missing.
      m["grpc-opts"] = {{"grpc-service-name", asIs(values, "path")}};
    } else if (network == "http") {
      ProxyMap http = ProxyMap::object();
      http["path"] = ProxyMap::array({nonEmptyText(values, "path") ? text(values, "path") : "/"});
      ProxyMap headers = ProxyMap::object();
      if (nonEmptyText(values, "host")) headers["Host"] = ProxyMap::array({text(values, "host")});
      http["headers"] = std::move(headers);
      m["http-opts"] = std::move(http);
    }
  }
  out.push_back(std::move(m));
}

}  // namespace lunvo::common::convert

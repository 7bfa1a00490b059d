/*
 * Reads a JSON document over HTTP and DNS, checks it, and turns its host list into a base URL for
 * the API client. A source passes from fetchConfig through fetchFromUrl, or the TXT resolver
 * chain, into decodeConfigData and buildChecked; the accepted result lands in m_cached, which
 * findAvailableHost then reads. Requests running side by side share one counter object per round,
 * so the last failure to arrive reports for the round. Callbacks hold a weak pointer to m_alive,
 * which expires with the service. A finished round either clears m_lastError or fills it before
 * its caller hears the outcome.
 */
#include "account/config_service.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QUrl>

#include "account/api_service.h"
#include "platform/log.h"

#ifndef LUNVO_ACCOUNT_API_KEY
#define LUNVO_ACCOUNT_API_KEY "00000000000000000000000000000000"
#endif
#ifndef LUNVO_ACCOUNT_CONFIG_SOURCES
// One source per line of text; defaultConfigSettings splits it with lines().
#define LUNVO_ACCOUNT_CONFIG_SOURCES ""
#endif
#ifndef LUNVO_ACCOUNT_DOH_RESOLVERS
#define LUNVO_ACCOUNT_DOH_RESOLVERS ""
#endif

namespace lunvo::app::account {

namespace {

// Splits at newlines and drops empty parts, so a blank line or a trailing newline adds no entry.
// Spaces inside a line are kept.
std::vector<std::string> lines(const char* text) {
  std::vector<std::string> out;
  for (const QString& s : QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts)) { out.push_back(s.toStdString()); }
  return out;
}

// Leaves the parser by exception; json::guard in the fromJson methods turns it into the error of
// their Result. The text reads like "exchange": expected a value, and fetchConfig later quotes it
// in its list of failures.
[[noreturn]] void bad(std::string_view key, std::string_view what) {
  throw JsonError("\"" + std::string(key) + "\": expected " + std::string(what));
}
// Returns a reference into the given object, so the object must outlive its use. A key that is
// present with a null value passes here and fails in the type check of the caller.
const Json& need(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) { bad(key, "a value"); }
  return *it;
}
std::string needText(const Json& o, const char* key) {
  const Json& v = need(o, key);
  if (!v.is_string()) { bad(key, "a text"); }
  return v.get<std::string>();
}
// Takes JSON integers and nothing that would need converting: 1 passes, while 1.5 and "1" are
// rejected.
std::int64_t needInt(const Json& o, const char* key) {
  const Json& v = need(o, key);
  if (!v.is_number_integer()) { bad(key, "an integer"); }
  return v.get<std::int64_t>();
}
// A missing key and an explicit null both mean no value. A value of another type still rejects the
// whole document.
std::optional<std::string> optText(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) { return std::nullopt; }
  if (!it->is_string()) { bad(key, "a text"); }
  return it->get<std::string>();
}
// One element that is not a text rejects the whole list; an empty list is valid.
std::vector<std::string> textList(const Json& v, const char* key) {
  if (!v.is_array()) { bad(key, "a list"); }
  std::vector<std::string> out;
  for (const Json& e : v) {
    if (!e.is_string()) { bad(key, "a list of texts"); }
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The gate for addresses that are fetched or taken from the document. The host test matters
// because a URL can parse and still name no host. The loopback exception applies just when the
// caller passes the settings flag.
bool acceptedUrl(const QUrl& url, bool allowLoopbackHttp) {
  if (!url.isValid() || url.host().isEmpty()) { return false; }
  return url.scheme() == "https" || (allowLoopbackHttp && isLoopbackHttp(url));
}

// The switch has no default label, so a compiler that checks enum switches can point at a newly
// added kind. The return after it covers a value outside the enumeration.
std::string failureCode(FailureKind k) {
  switch (k) {
    case FailureKind::connectionTimeout: return "CONNECTION_TIMEOUT";
    case FailureKind::sendTimeout: return "SEND_TIMEOUT";
    case FailureKind::receiveTimeout: return "RECEIVE_TIMEOUT";
    case FailureKind::badResponse: return "BAD_RESPONSE";
    case FailureKind::cancelled: return "REQUEST_CANCELLED";
    case FailureKind::connectionError: return "CONNECTION_ERROR";
    case FailureKind::badCertificate:
    case FailureKind::unknown: return "NETWORK_ERROR";
  }
  return "UNKNOWN_ERROR";
}

// Maps a transport failure to the entry that fetchConfig lists for this source, e.g. a 404 becomes
// code BAD_RESPONSE with the text "HTTP 404: Not Found". Without a reply the status is given as 0
// and the reason stays empty.
ConfigError sourceError(const HttpFailure& f, const std::string& source) {
  switch (f.kind) {
    case FailureKind::connectionTimeout: return {"Connection timeout", "CONNECTION_TIMEOUT", source};
    case FailureKind::sendTimeout: return {"Send timeout", "SEND_TIMEOUT", source};
    case FailureKind::receiveTimeout: return {"Receive timeout", "RECEIVE_TIMEOUT", source};
    case FailureKind::badResponse: {
      const int status = f.reply ? f.reply->status : 0;
      const std::string reason = f.reply ? f.reply->reason.toStdString() : "";
      return {"HTTP " + std::to_string(status) + ": " + reason, "BAD_RESPONSE", source};
    }
    case FailureKind::cancelled: return {"Request was cancelled", "REQUEST_CANCELLED", source};
    case FailureKind::connectionError: return {"Connection error: " + f.message, "CONNECTION_ERROR", source};
    case FailureKind::badCertificate:
    case FailureKind::unknown: return {"Network error: " + f.message, failureCode(f.kind), source};
  }
  return {f.message, "UNKNOWN_ERROR", source};
}

// The counterpart of sourceError for host probes, with its own HOST_ codes. The three timeout
// kinds share one code here, and the message leaves out the host because findAvailableHost puts it
// in front.
ConfigError hostError(const HttpFailure& f, const std::string& host) {
  switch (f.kind) {
    case FailureKind::connectionTimeout:
    case FailureKind::sendTimeout:
    case FailureKind::receiveTimeout: return {"Host response timeout", "HOST_TIMEOUT", host};
    case FailureKind::badResponse:
      return {"Host returned HTTP " + std::to_string(f.reply ? f.reply->status : 0), "HOST_BAD_RESPONSE", host};
    case FailureKind::cancelled: return {"Host check request was cancelled", "HOST_REQUEST_CANCELLED", host};
    case FailureKind::connectionError: return {"Cannot connect to host", "HOST_CONNECTION_ERROR", host};
    case FailureKind::badCertificate:
    case FailureKind::unknown:
      return {"Host error: " + (f.message.empty() ? std::string("(no message)") : f.message), "HOST_UNKNOWN_ERROR", host};
  }
  return {f.message, "HOST_CHECK_ERROR", host};
}

// The test override: one loopback http base serving every source and resolver (the
// stand-in account service). Anything else in the variable is ignored.
std::optional<QUrl> testEndpoints() {
  const QString v = qEnvironmentVariable("LUNVO_ACCOUNT_TEST_ENDPOINTS");
  if (v.isEmpty()) { return std::nullopt; }
  QUrl url(v);
  if (!isLoopbackHttp(url)) {
    commonPrint().log("LUNVO_ACCOUNT_TEST_ENDPOINTS ignored: not a loopback http address");
    return std::nullopt;
  }
  return url;
}

}  // namespace

Result<Carousel> Carousel::fromJson(const Json& obj) {
  return json::guard([&] {
    if (!obj.is_object()) { bad("Carousel", "an object"); }
    return Carousel{.carouselImages = needText(obj, "Carouselimages"), .carouselAddress = needText(obj, "Carouseladdress")};
  });
}

Result<RemoteConfig> RemoteConfig::fromJson(const Json& obj) {
  // The helpers below throw on the first key that does not fit, so a document is taken whole or
  // not at all, and the error names one key.
  return json::guard([&] {
    if (!obj.is_object()) { bad("config", "an object"); }
    // Authentication and exchange must be present with the right type, but their values are not
    // stored. Dropping those two calls would let documents through that are rejected now.
    RemoteConfig c;
    (void)needText(obj, "Authentication");
    c.hostSource = needText(obj, "host_source");
    c.customer = needText(obj, "Customer");
    c.crisp = needText(obj, "crisp");
    c.chatra = optText(obj, "chatra");
    c.inviteLink = needText(obj, "InviteLink");
    c.updateUrl = needText(obj, "UpdateUrl");
    c.notice = needInt(obj, "notice");
    (void)needInt(obj, "exchange");
    c.trafficDetails = needInt(obj, "TrafficDetails");
    c.onlineTicket = needInt(obj, "OnlineTicket");
    c.hosts = textList(need(obj, "hosts"), "hosts");
    const Json& carousel = need(obj, "Carousel");
    if (!carousel.is_array()) { bad("Carousel", "a list"); }
    for (const Json& e : carousel) {
      // Carousel::fromJson has a guard of its own and returns its error as a value. Throwing it
      // again hands it to the outer guard, so one bad entry rejects the document.
      auto b = Carousel::fromJson(e);
      if (!b) { throw JsonError(b.error()); }
      c.carousel.push_back(std::move(*b));
    }
    auto campus = obj.find("campusHosts");
    if (campus != obj.end() && !campus->is_null()) { c.campusHosts = textList(*campus, "campusHosts"); }
    c.haoUrl = optText(obj, "HaoUrl");
    c.tosUrl = optText(obj, "TosUrl");
    return c;
  });
}

// The blank after the message is written even when there is no source, so the text then ends in a
// space. Nested error messages and the tests depend on this exact form.
std::string ConfigError::toString() const {
  std::string s = "ConfigError(" + code + "): " + message + " ";
  if (source) { s += "from " + *source; }
  return s;
}

ConfigSettings defaultConfigSettings() {
  ConfigSettings s{.sources = lines(LUNVO_ACCOUNT_CONFIG_SOURCES), .resolvers = lines(LUNVO_ACCOUNT_DOH_RESOLVERS),
                   .apiKey = QStringLiteral(LUNVO_ACCOUNT_API_KEY)};
  if (auto base = testEndpoints()) {
    // The trailing slash goes because the paths appended below, and those added for the resolvers,
    // begin with one.
    const std::string b = base->toString(QUrl::StripTrailingSlash).toStdString();
    // The fourth entry has no scheme, which is what sends it through the TXT lookup in
    // fetchFromUrl. The base is repeated for the resolvers so that indexes 0 to 3 all exist.
    s.sources = {b + "/config/ConFigOss.json", b + "/config/b64/ConFigOss.json", b + "/config/ConFigOss.json",
                 "config.lunvo.test"};
    s.resolvers = {b, b, b, b};
    // The base is plain http, so acceptedUrl would turn down these addresses without the flag.
    s.allowLoopbackHttp = true;
  }
  return s;
}

ConfigService::ConfigService(ConfigSettings settings, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_manager(new QNetworkAccessManager(this)) {}

ConfigService::~ConfigService() { *m_alive = false; }

// Emits on every call, even when the value stays the same, such as when an empty error is cleared
// again.
void ConfigService::setLastError(std::optional<ConfigError> e) {
  m_lastError = std::move(e);
  Q_EMIT lastErrorChanged();
}

// Sends one request and repeats it after failures that may pass. Attempts count from 0, and done
// gets the last outcome whether it is a success or a failure. It is not called once the service
// has been destroyed.
void ConfigService::requestWithRetry(const QUrl& url, std::vector<std::pair<QByteArray, QByteArray>> headers,
                                     std::function<void(HttpOutcome)> done, int attempt) {
  HttpRequest r;
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", "Mozilla/5.0 (Lunvo)"}};
  for (auto& [n, v] : headers) {
    // Header names compare without regard to case, so a caller's Accept replaces the default
    // instead of being sent as a second header.
    auto it = std::find_if(r.headers.begin(), r.headers.end(),
                           [&](const auto& h) { return h.first.compare(n, Qt::CaseInsensitive) == 0; });
    if (it != r.headers.end()) {
      it->second = v;
    } else {
      r.headers.emplace_back(n, v);
    }
  }
  std::weak_ptr<bool> alive = m_alive;
  sendHttp(*m_manager, r, m_settings.timeouts,
           [this, alive, url, headers = std::move(headers), done = std::move(done), attempt](HttpOutcome o) mutable {
             // This test comes before any use of a member, because the service may be gone by the
             // time the answer arrives.
             if (alive.expired()) { return; }
             if (o) { return done(std::move(o)); }
             const HttpFailure& f = o.error();
             // Timeouts, connection errors and statuses from 500 up are worth another try. A 404,
             // a bad certificate or a cancelled request would be likely to give the same answer
             // again and ends at once.
             const bool again = f.kind == FailureKind::connectionTimeout || f.kind == FailureKind::sendTimeout ||
                                f.kind == FailureKind::receiveTimeout || f.kind == FailureKind::connectionError ||
                                (f.kind == FailureKind::badResponse && f.reply && f.reply->status >= 500);
             if (!again || attempt + 1 >= kMaxAttempts) { return done(std::move(o)); }
             // The wait doubles with each attempt: with the default base of 200 ms, attempts 0, 1
             // and 2 wait 200, 400 and 800 ms. Attempt 3 has no successor because 3 + 1 reaches
             // kMaxAttempts.
             const auto wait = m_settings.retryBase * (1 << attempt);
             // With this as the context object, Qt drops the pending timer when the service is
             // destroyed.
             QTimer::singleShot(wait, this, [this, url, headers = std::move(headers), done = std::move(done), attempt]() mutable {
               requestWithRetry(url, std::move(headers), std::move(done), attempt + 1);
             });
           });
}

// Accepts a JSON object either as plain text or wrapped in Base64. Lists, numbers and other JSON
// values count as undecodable.
std::optional<Json> ConfigService::decodeConfigData(const QByteArray& body) {
  const QByteArray trimmed = body.trimmed();
  // Strict decoding is what separates the two forms. The opening brace of plain JSON is outside
  // the Base64 alphabet, so such a body fails here and reaches the second parse. Whitespace is
  // tolerated at the ends alone, through the trim.
  auto decoded = QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
  if (decoded && !decoded.decoded.isEmpty()) {
    auto j = json::parse(std::string_view(decoded.decoded.constData(), static_cast<std::size_t>(decoded.decoded.size())));
    if (j && j->is_object()) { return *j; }
  }
  auto j = json::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (j && j->is_object()) { return *j; }
  return std::nullopt;
}

// Parses the document and then narrows it. A missing or mistyped key fails the whole read, whereas
// an address or pin that breaks the rules is logged and removed while the rest stays usable. The
// web path and the TXT path both go through here.
Result<RemoteConfig> ConfigService::buildChecked(const Json& doc) const {
  auto c = RemoteConfig::fromJson(doc);
  if (!c) { return c; }
  const bool loop = m_settings.allowLoopbackHttp;
  // Remote data names only https places: an API host, the manifest or the payment origin
  // over plain http would hand the session or the payment to anyone on the path.
  std::vector<std::string> hosts;
  for (const std::string& h : c->hosts) {
    if (h.empty() || acceptedUrl(QUrl(QString::fromStdString(h)), loop)) {
      hosts.push_back(h);  // an empty entry is reported by the probe as "Host is empty"
    } else {
      commonPrint().log("remote configuration: API host refused (not https): " + h);
    }
  }
  c->hosts = std::move(hosts);
  // An empty address also fails acceptedUrl, so the inner test keeps the log quiet when the
  // document simply names none.
  if (!acceptedUrl(QUrl(QString::fromStdString(c->updateUrl)), loop)) {
    if (!c->updateUrl.empty()) { commonPrint().log("remote configuration: update address refused (not https)"); }
    c->updateUrl.clear();
  }
  if (!c->hostSource.empty() && !acceptedUrl(QUrl(QString::fromStdString(c->hostSource)), loop)) {
    commonPrint().log("remote configuration: payment origin refused (not https)");
    c->hostSource.clear();
  }
  // Host pins: an address literal and one host name; never one of our own hosts.
  std::vector<QString> own;
  for (const std::string& h : m_settings.ownHosts) { own.push_back(QString::fromStdString(h).toLower()); }
  for (const std::string& h : c->hosts) { own.push_back(QUrl(QString::fromStdString(h)).host().toLower()); }
  if (!c->updateUrl.empty()) { own.push_back(QUrl(QString::fromStdString(c->updateUrl)).host().toLower()); }
  std::vector<std::string> pins;
  for (const std::string& line : c->campusHosts) {
    const QStringList parts = QString::fromStdString(line).split(' ', Qt::SkipEmptyParts);
    QHostAddress addr;
    // The size test comes first because the later ones index both parts. Comparing the parsed host
    // with the name itself rejects anything that carries a port, path or user part: "a.test:8443"
    // parses to the host "a.test", which differs.
    const bool ok = parts.size() == 2 && addr.setAddress(parts[0]) &&
                    QUrl("https://" + parts[1]).host() == parts[1].toLower() && !parts[1].isEmpty() &&
                    std::find(own.begin(), own.end(), parts[1].toLower()) == own.end();
    if (ok) {
      pins.push_back(line);
    } else {
      commonPrint().log("remote configuration: host pin refused: " + line);
    }
  }
  c->campusHosts = std::move(pins);
  return c;
}

void ConfigService::fetchFromUrl(const std::string& source, std::function<void(FetchResult<RemoteConfig>)> done) {
  // The scheme decides the route: an entry without http or https in front is taken as a domain
  // name with TXT records.
  if (!(source.starts_with("http://") || source.starts_with("https://"))) {
    return fetchFromDnsTxtRecord(source, std::move(done));
  }
  const QUrl url(QString::fromStdString(source));
  if (!acceptedUrl(url, m_settings.allowLoopbackHttp)) {
    // The refusal is delivered from the event loop, so the callback does not run inside
    // fetchConfig's loop over the sources.
    QTimer::singleShot(0, this, [source, done] {
      done({.error = ConfigError("Network error: only https sources are read", "NETWORK_ERROR", source)});
    });
    return;
  }
  // Each way out calls done exactly once. fetchConfig counts these calls to know when a round is
  // over, so a skipped or doubled call would break its total.
  requestWithRetry(url, {}, [this, source, done](HttpOutcome o) {
    if (!o) { return done({.error = sourceError(o.error(), source)}); }
    auto doc = decodeConfigData(o->body);
    if (!doc) { return done({.error = ConfigError("Failed to decode response data", "DECODE_ERROR", source)}); }
    auto c = buildChecked(*doc);
    if (!c) { return done({.error = ConfigError(c.error(), "UNKNOWN_ERROR", source)}); }
    done({.data = std::move(*c)});
  });
}

// Asks the resolvers one after another and stops at the first that yields a checked document. The
// reason a single resolver failed is not passed on; when none is left, the source reports
// DNS_NO_VALID_RECORD.
void ConfigService::fetchFromDnsTxtRecord(const std::string& domainIn, std::function<void(FetchResult<RemoteConfig>)> done) {
  std::string domain = domainIn;
  for (const char* prefix : {"http://", "https://"}) {
    if (domain.starts_with(prefix)) { domain = domain.substr(std::string_view(prefix).size()); }
  }
  auto next = std::make_shared<std::function<void(std::size_t)>>();
  // The function refers to itself through a weak pointer, since a strong one stored inside it
  // would form a cycle and never be freed.
  std::weak_ptr<std::function<void(std::size_t)>> weakNext = next;
  *next = [this, domain, source = domainIn, done, weakNext](std::size_t i) {
    // The list may hold fewer than four resolvers, and entries after the fourth are not asked.
    if (i >= m_settings.resolvers.size() || i >= 4) {
      return done({.error = ConfigError("No valid TXT record found in DNS", "DNS_NO_VALID_RECORD", source)});
    }
    // The strong copy travels in the pending callback and keeps the chain alive after this method
    // returns. It is released together with that callback.
    auto self = weakNext.lock();
    fetchTxtFromDoh(i, domain, [done, self, i](std::optional<RemoteConfig> c) {
      if (c) { return done({.data = std::move(*c)}); }
      (*self)(i + 1);
    });
  };
  (*next)(0);
}

void ConfigService::fetchTxtFromDoh(std::size_t resolver, const std::string& domain,
                                    std::function<void(std::optional<RemoteConfig>)> done) {
  // DNS-ALI and DNS-GOOGLE answer JSON on /resolve; DNS-TENCENT and DNS-CLOUDFLARE on
  // /dns-query when asked for application/dns-json.
  const bool dnsQuery = resolver == 1 || resolver == 3;
  // Indexed without a check, so the caller must pass a resolver number inside the list, as the
  // chain above does.
  QString base = QString::fromStdString(m_settings.resolvers[resolver]);
  if (!base.contains("://")) { base = "https://" + base; }
  QUrl url(base + (dnsQuery ? "/dns-query" : "/resolve"));
  url.setQuery("name=" + QUrl::toPercentEncoding(QString::fromStdString(domain)) + "&type=TXT");
  if (!acceptedUrl(url, m_settings.allowLoopbackHttp)) {
    QTimer::singleShot(0, this, [done] { done(std::nullopt); });
    return;
  }
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  // Takes the place of the default Accept header in requestWithRetry.
  if (dnsQuery) { headers.emplace_back("Accept", "application/dns-json"); }
  requestWithRetry(url, std::move(headers), [this, done](HttpOutcome o) {
    if (!o || !o->json || !o->json->is_object()) { return done(std::nullopt); }
    const Json* status = json::member(*o->json, "Status");
    // A DNS failure still arrives as HTTP 200, with the DNS response code in Status, where 0 means
    // no error. Such a reply is not retried; the chain moves to the next resolver.
    if (!status || !status->is_number_integer() || status->get<std::int64_t>() != 0) { return done(std::nullopt); }
    done(processDnsTxtResponse(*o->json));
  });
}

// Joins the TXT answers in the order of the reply and decodes the result as one payload. Status is
// not looked at here, because fetchTxtFromDoh has already done so.
std::optional<RemoteConfig> ConfigService::processDnsTxtResponse(const Json& reply) const {
  const Json* answers = reply.is_object() ? json::member(reply, "Answer") : nullptr;
  if (!answers || !answers->is_array() || answers->empty()) { return std::nullopt; }
  std::string text;
  for (const Json& a : *answers) {
    if (!a.is_object()) { continue; }
    const Json* type = json::member(a, "type");
    // Type 16 is TXT. Other records, such as the CNAME that led to the name, are passed over.
    if (!type || !type->is_number_integer() || type->get<std::int64_t>() != 16) { continue; }
    const Json* data = json::member(a, "data");
    // A TXT answer without text would leave a hole in the joined payload, so the whole reply is
    // given up.
    if (!data || !data->is_string()) { return std::nullopt; }
    // Long records come split into several quoted strings; the Base64 payload holds neither.
    for (char ch : data->get<std::string>()) {
      if (ch != '"' && ch != ' ') { text.push_back(ch); }
    }
  }
  if (text.empty()) { return std::nullopt; }
  auto doc = decodeConfigData(QByteArray::fromStdString(text));
  if (!doc) { return std::nullopt; }
  auto c = buildChecked(*doc);
  if (!c) { return std::nullopt; }
  return std::move(*c);
}

void ConfigService::fetchConfig(std::function<void(std::expected<RemoteConfig, ConfigError>)> done) {
  // Shared by the callbacks of one call, so overlapping calls of fetchConfig keep separate counts.
  struct Round {
    std::size_t finished = 0;
    bool accepted = false;
    std::vector<ConfigError> errors;
  };
  auto round = std::make_shared<Round>();
  const std::size_t total = m_settings.sources.size();
  std::weak_ptr<bool> alive = m_alive;
  // Lists the failures in the order they arrived, which need not be the order of the sources. The
  // cached document is left as it was.
  auto allFailed = [this, round, done] {
    std::string list;
    for (const ConfigError& e : round->errors) {
      if (!list.empty()) { list += ", "; }
      list += e.source.value_or("") + "(" + e.code + ": " + e.message + ")";
    }
    ConfigError inner("Failed to fetch config from all sources: " + list, "CONFIG_ERROR");
    ConfigError outer("Failed to fetch config: " + inner.toString(), "CONFIG_ERROR");
    setLastError(outer);
    done(std::unexpected(outer));
  };
  // With no sources no callback would ever count up to the total, so the failure is scheduled
  // directly.
  if (total == 0) {
    QTimer::singleShot(0, this, allFailed);
    return;
  }
  for (const std::string& source : m_settings.sources) {
    fetchFromUrl(source, [this, alive, round, total, done, allFailed](FetchResult<RemoteConfig> r) {
      if (alive.expired()) { return; }
      ++round->finished;
      if (r.data) {
        // Later valid documents are counted and dropped. The cache is filled before the signal and
        // before done, so listeners and the caller already see the new document; checkAvailability
        // relies on that.
        if (!round->accepted) {
          round->accepted = true;
          m_cached = *r.data;
          Q_EMIT configChanged();
          setLastError(std::nullopt);
          done(*r.data);
        }
        return;
      }
      if (r.error) { round->errors.push_back(*r.error); }
      // After an acceptance the last failure may still bring the count to the total, and the flag
      // keeps that from being reported as a failed round.
      if (round->finished == total && !round->accepted) { allFailed(); }
    });
  }
}

// Any successful HTTP answer makes the host available; the body is not examined. The result
// carries the host text exactly as given, and that text becomes the base URL.
void ConfigService::checkHost(const std::string& host, std::function<void(FetchResult<std::string>)> done) {
  if (host.empty()) {
    QTimer::singleShot(0, this, [done] { done({.error = ConfigError("Host is empty", "INVALID_HOST")}); });
    return;
  }
  const QUrl url(QString::fromStdString(host) + "/guest/comm/config");
  if (!acceptedUrl(url, m_settings.allowLoopbackHttp)) {
    QTimer::singleShot(0, this, [done, host] {
      done({.error = ConfigError("Host error: only https hosts are probed", "HOST_UNKNOWN_ERROR", host)});
    });
    return;
  }
  requestWithRetry(url, {{"X-Api-Key", m_settings.apiKey.toUtf8()}}, [host, done](HttpOutcome o) {
    if (!o) { return done({.error = hostError(o.error(), host)}); }
    done({.data = host});
  });
}

void ConfigService::findAvailableHost(std::function<void(std::optional<std::string>)> done) {
  std::weak_ptr<bool> alive = m_alive;
  // Kept as a copyable function so that it can run now or after a read. It captures this, hence
  // the lifetime test before the first member access.
  auto probe = [this, alive, done] {
    if (alive.expired()) { return; }
    if (!m_cached || m_cached->hosts.empty()) {
      setLastError(ConfigError("No hosts configured in remote config", "NO_HOSTS_CONFIGURED"));
      return done(std::nullopt);
    }
    struct Round {
      std::size_t finished = 0;
      bool won = false;
      std::vector<ConfigError> errors;
    };
    auto round = std::make_shared<Round>();
    // A copy, so the loop and the total stay in step with each other even if another read replaces
    // the cached document.
    const std::vector<std::string> hosts = m_cached->hosts;
    for (const std::string& host : hosts) {
      checkHost(host, [this, alive, round, total = hosts.size(), done](FetchResult<std::string> r) {
        if (alive.expired()) { return; }
        ++round->finished;
        // The first answer wins, not the first host in the list. Without an ApiService the host is
        // still reported, but no base URL is set.
        if (r.data && !round->won) {
          round->won = true;
          if (m_api) { m_api->updateBaseUrl(QString::fromStdString(*r.data)); }
          setLastError(std::nullopt);
          done(*r.data);
          return;
        }
        if (r.error) { round->errors.push_back(*r.error); }
        // An answer that comes after the winner adds no error, and the flag stops the round from
        // being reported a second time.
        if (round->finished == total && !round->won) {
          std::string list;
          for (const ConfigError& e : round->errors) {
            if (!list.empty()) { list += " ;; "; }
            list += e.source.value_or("?") + " -> " + e.message;
          }
          setLastError(ConfigError("No available hosts found: " + list, "NO_AVAILABLE_HOSTS"));
          done(std::nullopt);
        }
      });
    }
  };
  if (!m_cached) {
    // The outcome of the read is ignored: if it failed, nothing is cached and the probe ends with
    // NO_HOSTS_CONFIGURED in place of the read's own error.
    fetchConfig([probe](auto) { probe(); });
    return;
  }
  probe();
}

// Always reads anew, so an older cached document cannot make up for a failed read. After a success
// the cache is filled, and findAvailableHost goes straight to probing.
void ConfigService::checkAvailability(std::function<void(bool)> done) {
  std::weak_ptr<bool> alive = m_alive;
  fetchConfig([this, alive, done](std::expected<RemoteConfig, ConfigError> r) {
    if (alive.expired()) { return; }
    if (!r) { return done(false); }
    findAvailableHost([done](std::optional<std::string> host) { done(host.has_value()); });
  });
}

void ConfigService::checkAvailabilityFromQml() {
  QPointer<ConfigService> self = this;
  checkAvailability([self](bool ok) {
    if (self) { Q_EMIT self->availabilityChecked(ok); }
  });
}

// Gives an empty map while nothing is cached. Absent optional texts become invalid QVariants,
// which differ from empty strings.
QVariantMap ConfigService::configMap() const {
  if (!m_cached) { return {}; }
  const RemoteConfig& c = *m_cached;
  auto q = [](const std::string& s) { return QString::fromStdString(s); };
  auto list = [&](const std::vector<std::string>& v) {
    QStringList out;
    for (const auto& s : v) { out << q(s); }
    return out;
  };
  QVariantList carousel;
  for (const Carousel& b : c.carousel) {
    carousel.push_back(QVariantMap{{"carouselImages", q(b.carouselImages)}, {"carouselAddress", q(b.carouselAddress)}});
  }
  // The qint64 casts select one QVariant constructor even on platforms where std::int64_t is long.
  return {{"hostSource", q(c.hostSource)}, {"customer", q(c.customer)}, {"crisp", q(c.crisp)},
          {"chatra", c.chatra ? QVariant(q(*c.chatra)) : QVariant()}, {"inviteLink", q(c.inviteLink)},
          {"updateUrl", q(c.updateUrl)}, {"notice", qint64(c.notice)}, {"trafficDetails", qint64(c.trafficDetails)},
          {"onlineTicket", qint64(c.onlineTicket)}, {"hosts", list(c.hosts)}, {"carousel", carousel},
          {"campusHosts", list(c.campusHosts)}, {"haoUrl", c.haoUrl ? QVariant(q(*c.haoUrl)) : QVariant()},
          {"tosUrl", c.tosUrl ? QVariant(q(*c.tosUrl)) : QVariant()}};
}

QVariantMap ConfigService::lastErrorMap() const {
  if (!m_lastError) { return {}; }
  return {{"code", QString::fromStdString(m_lastError->code)},
          {"message", QString::fromStdString(m_lastError->message)},
          {"source", m_lastError->source ? QVariant(QString::fromStdString(*m_lastError->source)) : QVariant()},
          {"timestamp", m_lastError->timestamp}};
}

// The callback runs after a failed check as well, so start-up goes on without a host. If the
// service is destroyed first, the callback does not run.
void initApp(ConfigService& config, std::function<void()> done, std::chrono::milliseconds delay) {
  QPointer<ConfigService> c = &config;
  QTimer::singleShot(delay, &config, [c, done] {
    c->checkAvailability([done](bool ok) {
      if (!ok) { commonPrint().log("警告: 无法获取有效的API配置"); }
      if (done) { done(); }
    });
  });
}

}  // namespace lunvo::app::account

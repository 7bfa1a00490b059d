#include "support/chat.h"

#include <cstdio>

#include <QDateTime>

#include "account/config_service.h"
#include "l10n/catalogue_hooks.h"
#include "platform/log.h"

#ifndef LUNVO_CHAT_CRISP_EMBED
#define LUNVO_CHAT_CRISP_EMBED "https://go.crisp.chat/chat/embed/"
#endif
#ifndef LUNVO_CHAT_CRISP_LOADER
#define LUNVO_CHAT_CRISP_LOADER "https://client.crisp.chat/l.js"
#endif
#ifndef LUNVO_CHAT_CHATRA_SCRIPT
#define LUNVO_CHAT_CHATRA_SCRIPT "https://call.chatra.io/chatra.js"
#endif

namespace lunvo::app::support {
namespace {

std::string quoted(const std::string& s) { return Json(s).dump(); }

// The visitor's session data as a JSON object text, its keys in their order.
std::string sessionObject(const ChatVisitor& v) {
  std::string out = "{";
  for (const auto& [k, value] : v.sessionData) {
    if (out.size() > 1) out += ",";
    out += quoted(k) + ":" + quoted(value);
  }
  return out + "}";
}

std::string dataObject(const std::string& siteId, const ChatVisitor& v, const std::string& extra = {}) {
  return "{\"webid\":" + quoted(siteId) + ",\"name\":" + quoted(v.name) + ",\"email\":" + quoted(v.email) + extra +
         ",\"session_data\":" + sessionObject(v) + "}";
}

bool isLoopbackHttp(const QUrl& url) {
  return url.isValid() && url.scheme() == "http" &&
         (url.host() == "127.0.0.1" || url.host() == "localhost" || url.host() == "::1");
}

}  // namespace

std::optional<ChatChoice> pickProvider(const std::optional<account::RemoteConfig>& config) {
  if (!config) return std::nullopt;
  if (config->chatra && !config->chatra->empty()) return ChatChoice{ChatProvider::chatra, *config->chatra};
  if (!config->crisp.empty()) return ChatChoice{ChatProvider::crisp, config->crisp};
  return std::nullopt;
}

std::string gigabytesText(std::int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

ChatVisitor chatVisitor(const std::optional<account::UserInfo>& user,
                        const std::optional<account::SubscribeInfo>& sub) {
  ChatVisitor v;
  v.name = user ? user->email : "用户";
  v.email = user ? user->email : "";
  v.sessionData.emplace_back("platform", "Windows");
  if (sub) {
    v.sessionData.emplace_back("plan_name", sub->plan.name);
    v.sessionData.emplace_back(
        "expired_at", sub->expiredAt ? QDateTime::fromSecsSinceEpoch(*sub->expiredAt)
                                           .toLocalTime()
                                           .toString(QStringLiteral("yyyy-MM-dd"))
                                           .toStdString()
                                     : l10n::catalogueText("noExpired"));
    v.sessionData.emplace_back("transfer_enable", gigabytesText(sub->transferEnable));
    v.sessionData.emplace_back("used_traffic", gigabytesText(sub->u + sub->d));
  }
  return v;
}

std::string visitorRecord(const std::string& siteId, const ChatVisitor& visitor) {
  return dataObject(siteId, visitor);
}

ChatAddresses chatAddresses() {
  ChatAddresses a{QStringLiteral(LUNVO_CHAT_CRISP_EMBED), QStringLiteral(LUNVO_CHAT_CRISP_LOADER),
                  QStringLiteral(LUNVO_CHAT_CHATRA_SCRIPT)};
  const QString test = qEnvironmentVariable("LUNVO_CHAT_TEST_SCRIPT");
  if (test.isEmpty()) return a;
  const QUrl url(test);
  if (!isLoopbackHttp(url)) {
    commonPrint().log("LUNVO_CHAT_TEST_SCRIPT ignored: not a loopback http address");
    return a;
  }
  a.crispLoader = a.chatraScript = url.toString();
  a.crispEmbed = url.resolved(QUrl(QStringLiteral("embed.html"))).toString();
  return a;
}

std::string crispInjection(const std::string& siteId, const ChatVisitor& visitor, const QString& loader) {
  return "(function(o){try{"
         "window.CRISP_RUNTIME_CONFIG={lock_maximized:true,cross_origin_cookies:true};"
         "var setup=function(o){return new Promise(function(resolve){try{"
         "window.$crisp=[];window.CRISP_WEBSITE_ID=o.webid;"
         "var s=document.createElement('script');s.async=true;s.src=" + quoted(loader.toStdString()) + ";"
         "s.onload=function(){try{"
         "if(o.email)$crisp.push(['set','user:email',[o.email]]);"
         "if(o.name)$crisp.push(['set','user:nickname',[o.name]]);"
         "var p=Object.keys(o.session_data).map(function(k){return [k,o.session_data[k]];});"
         "if(p.length)$crisp.push(['set','session:data',[p]]);"
         "$crisp.push(['on','message:received',function(m){if(m&&m.content)"
         "lunvoChat.callHandler('onAgentMessage',String(m.content));}]);"
         "lunvoChat.callHandler('onLoad');resolve(true);"
         "}catch(e){console.error(e);resolve(false);}};"
         "s.onerror=function(){console.error('Crisp loader failed');resolve(false);};"
         "document.head.appendChild(s);"
         "}catch(e){console.error(e);resolve(false);}});};"
         "setup(o).then(function(ok){if(!ok)throw new Error('Crisp initialization failed');});"
         "return 'ok';}catch(e){return 'error: '+e;}})(" +
         dataObject(siteId, visitor) + ")";
}

std::string chatraInjection(const std::string& siteId, const ChatVisitor& visitor, const QString& script) {
  return "(function(o){try{"
         "if(window.__lvChatraReady)return 'ok';"
         "var setup=function(o){return new Promise(function(resolve){try{"
         // The title goes with the visitor to the agents: it must be set before the script loads.
         "document.title=o.title;"
         "var c=document.getElementById('chatra-container');"
         "if(!c){document.body.style.margin='0';c=document.createElement('div');c.id='chatra-container';"
         "c.style.cssText='position:fixed;top:0;left:0;right:0;bottom:0;width:100vw;height:100vh';"
         "document.body.appendChild(c);}"
         "window.ChatraID=o.webid;"
         "window.ChatraSetup={mode:'frame',injectTo:'chatra-container'};"
         "var d={name:o.name||'',email:o.email||''};for(var k in o.session_data)d[k]=o.session_data[k];"
         "window.ChatraIntegration=d;"
         "if(typeof window.Chatra!=='function'){window.Chatra=function(){"
         "(window.Chatra.q=window.Chatra.q||[]).push(arguments);};}"
         "var s=document.createElement('script');s.async=true;s.src=" + quoted(script.toStdString()) + ";"
         "var done=function(){window.__lvChatraReady=true;window.__lvChatraEmail=o.email||'';"
         "try{window.Chatra('openChat',true);}catch(e){}"
         "lunvoChat.callHandler('onLoad');resolve(true);};"
         "s.onload=done;s.onerror=done;document.head.appendChild(s);"
         "}catch(e){console.error(e);resolve(false);}});};"
         "setup(o).then(function(ok){if(!ok)throw new Error('Chatra initialization failed');});"
         "return 'ok';}catch(e){return 'error: '+e;}})(" +
         dataObject(siteId, visitor, ",\"title\":" + quoted("Lunvo加速")) + ")";
}

std::string chatraProbe(const ChatVisitor& visitor) {
  return "(function(o){try{"
         "if(window.__lvChatraReady){var e=o.email||'';"
         "if(window.__lvChatraEmail!==e){window.__lvChatraEmail=e;"
         "if(typeof window.Chatra==='function'){var d={name:o.name,email:o.email};"
         "for(var k in o.session_data)d[k]=o.session_data[k];window.Chatra('updateIntegrationData',d);}"
         "return 'updated';}return 'same';}"
         "return document.readyState==='complete'?'need_inject':'pending';"
         "}catch(e){return 'pending';}})(" +
         dataObject("", visitor) + ")";
}

std::string permissionNameKey(ChatPermission p) {
  switch (p) {
    case ChatPermission::camera: return "permissionCamera";
    case ChatPermission::microphone: return "permissionMicrophone";
    case ChatPermission::cameraAndMicrophone: return "permissionCameraMicrophone";
    case ChatPermission::location: return "permissionLocation";
    case ChatPermission::screen: return "permissionScreen";
    case ChatPermission::screenAndAudio: return "permissionScreenAudio";
    case ChatPermission::other: break;
  }
  return {};
}

void ChatPermissions::request(const QUrl& origin, int feature, ChatPermission kind) {
  // What the dialog could not name is never granted.
  if (permissionNameKey(kind).empty() || origin.host().isEmpty()) {
    commonPrint().log("refused a chat page's permission request: " + origin.toString().toStdString());
    Q_EMIT answered(origin, feature, false);
    return;
  }
  m_queue.push_back({origin, feature, kind});
  if (m_queue.size() == 1) askHead();
}

void ChatPermissions::askHead() {
  const Request& r = m_queue.front();
  Q_EMIT askRequested(QString::fromStdString(l10n::catalogueText(permissionNameKey(r.kind))), r.origin.host());
}

void ChatPermissions::answerHead(bool granted) {
  if (m_queue.empty()) return;
  const Request r = m_queue.front();
  m_queue.pop_front();
  Q_EMIT answered(r.origin, r.feature, granted);
  if (!m_queue.empty()) askHead();
}

void ChatPermissions::allow() { answerHead(true); }
void ChatPermissions::deny() { answerHead(false); }

ChatSession::ChatSession(ChatChoice choice, ChatVisitor visitor, ChatAddresses addresses, Timers& timers,
                         QObject* parent)
    : QObject(parent),
      m_choice(std::move(choice)),
      m_visitor(std::move(visitor)),
      m_addresses(std::move(addresses)),
      m_timers(timers) {}

ChatSession::~ChatSession() {
  if (m_retryTimer) m_timers.cancel(*m_retryTimer);
}

QString ChatSession::stateText() const {
  switch (m_state) {
    case State::loading: return QStringLiteral("loading");
    case State::loaded: return QStringLiteral("loaded");
    case State::error: return QStringLiteral("error");
  }
  return {};
}

QString ChatSession::startUrl() const {
  if (chatra()) return {};
  QUrl url(m_addresses.crispEmbed);
  url.setQuery(QStringLiteral("website_id=") + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(m_choice.siteId))));
  return url.toString();
}

QString ChatSession::call(const QString& name, const QVariantList& args) {
  if (m_disposed) return {};
  if (name == QLatin1String("UploadInfo")) return QString::fromStdString(visitorRecord(m_choice.siteId, m_visitor));
  if (name == QLatin1String("onLoad")) {
    markLoaded();
  } else if (name == QLatin1String("onAgentMessage") && !args.isEmpty()) {
    m_lastAgent = args.front().toString();
    Q_EMIT agentMessage(m_lastAgent);
  }
  return {};
}

void ChatSession::markLoaded() {
  if (m_disposed || m_state == State::error) return;
  const bool was = m_state == State::loaded;
  m_state = State::loaded;
  if (!was) Q_EMIT changed();
  Q_EMIT loaded();
}

void ChatSession::loadFinished(bool ok, const QString& errorDescription) {
  if (m_disposed || ok) return;
  handleError(QStringLiteral("加载错误: ") + errorDescription);
}

void ChatSession::injected(const QString& report) {
  if (m_disposed) return;
  if (report.startsWith(QLatin1String("error"))) {
    handleError(QStringLiteral("加载失败: ") + report.mid(report.indexOf(':') + 1).trimmed());
    return;
  }
  markLoaded();
}

bool ChatSession::probed(const QString& answer) {
  if (m_disposed) return false;
  if (answer.contains(QLatin1String("need_inject"))) return true;
  if (answer.contains(QLatin1String("same")) || answer.contains(QLatin1String("updated"))) markLoaded();
  return false;
}

void ChatSession::handleError(const QString& text) {
  if (m_disposed) return;
  m_error = text;
  m_state = State::error;
  if (m_retries < kAutoRetries) {
    ++m_retries;
    if (m_retryTimer) m_timers.cancel(*m_retryTimer);
    m_retryTimer = m_timers.start(std::chrono::seconds(m_retries), [this] {
      m_retryTimer.reset();
      retry();
    });
  }
  Q_EMIT changed();
}

void ChatSession::retry() {
  if (m_disposed) return;
  m_error.clear();
  m_state = State::loading;
  Q_EMIT changed();
}

void ChatSession::dispose() {
  m_disposed = true;
  if (m_retryTimer) m_timers.cancel(*m_retryTimer);
  m_retryTimer.reset();
}

QString ChatSession::injection() const {
  return QString::fromStdString(chatra() ? chatraInjection(m_choice.siteId, m_visitor, m_addresses.chatraScript)
                                         : crispInjection(m_choice.siteId, m_visitor, m_addresses.crispLoader));
}

ChatPage::ChatPage(CachedConfig cached, FetchConfig fetch, ChatVisitor visitor, ChatAddresses addresses,
                   Timers& timers, QObject* parent)
    : QObject(parent),
      m_cached(std::move(cached)),
      m_fetch(std::move(fetch)),
      m_visitor(std::move(visitor)),
      m_addresses(std::move(addresses)),
      m_timers(timers) {
  initChat();
}

ChatPage::~ChatPage() { *m_alive = false; }

void ChatPage::initChat() {
  if (auto choice = pickProvider(m_cached ? m_cached() : std::nullopt)) return choose(*choice);
  m_fetch([this, alive = m_alive](std::expected<account::RemoteConfig, std::string> r) {
    if (!*alive) return;
    const QString failed = QString::fromStdString(l10n::catalogueText("lodingFailed")) + QStringLiteral(": ");
    if (!r) {
      m_error = failed + QString::fromStdString(r.error());
    } else if (auto choice = pickProvider(*r)) {
      return choose(*choice);
    } else {
      m_error = failed + QString::fromStdString(l10n::catalogueText("noFoundSubscription"));
    }
    Q_EMIT changed();
  });
}

void ChatPage::setVisitor(ChatVisitor visitor) {
  m_visitor = std::move(visitor);
  if (m_session) m_session->setVisitor(m_visitor);
}

void ChatPage::choose(const ChatChoice& choice) {
  m_error.clear();
  if (!m_session || !(m_choice == choice)) {
    if (m_session) m_session->deleteLater();
    m_choice = choice;
    m_session = new ChatSession(choice, m_visitor, m_addresses, m_timers, this);
  }
  Q_EMIT changed();
}

QString ChatSession::probe() const { return QString::fromStdString(chatraProbe(m_visitor)); }

}  // namespace lunvo::app::support

#pragma once
// The live chat: which hosted chat service the remote configuration names, the visitor's
// record handed to it, the chat surface's loading state with its retries, the three named
// handlers the page calls back through, and the rule for the page's permission requests
// (nothing is granted unless the user allows it in a dialog naming it and the page's host).
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include "account/records.h"
#include "common/timers.h"

namespace lunvo::app::account {
struct RemoteConfig;
}

namespace lunvo::app::support {

enum class ChatProvider { crisp, chatra };

struct ChatChoice {
  ChatProvider provider = ChatProvider::crisp;
  std::string siteId;
  friend bool operator==(const ChatChoice&, const ChatChoice&) = default;
};
// A non-empty "chatra" first, then a non-empty "crisp"; none without either.
std::optional<ChatChoice> pickProvider(const std::optional<account::RemoteConfig>& config);

struct ChatVisitor {
  std::string name;
  std::string email;
  std::vector<std::pair<std::string, std::string>> sessionData;  // in the order sent
};
// The e-mail names the visitor ("用户" without a user); the subscription adds its plan, expiry
// (local date, or noExpired's text), quota and used traffic.
ChatVisitor chatVisitor(const std::optional<account::UserInfo>& user,
                        const std::optional<account::SubscribeInfo>& subscription);
// Bytes as gigabytes with two decimals and " GB".
std::string gigabytesText(std::int64_t bytes);
// The "UploadInfo" reply: {"webid", "name", "email", "session_data"} as JSON text.
std::string visitorRecord(const std::string& siteId, const ChatVisitor& visitor);

// Where the chat's scripts come from: settings of the build, replaced in tests by a loopback
// http server (LUNVO_CHAT_TEST_SCRIPT), never by anything else.
struct ChatAddresses {
  QString crispEmbed;   // the page a Crisp chat opens
  QString crispLoader;  // Crisp's loader script
  QString chatraScript; // Chatra's chat script
};
ChatAddresses chatAddresses();

// The scripts the chat surface runs in the page. Each reports "ok" or "error: <why>".
std::string crispInjection(const std::string& siteId, const ChatVisitor& visitor, const QString& loader);
std::string chatraInjection(const std::string& siteId, const ChatVisitor& visitor, const QString& script);
// Answers "updated", "same", "need_inject" or "pending".
std::string chatraProbe(const ChatVisitor& visitor);

// What a page may ask for. Anything else is refused without asking.
enum class ChatPermission { camera, microphone, cameraAndMicrophone, location, screen, screenAndAudio, other };
// The catalogue key naming the permission in the dialog; empty for other.
std::string permissionNameKey(ChatPermission p);

// The page's permission requests, one dialog at a time in the order they came. Every request
// ends in exactly one answered() call: granted only by an allow() for that request.
class ChatPermissions final : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  struct Request {
    QUrl origin;
    int feature = 0;  // the web view's own code, handed back in answered()
    ChatPermission kind = ChatPermission::other;
  };
  void request(const QUrl& origin, int feature, ChatPermission kind);
  // The dialog's answer for the request it showed; a dialog closed any other way is deny.
  Q_INVOKABLE void allow();
  Q_INVOKABLE void deny();
  std::size_t waiting() const { return m_queue.size(); }

Q_SIGNALS:
  // The dialog: the permission's name and the page's host.
  void askRequested(const QString& permission, const QString& host);
  void answered(const QUrl& origin, int feature, bool granted);

private:
  void answerHead(bool granted);
  void askHead();
  std::deque<Request> m_queue;
};

// One chat surface's state: loading, loaded or error, with automatic retries after 1, 2 and
// 3 seconds for the first three errors and none after.
class ChatSession final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString state READ stateText NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(int retryCount READ retryCount NOTIFY changed)
  Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
  Q_PROPERTY(bool chatra READ chatra CONSTANT)
  Q_PROPERTY(QString startUrl READ startUrl CONSTANT)
  Q_PROPERTY(QString lastAgentMessage READ lastAgentMessage NOTIFY agentMessage)

public:
  enum class State { loading, loaded, error };
  static constexpr int kAutoRetries = 3;

  ChatSession(ChatChoice choice, ChatVisitor visitor, ChatAddresses addresses, Timers& timers,
              QObject* parent = nullptr);
  ~ChatSession() override;

  State state() const { return m_state; }
  QString stateText() const;
  QString errorText() const { return m_error; }
  int retryCount() const { return m_retries; }
  bool canRetry() const { return m_retries < kAutoRetries; }
  bool chatra() const { return m_choice.provider == ChatProvider::chatra; }
  // Crisp's embed page for the site; empty for Chatra, which opens its host page.
  QString startUrl() const;
  QString lastAgentMessage() const { return m_lastAgent; }

  // The named handlers the page calls: "UploadInfo" answers the visitor record, "onLoad"
  // marks the chat loaded, "onAgentMessage" takes the message's text. Unknown names, and
  // every call after dispose(), do nothing and answer nothing.
  Q_INVOKABLE QString call(const QString& name, const QVariantList& args);

  // The surface's events.
  Q_INVOKABLE void loadFinished(bool ok, const QString& errorDescription);
  // The injection's report ("ok" or "error: ...").
  Q_INVOKABLE void injected(const QString& report);
  // The probe's answer; true when the injection must run now.
  Q_INVOKABLE bool probed(const QString& answer);
  Q_INVOKABLE void retry();
  Q_INVOKABLE void dispose();
  void handleError(const QString& text);

  Q_INVOKABLE QString injection() const;
  Q_INVOKABLE QString probe() const;
  // The account's records arrived after the chat was chosen: later handler calls and
  // injections use them.
  void setVisitor(ChatVisitor visitor) { m_visitor = std::move(visitor); }

Q_SIGNALS:
  void changed();
  void loaded();
  void agentMessage(const QString& text);

private:
  void markLoaded();
  ChatChoice m_choice;
  ChatVisitor m_visitor;
  ChatAddresses m_addresses;
  Timers& m_timers;
  State m_state = State::loading;
  QString m_error;
  int m_retries = 0;
  bool m_disposed = false;
  QString m_lastAgent;
  std::optional<Timers::Id> m_retryTimer;
};

// The live-chat page: picks the service from the last remote configuration, reading it once
// when none names a chat, and holds the chat surface's session for the choice.
class ChatPage final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QObject* session READ sessionObject NOTIFY changed)

public:
  using CachedConfig = std::function<std::optional<account::RemoteConfig>()>;
  // The error is the text form of the configuration's failure.
  using FetchConfig =
      std::function<void(std::function<void(std::expected<account::RemoteConfig, std::string>)>)>;

  ChatPage(CachedConfig cached, FetchConfig fetch, ChatVisitor visitor, ChatAddresses addresses, Timers& timers,
           QObject* parent = nullptr);
  ~ChatPage() override;

  QString errorText() const { return m_error; }
  ChatSession* session() const { return m_error.isEmpty() ? m_session.data() : nullptr; }
  QObject* sessionObject() const { return session(); }
  // The start and the Retry button. The error text stays while the read runs.
  Q_INVOKABLE void initChat();
  void setVisitor(ChatVisitor visitor);

Q_SIGNALS:
  void changed();

private:
  void choose(const ChatChoice& choice);
  CachedConfig m_cached;
  FetchConfig m_fetch;
  ChatVisitor m_visitor;
  ChatAddresses m_addresses;
  Timers& m_timers;
  QString m_error;
  ChatChoice m_choice;
  QPointer<ChatSession> m_session;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::support

#pragma once
// The notice centre: the service's notices that are marked shown, each a card that expands to
// its content. Content that holds markup is HTML, anything else Markdown. Links in a notice
// open only as http or https after the user confirmed the host (home/service_link.h).
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "common/json.h"
#include "support/action_guard.h"

namespace lunvo::app::account {
class ApiService;
}

namespace lunvo::app::support {

enum class NoticeFormat { html, markdown };
// HTML when the text holds "<", a letter, anything, then ">" (any case, across lines).
NoticeFormat noticeFormat(const QString& content);
// Listed only when "show" is true or the integer 1.
bool noticeShown(const Json& notice);
// Local "yyyy-MM-dd" of seconds since the epoch.
QString noticeDateText(std::int64_t seconds);

class NoticesModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QVariantList notices READ notices NOTIFY changed)

public:
  NoticesModel(account::ApiService& api, Timers& timers, QObject* parent = nullptr);
  ~NoticesModel() override;

  bool loading() const { return m_loading; }
  bool refreshing() const { return m_refreshing; }
  QString errorText() const { return m_error; }
  // {title, content, html, image, date (empty without "created_at"), expanded} per notice.
  QVariantList notices() const;

  // The start, the refresh button and Retry; refused with noRefresh within 2 s of the last.
  Q_INVOKABLE void fetch();
  Q_INVOKABLE void toggle(int index);
  // A tapped link: http and https ask for the host's confirmation, anything else is logged.
  Q_INVOKABLE void openLink(const QString& url);
  Q_INVOKABLE void openConfirmed(const QString& url);

Q_SIGNALS:
  void changed();
  void notice(const QString& text);
  void linkConfirmRequested(const QString& url, const QString& host);
  void openUrlRequested(const QString& url);

private:
  struct Entry {
    QString title, content, image;
    std::optional<std::int64_t> createdAt;
  };
  account::ApiService& m_api;
  ActionGuard m_guard;
  bool m_loading = true;
  bool m_refreshing = false;
  QString m_error;
  std::vector<Entry> m_notices;
  std::map<int, bool> m_expanded;
  QString m_confirming;  // the address the confirmation shows
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::support

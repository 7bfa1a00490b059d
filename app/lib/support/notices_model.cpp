/*
 * Reads the service's notices, keeps the ones marked shown and hands them to the page as rows,
 * each with its own expanded state. A fetch passes the guard, sets the busy flags and fills
 * m_notices when the answer comes; notices() rebuilds the rows from that list and m_expanded,
 * which share their index. A link takes two steps: openLink() stores the checked address in
 * m_confirming and asks, and openConfirmed() lets that same address through.
 */
#include "support/notices_model.h"

#include <QDateTime>
#include <QRegularExpression>

#include "account/api_service.h"
#include "home/service_link.h"
#include "l10n/catalogue_hooks.h"
#include "views/checkout_model.h"

namespace lunvo::app::support {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QString t(std::string_view key) { return q(l10n::catalogueText(key)); }

// A missing member and one of another type both give the fallback; an empty string is kept as it
// is.
QString textOr(const Json& obj, const char* key, const QString& fallback) {
  const Json* v = json::member(obj, key);
  return v && v->is_string() ? q(v->get<std::string>()) : fallback;
}

}  // namespace

NoticeFormat noticeFormat(const QString& content) {
  // [\s\S] also takes line breaks, which a plain dot would not, so a tag split over two lines
  // still counts as HTML.
  static const QRegularExpression markup(QStringLiteral("<[a-z][\\s\\S]*>"),
                                         QRegularExpression::CaseInsensitiveOption);
  return markup.match(content).hasMatch() ? NoticeFormat::html : NoticeFormat::markdown;
}

bool noticeShown(const Json& notice) {
  const Json* show = json::member(notice, "show");
  if (!show) return false;
  if (show->is_boolean()) return show->get<bool>();
  return show->is_number_integer() && show->get<std::int64_t>() == 1;
}

QString noticeDateText(std::int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

NoticesModel::NoticesModel(account::ApiService& api, Timers& timers, QObject* parent)
    : QObject(parent), m_api(api), m_guard(timers) {
  fetch();
}

// The callback holds its own copy of this shared flag, so an answer that arrives later sees false
// and leaves the dead object alone.
NoticesModel::~NoticesModel() { *m_alive = false; }

QVariantList NoticesModel::notices() const {
  QVariantList out;
  int i = 0;
  for (const Entry& e : m_notices) {
    auto it = m_expanded.find(i++);
    out.append(QVariantMap{{"title", e.title},
                           {"content", e.content},
                           {"html", noticeFormat(e.content) == NoticeFormat::html},
                           {"image", e.image},
                           {"date", e.createdAt ? noticeDateText(*e.createdAt) : QString()},
                           {"expanded", it != m_expanded.end() && it->second}});
  }
  return out;
}

void NoticesModel::fetch() {
  if (!m_guard.accept()) {
    Q_EMIT notice(t("noRefresh"));
    return;
  }
  m_loading = true;
  m_refreshing = true;
  m_error.clear();
  Q_EMIT changed();
  m_api.fetchNotices([this, alive = m_alive](Result<Json> r) {
    if (!*alive) return;
    m_loading = false;
    m_refreshing = false;
    // A failure leaves the earlier rows and their expanded state in place.
    if (!r) {
      m_error = q(views::shownError(r.error()));
      Q_EMIT changed();
      return;
    }
    m_notices.clear();
    for (const Json& n : *r) {
      if (!noticeShown(n)) continue;
      Entry e{textOr(n, "title", QStringLiteral("公告")), textOr(n, "content", {}), textOr(n, "img_url", {}), {}};
      if (const Json* c = json::member(n, "created_at"); c && c->is_number_integer()) {
        e.createdAt = c->get<std::int64_t>();
      }
      m_notices.push_back(std::move(e));
    }
    // The old indexes may now belong to other notices, so each card starts collapsed.
    m_expanded.clear();
    for (int i = 0; i < static_cast<int>(m_notices.size()); ++i) m_expanded[i] = false;
    Q_EMIT changed();
  });
}

void NoticesModel::toggle(int index) {
  // operator[] below would add an entry for an index outside the list.
  if (index < 0 || index >= static_cast<int>(m_notices.size())) return;
  m_expanded[index] = !m_expanded[index];
  Q_EMIT changed();
}

void NoticesModel::openLink(const QString& url) {
  if (url.isEmpty()) return;
  auto link = home::serviceLink(url, "notice");
  if (!link) return;
  // The parsed link's own text is kept and shown, so openConfirmed() must get that string back and
  // not the tapped one.
  m_confirming = link->url.toString();
  Q_EMIT linkConfirmRequested(m_confirming, link->host);
}

void NoticesModel::openConfirmed(const QString& url) {
  // Only the address the user was just shown; a confirmation opens it once.
  if (url.isEmpty() || url != m_confirming) return;
  m_confirming.clear();
  Q_EMIT openUrlRequested(url);
}

}  // namespace lunvo::app::support

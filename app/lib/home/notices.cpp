#include "home/notices.h"

#include <cmath>

#include <QRegularExpression>

namespace lunvo::app::home {

Result<std::optional<NoticePopup>> pickNoticePopup(const Json& notices) {
  if (!notices.is_array()) { return std::unexpected(std::string("notices are not a list")); }
  for (const Json& n : notices) {
    if (!n.is_object()) { return std::unexpected(std::string("a notice is not an object")); }
    bool show = false;
    if (n.contains("show")) {
      const Json& s = n["show"];
      if (s.is_boolean()) {
        show = s.get<bool>();
      } else if (s.is_number_integer()) {
        show = s.get<std::int64_t>() == 1;
      } else {
        return std::unexpected("show is " + std::string(s.type_name()) + ", not a boolean or an integer");
      }
    }
    if (!show) { continue; }
    bool isNew = false;
    if (n.contains("tags") && n["tags"].is_array()) {
      for (const Json& t : n["tags"]) { isNew = isNew || (t.is_string() && t.get<std::string>() == "NEW"); }
    }
    if (!isNew) { continue; }
    NoticePopup p;
    if (n.contains("title") && n["title"].is_string()) {
      p.title = n["title"].get<std::string>();
    } else {
      p.untitled = true;
    }
    if (n.contains("content") && n["content"].is_string()) { p.content = n["content"].get<std::string>(); }
    return std::optional<NoticePopup>(std::move(p));
  }
  return std::optional<NoticePopup>();
}

bool isHtmlContent(const std::string& content) {
  static const QRegularExpression re(QStringLiteral("<[a-z][\\s\\S]*>"), QRegularExpression::CaseInsensitiveOption);
  return re.match(QString::fromStdString(content)).hasMatch();
}

void NoticeCheck::run(std::function<void(NoticePopup)> popup) {
  // A check already under way decides for this one too.
  if (m_shown || m_running) { return; }
  m_running = true;
  std::weak_ptr<bool> alive = m_alive;
  auto fail = [this, alive](const std::string& why) {
    if (alive.expired()) { return; }
    m_running = false;
    if (m_log) { m_log("检查公告时出错: " + why); }
  };
  m_config([this, alive, popup, fail](Result<account::RemoteConfig> config) {
    if (alive.expired()) { return; }
    if (!config) { return fail(config.error()); }
    if (config->notice != 1) {
      m_running = false;
      return;
    }
    m_notices([this, alive, popup, fail](Result<Json> list) {
      if (alive.expired()) { return; }
      if (!list) { return fail(list.error()); }
      Result<std::optional<NoticePopup>> picked = pickNoticePopup(*list);
      if (!picked) { return fail(picked.error()); }
      m_running = false;
      if (!*picked) { return; }
      m_shown = true;
      popup(std::move(**picked));
    });
  });
}

std::vector<account::Carousel> validBanners(const std::vector<account::Carousel>& list) {
  std::vector<account::Carousel> out;
  for (const auto& c : list) {
    if (!c.carouselImages.empty() && !c.carouselAddress.empty()) { out.push_back(c); }
  }
  return out;
}

BannerFit bannerFit(double imageWidth, double imageHeight, double boxWidth, double boxHeight) {
  if (!(imageWidth > 0) || !(imageHeight > 0) || !(boxWidth > 0) || !(boxHeight > 0)) { return BannerFit::cover; }
  const double r = imageWidth / imageHeight;
  const double b = boxWidth / boxHeight;
  if (std::abs(r - b) < 0.2) { return BannerFit::cover; }
  if (r > 1.5 * b) { return BannerFit::fitWidth; }
  if (1.5 * r >= b) { return BannerFit::contain; }
  return BannerFit::fitHeight;
}

bool TapGate::accept(std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  if (m_last && now - *m_last < microseconds(2000000)) { return false; }
  m_last = now;
  return true;
}

}  // namespace lunvo::app::home

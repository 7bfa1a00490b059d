#pragma once
// What the dashboard shows of the service's own content: the notice that pops up once per
// home page, how a notice's content is rendered, and the banner strip's rules (which banners
// count, how an image is fitted, how often a tap may open a link).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/config_service.h"
#include "common/json.h"

namespace lunvo::app::home {

struct NoticePopup {
  std::string title;  // empty: the caller shows the catalogue's `noticeCenter`
  bool untitled = false;
  std::string content;
};

// The first notice whose "show" is true (boolean) or 1 (integer) and whose "tags" list holds
// "NEW"; none when no notice qualifies. Fails (with the reason) for a "show" that is neither
// a boolean nor an integer, or a reply that is not a list of objects.
Result<std::optional<NoticePopup>> pickNoticePopup(const Json& notices);

// HTML when the content holds "<" directly followed by a letter and later a ">" (any case);
// Markdown otherwise.
bool isHtmlContent(const std::string& content);

// The notice check of one home page: at most one pop-up is scheduled per check object; a
// failed check leaves it ready to run again.
class NoticeCheck {
public:
  using FetchConfig = std::function<void(std::function<void(Result<account::RemoteConfig>)>)>;
  using FetchNotices = std::function<void(std::function<void(Result<Json>)>)>;
  using Log = std::function<void(const std::string&)>;
  NoticeCheck(FetchConfig config, FetchNotices notices, Log log)
      : m_config(std::move(config)), m_notices(std::move(notices)), m_log(std::move(log)) {}

  bool shown() const { return m_shown; }
  // popup runs (once) with the notice to show; the caller delays it and checks it is still
  // on screen. The shown flag is set when the pop-up is handed over, not when it closes.
  void run(std::function<void(NoticePopup)> popup);

private:
  FetchConfig m_config;
  FetchNotices m_notices;
  Log m_log;
  bool m_shown = false;
  bool m_running = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

public:
  ~NoticeCheck() { *m_alive = false; }
};

// The banners that are shown: both the image and the link non-empty, in list order.
std::vector<account::Carousel> validBanners(const std::vector<account::Carousel>& list);

enum class BannerFit { cover, fitWidth, contain, fitHeight };
// How an image of the given size fills the strip: by comparing its aspect ratio r with the
// box's b: |r - b| < 0.2 covers; r > 1.5 b fits the width; 1.5 r >= b contains; else fits
// the height. An image without a size covers.
BannerFit bannerFit(double imageWidth, double imageHeight, double boxWidth, double boxHeight);

// A banner tap opens its link only when no tap was accepted in the 2 seconds before.
class TapGate {
public:
  bool accept(std::chrono::steady_clock::time_point now);

private:
  std::optional<std::chrono::steady_clock::time_point> m_last;
};

}  // namespace lunvo::app::home

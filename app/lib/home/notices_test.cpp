#include "home/notices.h"

#include <gtest/gtest.h>

namespace lunvo::app::home {
namespace {

using namespace std::chrono_literals;

Json notices(const char* text) { return *json::parse(text); }

TEST(PickNoticePopup, ShowAndNewTagDecide) {
  struct Case {
    const char* name;
    const char* list;
    std::optional<std::string> title;  // none: nothing pops up
    bool untitled = false;
    std::string content = "";
  } cases[] = {
      {"empty", "[]", std::nullopt},
      {"show 1 without NEW", R"([{"title":"a","show":1,"tags":["HOT"]}])", std::nullopt},
      {"show true, NEW among tags", R"([{"title":"a","content":"c","show":true,"tags":["HOT","NEW"]}])", "a", false,
       "c"},
      {"show 0", R"([{"title":"a","show":0,"tags":["NEW"]}])", std::nullopt},
      {"show 2 is not 1", R"([{"title":"a","show":2,"tags":["NEW"]}])", std::nullopt},
      {"show false", R"([{"title":"a","show":false,"tags":["NEW"]}])", std::nullopt},
      {"no show key", R"([{"title":"a","tags":["NEW"]}])", std::nullopt},
      {"tags not a list", R"([{"title":"a","show":1,"tags":"NEW"}])", std::nullopt},
      {"first of two", R"([{"title":"one","show":1,"tags":["NEW"]},{"title":"two","show":1,"tags":["NEW"]}])", "one"},
      {"skips to the qualifying one",
       R"([{"title":"old","show":1,"tags":[]},{"title":"two","show":1,"tags":["NEW"]}])", "two"},
      {"untitled", R"([{"content":"x","show":1,"tags":["NEW"]}])", "", true, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pickNoticePopup(notices(c.list));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->has_value(), c.title.has_value());
    if (!c.title) { continue; }
    EXPECT_EQ((*r)->title, *c.title);
    EXPECT_EQ((*r)->untitled, c.untitled);
    EXPECT_EQ((*r)->content, c.content);
  }
}

TEST(PickNoticePopup, ShowOfAnotherTypeFails) {
  for (const char* list : {R"([{"title":"a","show":"1","tags":["NEW"]}])", R"([{"show":1.5,"tags":["NEW"]}])",
                           R"({"title":"a"})", R"([3])"}) {
    EXPECT_FALSE(pickNoticePopup(notices(list))) << list;
  }
}

TEST(IsHtmlContent, ElementStartMakesHtml) {
  struct Case {
    const char* content;
    bool html;
  } cases[] = {
      {"<p>Hello</p>", true},          {"<P>Hello</P>", true},        {"a < b and b > c", false},
      {"# Title\n\n**bold**", false},  {"x <br/>", true},             {"<1>", false},
      {"line one\n<div\nclass=x>", true}, {"only <open", false},
  };
  for (const auto& c : cases) { EXPECT_EQ(isHtmlContent(c.content), c.html) << c.content; }
}

// The service, as the notice check sees it: replies held until the test gives them.
struct Service {
  std::vector<std::function<void(Result<account::RemoteConfig>)>> configAsks;
  std::vector<std::function<void(Result<Json>)>> noticeAsks;
  std::vector<std::string> logs;
  NoticeCheck check{[this](auto done) { configAsks.push_back(std::move(done)); },
                    [this](auto done) { noticeAsks.push_back(std::move(done)); },
                    [this](const std::string& l) { logs.push_back(l); }};
  static account::RemoteConfig config(std::int64_t notice) {
    account::RemoteConfig c;
    c.notice = notice;
    return c;
  }
};

const char* kNew = R"([{"title":"Maintenance","content":"<p>Tonight</p>","show":1,"tags":["NEW"]}])";

TEST(NoticeCheck, ShownOncePerHomePage) {
  Service s;
  std::vector<NoticePopup> shown;
  auto popup = [&](NoticePopup p) { shown.push_back(std::move(p)); };
  s.check.run(popup);
  ASSERT_EQ(s.configAsks.size(), 1u);
  s.check.run(popup);  // shown again while the first check runs
  EXPECT_EQ(s.configAsks.size(), 1u) << "one check at a time";
  s.configAsks[0](Service::config(1));
  ASSERT_EQ(s.noticeAsks.size(), 1u);
  s.noticeAsks[0](notices(kNew));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Maintenance");
  EXPECT_TRUE(s.check.shown());
  // Back to the dashboard: no request, no second pop-up.
  s.check.run(popup);
  EXPECT_EQ(s.configAsks.size(), 1u);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(s.logs.empty());
}

TEST(NoticeCheck, SwitchedOffSendsNoNoticeRequest) {
  Service s;
  bool popped = false;
  s.check.run([&](NoticePopup) { popped = true; });
  s.configAsks[0](Service::config(0));
  EXPECT_TRUE(s.noticeAsks.empty());
  EXPECT_FALSE(popped);
  EXPECT_FALSE(s.check.shown());
  s.check.run([&](NoticePopup) { popped = true; });
  EXPECT_EQ(s.configAsks.size(), 2u) << "checked again the next time";
}

TEST(NoticeCheck, NothingQualifyingLeavesTheCheckForNextTime) {
  Service s;
  s.check.run([](NoticePopup) {});
  s.configAsks[0](Service::config(1));
  s.noticeAsks[0](notices(R"([{"title":"a","show":1,"tags":[]}])"));
  EXPECT_FALSE(s.check.shown());
  s.check.run([](NoticePopup) {});
  EXPECT_EQ(s.configAsks.size(), 2u);
}

TEST(NoticeCheck, FailuresAreLoggedAndTheCheckRunsAgain) {
  struct Case {
    const char* name;
    std::function<void(Service&)> fail;
    const char* logged;
  } cases[] = {
      {"configuration", [](Service& s) { s.configAsks.back()(std::unexpected(std::string("no source"))); },
       "检查公告时出错: no source"},
      {"notices request",
       [](Service& s) {
         s.configAsks.back()(Service::config(1));
         s.noticeAsks.back()(std::unexpected(std::string("HTTP 500")));
       },
       "检查公告时出错: HTTP 500"},
      {"show of another type",
       [](Service& s) {
         s.configAsks.back()(Service::config(1));
         s.noticeAsks.back()(notices(R"([{"show":"yes","tags":["NEW"]}])"));
       },
       "检查公告时出错: show is string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.check.run([](NoticePopup) { ADD_FAILURE() << "no pop-up after a failure"; });
    c.fail(s);
    ASSERT_EQ(s.logs.size(), 1u);
    EXPECT_EQ(s.logs[0].rfind(c.logged, 0), 0u) << s.logs[0];
    EXPECT_FALSE(s.check.shown());
    std::size_t asked = s.configAsks.size();
    s.check.run([](NoticePopup) {});
    EXPECT_EQ(s.configAsks.size(), asked + 1);
  }
}

TEST(ValidBanners, BothImageAndLinkNeeded) {
  std::vector<account::Carousel> list = {{"a.png", "https://a"}, {"", "https://b"}, {"c.png", ""}, {"d.png", "https://d"}};
  auto v = validBanners(list);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].carouselImages, "a.png");
  EXPECT_EQ(v[1].carouselImages, "d.png");
}

TEST(BannerFit, ByAspectRatio) {
  // The box: 400 x 184 (b = 2.17).
  struct Case {
    double w, h;
    BannerFit fit;
  } cases[] = {
      {400, 184, BannerFit::cover},    {435, 184, BannerFit::cover},   {368, 184, BannerFit::cover},
      {1000, 184, BannerFit::fitWidth}, {300, 184, BannerFit::contain}, {100, 184, BannerFit::fitHeight},
      {0, 0, BannerFit::cover},
  };
  for (const auto& c : cases) { EXPECT_EQ(bannerFit(c.w, c.h, 400, 184), c.fit) << c.w << "x" << c.h; }
}

TEST(TapGate, OneOpeningPerTwoSeconds) {
  TapGate gate;
  auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  EXPECT_TRUE(gate.accept(t0));
  EXPECT_FALSE(gate.accept(t0 + 1999999us));
  EXPECT_TRUE(gate.accept(t0 + 2s));
  EXPECT_FALSE(gate.accept(t0 + 3s)) << "measured from the last accepted tap";
  EXPECT_TRUE(gate.accept(t0 + 4s));
}

}  // namespace
}  // namespace lunvo::app::home

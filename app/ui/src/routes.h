#pragma once
// The routes of the application frame and the page each opens. Pages that are not built yet
// open a placeholder titled from the catalogue, so every route can be navigated to.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunvo::app::ui {

struct Route {
  std::string path;
  std::string page;      // the page's own name
  std::string titleKey;  // catalogue key of its title; empty when the title is fixed
  std::string title;     // the fixed title (used when titleKey is empty)
  bool needsId = false;  // the route's argument is an integer id the page cannot do without
};

const std::vector<Route>& routes();
const Route* findRoute(std::string_view path);
inline constexpr const char* kInitialRoute = "/";

}  // namespace lunvo::app::ui

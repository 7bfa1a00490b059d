#pragma once
// The routes of the application frame and the view each opens: the one table every page
// switch of the frame goes through. A route whose screen is not built yet opens the
// placeholder titled from the catalogue, so every route can be navigated to; giving it its
// screen is a change of its `view` here.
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
  std::string view;      // the QML file that shows it, under the views' folder, without ".qml"
};

inline constexpr const char* kPlaceholderView = "pages/PlaceholderPage";

const std::vector<Route>& routes();
const Route* findRoute(std::string_view path);
inline constexpr const char* kInitialRoute = "/";

}  // namespace lunvo::app::ui

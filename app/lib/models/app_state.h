#pragma once
// The run-time state record and the small records of the user interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/collections.h"
#include "common/enums.h"
#include "models/common.h"
#include "models/protocol.h"

namespace lunvo::app {

// A proxy-name to delay map per test URL. A delay of none marks "not tested".
using DelayInner = std::map<std::string, std::optional<std::int64_t>>;
using DelayMap = std::map<std::string, std::shared_ptr<DelayInner>>;
bool delayMapsEqual(const DelayMap& a, const DelayMap& b);

struct Field {
  std::string label;
  std::string value;
  std::function<std::optional<std::string>(const std::string&)> validator;
  friend bool operator==(const Field& a, const Field& b) { return a.label == b.label && a.value == b.value; }
};

// Colour schemes from the system accent colour; absent until the platform reports them.
struct ColorSchemes {
  std::optional<std::int64_t> lightColorScheme;
  std::optional<std::int64_t> darkColorScheme;
  friend bool operator==(const ColorSchemes&, const ColorSchemes&) = default;
};

struct NavigationItem {
  std::string icon;
  PageLabel label = PageLabel::dashboard;
  std::optional<std::string> description;
  std::shared_ptr<const void> fragment;  // the page's view, compared as the same object
  bool keep = true;
  std::optional<std::string> path;  // not part of equality
  std::vector<NavigationItemMode> modes;
  friend bool operator==(const NavigationItem& a, const NavigationItem& b) {
    return a.icon == b.icon && a.label == b.label && a.description == b.description &&
           a.fragment == b.fragment && a.keep == b.keep && a.modes == b.modes;
  }
};

struct CommonMessage {
  std::string id;
  std::string text;
  std::chrono::milliseconds duration{3000};
  static CommonMessage make(std::string text);
  friend bool operator==(const CommonMessage& a, const CommonMessage& b) {
    return a.id == b.id && a.text == b.text;
  }
};

struct AppState {
  bool isInit = false;
  PageLabel pageLabel = PageLabel::dashboard;
  std::vector<std::string> packages;
  ColorSchemes colorSchemes;
  std::int64_t sortNum = 0;
  double viewWidth = 0;
  DelayMap delayMap;
  std::vector<Group> groups;
  std::int64_t checkIpNum = 0;
  std::optional<Brightness> brightness;
  std::optional<std::int64_t> runTime;
  std::vector<ExternalProvider> providers;
  std::optional<std::string> localIp;
  FixedList<Connection> requests{1000};
  std::int64_t version = 0;
  FixedList<Log> logs{1000};
  FixedList<Traffic> traffics{30};
  Traffic totalTraffic;

  static AppState initial(double viewWidth, std::int64_t version);
};

ViewMode viewModeFor(double width);

}  // namespace lunvo::app

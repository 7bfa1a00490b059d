#pragma once
// The size of the first display without a GUI module. The kernel's DRM connectors tell which
// outputs are connected and their preferred mode (physical pixels); the device pixel ratio is
// the one Qt applies from its scale-factor environment variables. The start-up takes the width
// as the initial view width before any window exists.
#include <optional>
#include <string>

#include <QString>

namespace lunvo::app {

struct ScreenSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

struct ScreenSource {
  QString drmDir = QStringLiteral("/sys/class/drm");
  std::optional<std::string> scaleFactor;         // QT_SCALE_FACTOR
  std::optional<std::string> screenScaleFactors;  // QT_SCREEN_SCALE_FACTORS
  // The running system's connectors and environment.
  static ScreenSource system();
};

// The first connected connector (by card number, then connector name) with a mode: its
// preferred mode divided by the device pixel ratio. None when no display is connected
// (a headless machine), so the caller keeps its own default.
std::optional<ScreenSize> readScreenSize(const ScreenSource& source);

// Device pixel ratio of a connector ("HDMI-A-1"): QT_SCALE_FACTOR times the entry of
// QT_SCREEN_SCALE_FACTORS for the first screen (a plain factor first in the list, or a
// "name=factor" entry with the connector's name). Unreadable or non-positive factors count as 1.
double devicePixelRatio(const ScreenSource& source, const QString& connector);

}  // namespace lunvo::app

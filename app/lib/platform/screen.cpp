/*
 * Works out the logical size of the first usable display from the kernel's connector folders and
 * Qt's scale factors. getScreenSize captures the environment in a ScreenSource, and readScreenSize
 * works from that value alone, so a test can supply its own folder and factors. Connectors are
 * gathered, sorted, then tried in turn until one gives a size; devicePixelRatio is asked only for
 * that one.
 */
#include "platform/screen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "common/other.h"

namespace lunvo::app {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) { return std::nullopt; }
  return std::string(v);
}

// A positive finite factor, or none.
std::optional<double> factor(const QString& text) {
  bool ok = false;
  double f = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(f) || f <= 0) { return std::nullopt; }
  return f;
}

QString readSmallFile(const QString& path) {
  QFile f(path);
  // An unreadable file gives an empty text, which is neither "connected" nor a mode, so
  // readScreenSize skips that connector.
  if (!f.open(QIODevice::ReadOnly)) { return {}; }
  return QString::fromUtf8(f.read(4096));
}

struct Connector {
  int card = 0;
  QString name;  // "HDMI-A-1"
  QString path;
};

}  // namespace

ScreenSource ScreenSource::system() {
  ScreenSource s;
  s.scaleFactor = env("QT_SCALE_FACTOR");
  s.screenScaleFactors = env("QT_SCREEN_SCALE_FACTORS");
  return s;
}

double devicePixelRatio(const ScreenSource& source, const QString& connector) {
  double ratio = 1;
  if (source.scaleFactor) { ratio *= factor(QString::fromStdString(*source.scaleFactor)).value_or(1); }
  if (source.screenScaleFactors) {
    const QStringList entries = QString::fromStdString(*source.screenScaleFactors).split(';', Qt::SkipEmptyParts);
    std::optional<double> screen;
    // Stops at the first usable factor. For HDMI-A-1, "DP-1=3;HDMI-A-1=2" passes over the first
    // entry and gives 2.
    for (qsizetype i = 0; i < entries.size() && !screen; ++i) {
      const QString& e = entries[i];
      qsizetype eq = e.indexOf('=');
      if (eq < 0) {
        // A factor without a name counts only at the head of the list: "1.25;2" gives 1.25
        // whichever connector is asked about.
        if (i == 0) { screen = factor(e); }
      } else if (e.left(eq).trimmed() == connector) {
        screen = factor(e.mid(eq + 1));
      }
    }
    ratio *= screen.value_or(1);
  }
  return ratio;
}

std::optional<ScreenSize> readScreenSize(const ScreenSource& source) {
  static const QRegularExpression connectorName(QStringLiteral("^card(\\d+)-(.+)$"));
  static const QRegularExpression modeLine(QStringLiteral("^(\\d+)x(\\d+)"));
  std::vector<Connector> connectors;
  const QStringList entries = QDir(source.drmDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
  for (const QString& entry : entries) {
    auto m = connectorName.match(entry);
    if (!m.hasMatch()) { continue; }
    connectors.push_back({m.captured(1).toInt(), m.captured(2), source.drmDir + '/' + entry});
  }
  std::sort(connectors.begin(), connectors.end(), [](const Connector& a, const Connector& b) {
    // Card numbers compare as integers, so card2 comes before card10; as text they would swap.
    return a.card != b.card ? a.card < b.card : a.name < b.name;
  });
  for (const Connector& c : connectors) {
    if (readSmallFile(c.path + "/status").trimmed() != QLatin1String("connected")) { continue; }
    // The kernel lists the preferred mode first.
    const QString modes = readSmallFile(c.path + "/modes");
    // The pattern has no end anchor, so "1920x1080i" still gives 1920 and 1080. An empty list does
    // not match.
    auto m = modeLine.match(modes.section('\n', 0, 0).trimmed());
    if (!m.hasMatch()) { continue; }
    double w = m.captured(1).toDouble(), h = m.captured(2).toDouble();
    if (w <= 0 || h <= 0) { continue; }
    double ratio = devicePixelRatio(source, c.name);
    // 2560x1440 at a ratio of 1.25 becomes 2048x1152.
    return ScreenSize{w / ratio, h / ratio};
  }
  return std::nullopt;
}

namespace other {
std::optional<ScreenSize> getScreenSize() { return readScreenSize(ScreenSource::system()); }
}  // namespace other

}  // namespace lunvo::app

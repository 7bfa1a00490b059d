/*
 * Checks readScreenSize against connector folders built in a temporary directory, so the result
 * does not depend on the machine's displays or environment. Each ScreenCase lists the connectors,
 * the two scale settings and the expected size; makeDrm writes the folders and the parameterised
 * test compares the result. A separate test covers a missing folder.
 */
#include "platform/screen.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "common/other.h"

namespace lunvo::app {
namespace {

struct FakeConnector {
  std::string entry;  // "card0-HDMI-A-1"
  std::string status;
  std::string modes;
};

// An empty size means that no display should be found.
struct ScreenCase {
  std::string_view name;
  std::vector<FakeConnector> connectors;
  std::optional<std::string> scaleFactor;
  std::optional<std::string> screenScaleFactors;
  std::optional<ScreenSize> size;
};

class ReadScreenSizeTest : public testing::TestWithParam<ScreenCase> {
protected:
  // A copy of the kernel's layout: the card itself, then one folder per connector.
  QString makeDrm(const std::vector<FakeConnector>& connectors) {
    QString root = m_dir.path() + "/drm";
    // The bare "card0" folder has no "-name" part, so the reader has to pass over it.
    QDir().mkpath(root + "/card0");
    for (const auto& c : connectors) {
      QString dir = root + '/' + QString::fromStdString(c.entry);
      QDir().mkpath(dir);
      // The status gets a line end that the reader must trim, while modes are written as given, so
      // a case can leave the file empty.
      write(dir + "/status", c.status + "\n");
      write(dir + "/modes", c.modes);
    }
    return root;
  }

private:
  // ASSERT_TRUE returns from the function it stands in and so needs one returning void; a failure
  // here is recorded but does not stop makeDrm.
  static void write(const QString& path, const std::string& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.data(), static_cast<qint64>(text.size()));
  }
  // Deletes the whole tree when the test object is destroyed, after the size has been read.
  QTemporaryDir m_dir;
};

TEST_P(ReadScreenSizeTest, FirstConnectedDisplay) {
  const ScreenCase& c = GetParam();
  // Filled by position: the order must stay that of the fields in ScreenSource.
  ScreenSource source{makeDrm(c.connectors), c.scaleFactor, c.screenScaleFactors};
  // Doubles are compared exactly; this works because the factors used, such as 1.25 and 2, divide
  // the sizes without rounding.
  EXPECT_EQ(readScreenSize(source), c.size);
}

// Several modes, so that a case fails if any line but the first is used.
const FakeConnector kHdmi{"card0-HDMI-A-1", "connected", "2560x1440\n1920x1080\n1280x720\n"};
const FakeConnector kDpOff{"card0-DP-1", "disconnected", ""};

// The scale cases all start from 2560x1440. With "2" in both settings the ratio is 4, giving
// 640x360; "abc", "-1" and "0" each count as 1 and leave the size alone. The name of a case
// becomes part of the test name, where GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Screen, ReadScreenSizeTest,
    testing::Values(
        ScreenCase{"no_connectors", {}, std::nullopt, std::nullopt, std::nullopt},
        ScreenCase{"only_disconnected", {kDpOff}, std::nullopt, std::nullopt, std::nullopt},
        ScreenCase{"preferred_mode_of_the_connected_one", {kDpOff, kHdmi}, std::nullopt, std::nullopt,
                   ScreenSize{2560, 1440}},
        ScreenCase{"connected_without_modes_skipped",
                   {{"card0-DP-2", "connected", ""}, kHdmi}, std::nullopt, std::nullopt, ScreenSize{2560, 1440}},
        ScreenCase{"interlaced_mode", {{"card0-VGA-1", "connected", "1920x1080i\n"}}, std::nullopt, std::nullopt,
                   ScreenSize{1920, 1080}},
        ScreenCase{"card_number_before_name",
                   {{"card10-DP-1", "connected", "800x600\n"}, {"card2-eDP-1", "connected", "1366x768\n"}},
                   std::nullopt, std::nullopt, ScreenSize{1366, 768}},
        ScreenCase{"name_order_within_a_card",
                   {{"card0-eDP-1", "connected", "1366x768\n"}, {"card0-DP-3", "connected", "3840x2160\n"}},
                   std::nullopt, std::nullopt, ScreenSize{3840, 2160}},
        ScreenCase{"global_scale", {kHdmi}, "2", std::nullopt, ScreenSize{1280, 720}},
        ScreenCase{"first_screen_factor", {kHdmi}, std::nullopt, "1.25;2", ScreenSize{2048, 1152}},
        ScreenCase{"named_screen_factor", {kHdmi}, std::nullopt, "DP-1=3;HDMI-A-1=2", ScreenSize{1280, 720}},
        ScreenCase{"named_for_another_screen", {kHdmi}, std::nullopt, "DP-1=2", ScreenSize{2560, 1440}},
        ScreenCase{"factors_multiply", {kHdmi}, "2", "2", ScreenSize{640, 360}},
        ScreenCase{"unreadable_factors_ignored", {kHdmi}, "abc", "-1;0", ScreenSize{2560, 1440}},
        ScreenCase{"zero_factor_ignored", {kHdmi}, "0", std::nullopt, ScreenSize{2560, 1440}}),
    [](const auto& info) { return std::string(info.param.name); });

// Listing an absent folder yields no entries, so the answer is the same as for a machine without
// displays.
TEST(Screen, MissingDrmFolderGivesNone) {
  QTemporaryDir dir;
  ScreenSource source;
  source.drmDir = dir.path() + "/absent";
  EXPECT_EQ(readScreenSize(source), std::nullopt);
}

}  // namespace
}  // namespace lunvo::app

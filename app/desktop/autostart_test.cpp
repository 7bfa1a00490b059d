/*
 * Checks start at login against real files in a temporary directory, along with the Exec quoting
 * it relies on. The tests write an entry with enable or by hand, then ask isEnable, so writer and
 * reader are checked against each other. The parameterised suite feeds isEnable hand-written
 * entries; the last test pins the exact text of quoteExecArgument and the result of parseExec.
 */
#include "desktop/autostart.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "desktop/desktop_entry.h"

namespace lunvo::app::desktop {
namespace {

QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// ASSERT_TRUE leaves only this helper: after a failed open the test is marked as failed, but its
// body runs on.
void writeAll(const QString& path, const QString& text) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.toUtf8());
}

TEST(AutoLaunch, EnableWritesAnEntryThatReadsBackAndDisableRemovesIt) {
  QTemporaryDir home;
  AutoLaunch a("Lunvo加速", "/opt/lunvo/Lunvo", "Lunvo", home.path());
  EXPECT_EQ(a.entryPath(), home.path() + "/autostart/Lunvo.desktop");
  EXPECT_FALSE(a.isEnable());
  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(a.isEnable());
  QString text = readAll(a.entryPath());
  EXPECT_EQ(desktopEntryValue(text, "Exec"), QString("/opt/lunvo/Lunvo"));
  EXPECT_EQ(desktopEntryValue(text, "Name"), QString("Lunvo加速"));
  EXPECT_EQ(desktopEntryValue(text, "Type"), QString("Application"));
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(QFile::exists(a.entryPath()));
  EXPECT_FALSE(a.isEnable());
  EXPECT_TRUE(a.disable());  // nothing left to remove is still success
}

TEST(AutoLaunch, HonoursXdgConfigHome) {
  QTemporaryDir home;
  // The variable belongs to the whole process, so it is unset again at the end. The object reads
  // it on each entryPath call, not when it is constructed.
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  AutoLaunch a("Lunvo加速", "/usr/bin/lunvo");
  EXPECT_EQ(a.entryPath(), home.path() + "/autostart/Lunvo.desktop");
  qputenv("XDG_CONFIG_HOME", "relative/dir");  // ignored, as the base-directory rules say
  // No file name is passed here, so the default "Lunvo" supplies the last part of the path.
  EXPECT_TRUE(AutoLaunch("x", "/y").entryPath().endsWith("/.config/autostart/Lunvo.desktop"));
  qunsetenv("XDG_CONFIG_HOME");
}

// One entry text and the state it must read as. name becomes part of the test's name, so it must
// be unique and hold only letters, digits and underscores.
struct EntryCase {
  const char* name;
  const char* text;
  bool enabled;
};

class AutoLaunchEntryTest : public testing::TestWithParam<EntryCase> {};

TEST_P(AutoLaunchEntryTest, ReadsTheStateOfAnEntryOnDisk) {
  QTemporaryDir home;
  AutoLaunch a("Lunvo加速", "/opt/lunvo/Lunvo", "Lunvo", home.path());
  // enable runs first because it creates the autostart directory, which writeAll does not; its
  // entry is then overwritten.
  ASSERT_TRUE(a.enable());
  writeAll(a.entryPath(), GetParam().text);
  EXPECT_EQ(a.isEnable(), GetParam().enabled);
}

// The false cases leave isEnable at different points: "hidden" at the Hidden check,
// "exec_in_other_group" and "no_exec" because no Exec is found in the right group, "broken_quote"
// because parseExec gives none, and the two with other paths at the final comparison.
INSTANTIATE_TEST_SUITE_P(
    Entries, AutoLaunchEntryTest,
    testing::Values(EntryCase{"ours", "[Desktop Entry]\nType=Application\nExec=/opt/lunvo/Lunvo\n", true},
                    EntryCase{"quoted", "[Desktop Entry]\nExec=\"/opt/lunvo/Lunvo\"\n", true},
                    EntryCase{"foreign_exec", "[Desktop Entry]\nExec=/usr/bin/other\n", false},
                    EntryCase{"our_path_as_prefix", "[Desktop Entry]\nExec=/opt/lunvo/Lunvo2\n", false},
                    EntryCase{"hidden", "[Desktop Entry]\nExec=/opt/lunvo/Lunvo\nHidden=true\n", false},
                    EntryCase{"hidden_false", "[Desktop Entry]\nExec=/opt/lunvo/Lunvo\nHidden=false\n", true},
                    EntryCase{"exec_in_other_group", "[Other]\nExec=/opt/lunvo/Lunvo\n[Desktop Entry]\nType=Application\n",
                              false},
                    EntryCase{"no_exec", "[Desktop Entry]\nType=Application\n", false},
                    EntryCase{"broken_quote", "[Desktop Entry]\nExec=\"/opt/lunvo/Lunvo\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoLaunch, UpdateStatusChangesNothingWhenTheStateIsInPlace) {
  QTemporaryDir home;
  AutoLaunch a("Lunvo加速", "/opt/lunvo/Lunvo", "Lunvo", home.path());
  ASSERT_TRUE(a.enable());
  // A hand-edited but valid entry stays untouched: updateStatus does not rewrite it.
  QString edited = "[Desktop Entry]\nType=Application\nExec=/opt/lunvo/Lunvo\n# mine\n";
  writeAll(a.entryPath(), edited);
  a.updateStatus(true);
  // Had updateStatus called enable, the "# mine" line would be gone.
  EXPECT_EQ(readAll(a.entryPath()), edited);
  a.updateStatus(false);
  EXPECT_FALSE(QFile::exists(a.entryPath()));
  a.updateStatus(true);
  EXPECT_TRUE(a.isEnable());
  // A Hidden=true entry means off: wanting it on writes ours in its place.
  writeAll(a.entryPath(), edited + "Hidden=true\n");
  a.updateStatus(true);
  EXPECT_TRUE(a.isEnable());
}

TEST(AutoLaunch, PathWithSpacesAndReservedCharactersIsQuotedAndReadsBack) {
  QTemporaryDir home;
  // The second path holds a backslash, a dollar sign and double quotes, which are escaped inside
  // quotes, and a percent sign, which is doubled.
  for (QString exe : {QString("/home/a b/Lunvo App/Lunvo"), QString("/opt/x\\y/$HOME/\"q\"/100%/Lunvo")}) {
    AutoLaunch a("Lunvo加速", exe, "Lunvo", home.path());
    ASSERT_TRUE(a.enable());
    EXPECT_TRUE(a.isEnable()) << exe.toStdString();
    auto exec = desktopEntryValue(readAll(a.entryPath()), "Exec");
    ASSERT_TRUE(exec);
    EXPECT_TRUE(exec->startsWith('"')) << exec->toStdString();
  }
  EXPECT_EQ(quoteExecArgument("/home/a b/Lunvo"), QString("\"/home/a b/Lunvo\""));
  // Inside quotes a backslash is escaped, then the string escape doubles it again.
  EXPECT_EQ(quoteExecArgument("/a\\b c"), QString("\"/a\\\\\\\\b c\""));
  // The quote character first becomes \" and the doubling of backslashes then makes it \\" in the
  // file.
  EXPECT_EQ(quoteExecArgument("/a\"b"), QString("\"/a\\\\\"b\""));
  // A percent sign is doubled but does not by itself call for quotes.
  EXPECT_EQ(quoteExecArgument("/opt/100%"), QString("/opt/100%%"));
  // A field code such as "%u" comes back as a plain argument; parseExec does not expand it.
  EXPECT_EQ(parseExec("\"/home/a b/Lunvo\" %u"), (QStringList{"/home/a b/Lunvo", "%u"}));
  // The four backslashes of the value become two when the string escape is undone and one when the
  // quoting is parsed.
  EXPECT_EQ(parseExec("\"/a\\\\\\\\b c\""), (QStringList{"/a\\b c"}));
}

}  // namespace
}  // namespace lunvo::app::desktop

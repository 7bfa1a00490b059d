/*
 * Tests the write alone, then Picker with a chooser that answers at once, then Picker with Qt's
 * real dialog. Only the last needs the event loop, since its answer arrives after saveFileTo has
 * returned.
 */
#include "desktop/picker.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/wait.h"

namespace lunvo::app::desktop {
namespace {
using lunvo::app::testing::waitFor;

// A file that cannot be opened reads as empty, so comparing with non-empty bytes also proves that
// the file exists.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(WriteFile, MakesMissingFoldersAndReplacesWhole) {
  QTemporaryDir dir;
  QString path = dir.path() + "/a/b/c/log.txt";
  ASSERT_TRUE(writeFileCreatingFolders(path, "first, longer content"));
  // The second text is shorter than the first, so any leftover of the old content would show.
  ASSERT_TRUE(writeFileCreatingFolders(path, "second"));
  EXPECT_EQ(readAll(path), QByteArray("second"));
}

TEST(WriteFile, FailureNamesThePath) {
  QTemporaryDir dir;
  QString blocker = dir.path() + "/file";
  ASSERT_TRUE(writeFileCreatingFolders(blocker, "x"));
  // The folder blocker/inside cannot be made, and the error names that folder, which contains the
  // blocker path searched for below.
  auto r = writeFileCreatingFolders(blocker + "/inside/log.txt", "y");  // a file where a folder must be
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(blocker.toStdString()), std::string::npos) << r.error();
}

TEST(Picker, SuggestsTheNameInTheDownloadsFolderAndWritesThePickedPath) {
  QTemporaryDir dir;
  QString suggested;
  std::optional<QString> pick = dir.path() + "/picked/Lunvo.log";
  // The chooser holds pick by reference, so changing pick steers the next save.
  Picker picker(dir.path() + "/Downloads", [&](const QString& s, std::function<void(std::optional<QString>)> chosen) {
    suggested = s;
    chosen(pick);
  });
  // The outer optional tells whether done ran, the Result whether the write failed, and the bool
  // whether a file was written.
  std::optional<Result<bool>> saved;
  picker.saveFile("../../etc/Lunvo加速_1.log", "log lines", [&](Result<bool> r) { saved = r; });
  // The ../../etc/ part is gone and only the last name is left in the downloads folder.
  EXPECT_EQ(suggested, dir.path() + "/Downloads/Lunvo加速_1.log");
  ASSERT_TRUE(saved && *saved);
  EXPECT_TRUE(**saved);
  EXPECT_EQ(readAll(*pick), QByteArray("log lines"));

  pick.reset();
  saved.reset();
  picker.saveFile("x.log", "other", [&](Result<bool> r) { saved = r; });
  ASSERT_TRUE(saved && *saved);
  EXPECT_FALSE(**saved);  // cancelled: nothing written, no error

  pick = dir.path() + "/picked/Lunvo.log/inside";  // under a file: the write fails
  saved.reset();
  picker.saveFile("x.log", "other", [&](Result<bool> r) { saved = r; });
  ASSERT_TRUE(saved);
  // The callback did run, but with an error: Lunvo.log is a file and cannot serve as a folder.
  EXPECT_FALSE(*saved);
}

TEST(Picker, QtDialogOpensInTheDownloadsFolderWithoutBlocking) {
  QTemporaryDir dir;
  QString downloads = dir.path() + "/Downloads";
  QDir().mkpath(downloads);
  Picker picker(downloads);
  // Three layers again: done has run, no error occurred, a path was picked.
  std::optional<Result<std::optional<QString>>> saved;
  picker.saveFileTo("export.log", "bytes", [&](Result<std::optional<QString>> r) { saved = r; });
  EXPECT_FALSE(saved);  // the dialog is open and the call has returned
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(waitFor([&] {
    // Picker does not expose its dialog, so the test looks for it among the application's visible
    // top-level windows.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) { dialog = d; }
    }
    return dialog != nullptr;
  }));
  EXPECT_EQ(QDir(dialog->directory()).absolutePath(), QDir(downloads).absolutePath());
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_TRUE(dialog->nameFilters().isEmpty() || dialog->nameFilters() == QStringList{"All Files (*)"});
  static_cast<QDialog*>(dialog)->accept();  // public on the base, virtual
  ASSERT_TRUE(waitFor([&] { return saved.has_value(); }));
  ASSERT_TRUE(*saved);
  ASSERT_TRUE(saved->value());
  EXPECT_EQ(QFileInfo(*saved->value()).absoluteFilePath(), QFileInfo(downloads + "/export.log").absoluteFilePath());
  EXPECT_EQ(readAll(downloads + "/export.log"), QByteArray("bytes"));

  saved.reset();
  picker.saveFileTo("second.log", "bytes", [&](Result<std::optional<QString>> r) { saved = r; });
  // The first dialog deletes itself after closing, so the old pointer must be dropped; the
  // visibility test skips it if it still exists.
  dialog = nullptr;
  ASSERT_TRUE(waitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) { dialog = d; }
    }
    return dialog != nullptr;
  }));
  // Rejecting must end in a result without a path, and no file may appear.
  dialog->reject();
  ASSERT_TRUE(waitFor([&] { return saved.has_value(); }));
  ASSERT_TRUE(*saved);
  EXPECT_FALSE(saved->value().has_value());
  EXPECT_FALSE(QFile::exists(downloads + "/second.log"));
}

}  // namespace
}  // namespace lunvo::app::desktop

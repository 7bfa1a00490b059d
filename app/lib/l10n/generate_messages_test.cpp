// The catalogue generator refuses a broken data file with a message that names the fault, so a
// bad edit of messages.json stops the build instead of producing a table with holes.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Outcome of one generator run, copied out of the process and its directory so that a test can
// check it after both are gone.
struct Run {
  int exitCode;
  QString stderrText;
  bool wroteOutput;
};

// The return value is built before the temporary directory is destroyed, so the check for the
// output file still sees what the run wrote.
Run generate(const QByteArray& data) {
  QTemporaryDir dir;
  QFile f(dir.filePath("messages.json"));
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
  // Closing flushes the data; without it the separate process could read a file that is still
  // short or empty.
  f.close();
  QProcess p;
  // The compiler joins the script path from two literals, so LUNVO_APP_SOURCE_DIR has to be
  // defined as a quoted string.
  p.start(LUNVO_PYTHON, {LUNVO_APP_SOURCE_DIR "/lib/l10n/generate_messages.py", f.fileName(), dir.filePath("out")});
  // The exit code means something only once the process has ended, so the run gets up to 30
  // seconds for that.
  EXPECT_TRUE(p.waitForFinished(30000));
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardError()),
          QFile::exists(dir.filePath("out/app_localizations_data.cpp"))};
}

TEST(CatalogueGenerator, AcceptsAWellFormedFile) {
  auto r = generate(R"([{"key": "about", "en": "About", "zh_CN": "关于"}, {"key": "tip", "default": "key", "en": "tip"}])");
  EXPECT_EQ(r.exitCode, 0) << r.stderrText.toStdString();
  EXPECT_TRUE(r.wroteOutput);
}

// A key written twice is one entry of the table, but both of its pairs count.
TEST(CatalogueGenerator, CountsAKeyWrittenTwiceOnceAsAnEntryAndTwiceAsPairs) {
  // The steps of generate() are repeated here because the test reads the generated source, which
  // generate() deletes with its directory.
  QTemporaryDir dir;
  QFile f(dir.filePath("messages.json"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"([{"key": "about", "en": "About", "ru": "О программе"},
              {"key": "welfare", "en": "Navigation", "ru": "Навигация", "vi": "Điều hướng", "twice": ["ru"]}])");
  f.close();
  QProcess p;
  p.start(LUNVO_PYTHON, {LUNVO_APP_SOURCE_DIR "/lib/l10n/generate_messages.py", f.fileName(), dir.filePath("out")});
  ASSERT_TRUE(p.waitForFinished(30000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  QFile out(dir.filePath("out/app_localizations_data.cpp"));
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  const QByteArray cpp = out.readAll();
  // The last two numbers are entries and pairs. For ru, about and welfare make 2 entries, and
  // "twice" adds one pair to give 3; vi has welfare alone, so 1 and 1.
  EXPECT_TRUE(cpp.contains(R"({u"ru", kruEntries, 2, 3},)")) << cpp.toStdString();
  EXPECT_TRUE(cpp.contains(R"({u"vi", kviEntries, 1, 1},)")) << cpp.toStdString();
  EXPECT_EQ(cpp.count(QByteArray("Навигация")), 1);
}

TEST(CatalogueGenerator, RejectsMalformedFiles) {
  struct Case {
    const char* data;
    const char* message;
  };
  // Each case holds one fault and the part of the message that names it. A repeated key is refused
  // even when both entries are equal.
  const Case cases[] = {
      {R"([{"key": "about", "en": "About"}, {"key": "about", "en": "About"}])",
       R"(entry 2 ("about"): duplicate key "about" (first given in entry 1))"},
      {R"([{"key": "about", "zh_CN": "关于"}])", R"(entry 1 ("about"): missing English text ("en"))"},
      {R"([{"key": "about", "en": "About", "en": "Other"}])", R"(field "en" given twice in one entry)"},
      {R"([{"key": "", "en": "x"}])", "missing or malformed key"},
      {R"([{"key": "about", "en": "About", "zh": "关于"}])", "unknown field(s) zh"},
      {R"([{"key": "about", "en": 3}])", R"(the "en" text must be a string)"},
      {R"([{"key": "about", "en": "About",])", "not valid JSON"},
      {R"([{"key": "welfare", "en": "Navigation", "twice": ["zh_TW"]}])",
       R"("twice" names "zh_TW", which has no text for the key)"},
      {R"([{"key": "tun", "en": "TUN", "ja": "TUNモード", "kept": ["ja"]}])",
       R"("kept" names "ja", whose text is not the English one)"},
      {R"([{"key": "tun", "en": "TUN", "kept": ["en"]}])", R"("kept" names "en", not a translated locale)"},
      {R"([{"key": "tun", "en": "TUN", "kept": "ru"}])", R"("kept" must be a list of locale names)"},
  };
  for (const auto& c : cases) {
    auto r = generate(c.data);
    EXPECT_NE(r.exitCode, 0) << c.data;
    EXPECT_TRUE(r.stderrText.contains("messages.json: error: ")) << r.stderrText.toStdString();
    EXPECT_TRUE(r.stderrText.contains(QString::fromUtf8(c.message))) << r.stderrText.toStdString();
    // A refused file must leave no output behind, or the build could go on with it.
    EXPECT_FALSE(r.wroteOutput) << c.data;
  }
}

}  // namespace

/*
 * Checks the report's file name, the joining of log files and the summary text. The export test
 * runs on real files in a temporary folder with a key generated for the run; the summary tests
 * start from baseInputs and fill in only what they look at.
 */
#include "diag/diagnostic.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace lunvo::app::diagnostic {
namespace {

// The name stops at the minute, so 07:08:09 ends in 0708.
TEST(Diagnostic, ExportFileName) {
  EXPECT_EQ(exportFileName(parseIso("2024-03-05T07:08:09").value()), "Lunvo_diag_20240305_0708.lvlog");
}

// This log file is never given a folder, so there is nothing to read and the result is none, not
// an empty array.
TEST(Diagnostic, ExportEmptyOrMissingFolderGivesNone) {
  LogFile unset("no key");
  EXPECT_FALSE(exportBytes(unset));
}

TEST(Diagnostic, ExportConcatenatesOldestDayFirst) {
  QTemporaryDir dir;
  QDir().mkpath(dir.filePath("logs"));
  // The days are written out of order, so the expected order cannot come from the order of
  // creation.
  for (const char* day : {"20240302", "20240301", "20240303"}) {
    QFile f(QDir(dir.filePath("logs")).filePath(QString("app-%1.lvlog").arg(day)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Each file holds its own day as plain text, which works because the export copies bytes
    // without decoding them.
    f.write(QByteArray(day) + "\n");
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048u), EVP_PKEY_free);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into memory the BIO owns, so the text must be copied before BIO_free.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  FakeTimers timers;
  LogFile file(pem, timers);
  file.init(dir.path());
  ASSERT_TRUE(file.isInit());
  auto bytes = exportBytes(file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "20240301\n20240302\n20240303\n");
}

// Version, log folder, last error and log reader stay unset, which is the state the placeholders
// are for.
SummaryInputs baseInputs() {
  SummaryInputs in;
  in.now = parseIso("2024-03-05T07:08:09.120").value();
  in.osVersion = "Debian 12";
  in.locale = "zh_CN";
  return in;
}

TEST(Diagnostic, SummaryBeforeVersionAndLogFolder) {
  std::string s = buildSummary(baseInputs());
  EXPECT_NE(s.find("版本: (未就绪)\n"), std::string::npos);
  EXPECT_NE(s.find("日志文件: (未就绪)\n"), std::string::npos);
  EXPECT_NE(s.find("(内存中暂无日志)\n"), std::string::npos);
  EXPECT_NE(s.find("\n--- 最后一次配置错误 ---\n(无)\n"), std::string::npos);
  EXPECT_EQ(s.rfind("===== 结束 =====\n"), s.size() - std::string("===== 结束 =====\n").size());
  // The match stops before the offset, which depends on the time zone of the machine.
  EXPECT_EQ(s.find("===== Lunvo 诊断信息 =====\n时间: 2024-03-05 07:08:09.120 (UTC"), 0u);
  EXPECT_NE(s.find("渠道: 4\n系统: linux Debian 12\n区域: zh_CN\nAPI主机: 未就绪\n"), std::string::npos);
}

TEST(Diagnostic, SummaryKeepsLastFiftySanitisedLines) {
  SummaryInputs in = baseInputs();
  in.version = "1.2.3";
  in.buildNumber = "45";
  in.apiHostReady = true;
  in.logDir = "/data/logs";
  in.lastConfigError = ConfigError{"FIND_HOST_ERROR", "token=abc failed", parseIso("2024-03-05T07:00:00").value(),
                                   "https://cfg.example/a/b?x=1"};
  in.logs = [] {
    std::vector<Log> logs;
    for (int i = 0; i < 80; ++i) { logs.push_back(Log{LogLevel::info, "line " + std::to_string(i) + " password=x"}); }
    return Result<std::vector<Log>>(logs);
  };
  std::string s = buildSummary(in);
  EXPECT_NE(s.find("版本: 1.2.3+45\n"), std::string::npos);
  EXPECT_NE(s.find("API主机: 已就绪\n"), std::string::npos);
  EXPECT_NE(s.find("类型: FIND_HOST_ERROR\n时间: 2024-03-05 07:00:00.000\n来源: https://cfg.example/a/***\n详情: token=*** failed\n"),
            std::string::npos);
  EXPECT_EQ(s.find("line 29 "), std::string::npos);
  EXPECT_NE(s.find("--- 最近 50 条日志 ---\nline 30 password=***\n"), std::string::npos);
  EXPECT_NE(s.find("line 79 password=***\n\n日志文件: /data/logs\n"), std::string::npos);
}

// A failed read becomes one line of the summary, and the report is still built.
TEST(Diagnostic, SummaryShowsLogReadFailure) {
  SummaryInputs in = baseInputs();
  in.logs = [] { return Result<std::vector<Log>>(std::unexpected(std::string("state not ready"))); };
  EXPECT_NE(buildSummary(in).find("(读取失败: state not ready)\n"), std::string::npos);
}

}  // namespace
}  // namespace lunvo::app::diagnostic

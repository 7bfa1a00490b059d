/*
 * Builds the pieces of a support report and returns them to the caller: a file name, the log files
 * joined byte for byte, and a text summary. The summary prints a placeholder for facts that are
 * not known yet, and passes log payloads and the configuration error's source and message through
 * logsanitize::apply.
 */
#include "diag/diagnostic.h"

#include <algorithm>
#include <cstdlib>

#include <QFile>

#include <fmt/format.h>

#include "platform/log.h"

namespace lunvo::app::diagnostic {

std::string exportFileName(DateTime now) {
  LocalParts p = toLocalParts(now);
  return fmt::format("Lunvo_diag_{:04}{:02}{:02}_{:02}{:02}.lvlog", p.year, p.month, p.day, p.hour, p.minute);
}

std::optional<QByteArray> exportBytes(LogFile& file) {
  std::vector<QString> files = file.recentFiles();
  // Reversed so that the joined output starts with the oldest day.
  std::reverse(files.begin(), files.end());
  QByteArray out;
  for (const QString& path : files) {
    QFile f(path);
    // An unreadable file is skipped and the rest are still exported.
    if (!f.open(QIODevice::ReadOnly)) { continue; }
    out.append(f.readAll());
  }
  if (out.isEmpty()) { return std::nullopt; }
  return out;
}

std::string buildSummary(const SummaryInputs& in) {
  std::string s;
  auto line = [&](const std::string& l) { s += l + "\n"; };
  line("===== Lunvo 诊断信息 =====");
  long offset = toLocalParts(in.now).utcOffsetSeconds;
  // The sign is printed apart from the absolute value: an offset of -12600 s gives UTC-03:30.
  line("时间: " + localDateTimeText(in.now) +
       fmt::format(" (UTC{}{:02}:{:02})", offset < 0 ? "-" : "+", std::labs(offset) / 3600, (std::labs(offset) % 3600) / 60));
  line(in.version ? "版本: " + *in.version + "+" + in.buildNumber.value_or("") : "版本: (未就绪)");
  line("渠道: 4");
  line("系统: linux " + in.osVersion);
  line("区域: " + in.locale);
  line(std::string("API主机: ") + (in.apiHostReady ? "已就绪" : "未就绪"));
  line("");
  line("--- 最后一次配置错误 ---");
  if (!in.lastConfigError) {
    line("(无)");
  } else {
    const auto& e = *in.lastConfigError;
    line("类型: " + e.code);
    line("时间: " + localDateTimeText(e.time));
    if (e.source) { line("来源: " + logsanitize::apply(*e.source)); }
    line("详情: " + logsanitize::apply(e.message));
  }
  line("");
  line("--- 最近 50 条日志 ---");
  // Without a reader the list counts as empty, not as a failure.
  Result<std::vector<Log>> logs = in.logs ? in.logs() : Result<std::vector<Log>>(std::vector<Log>{});
  if (!logs) {
    line("(读取失败: " + logs.error() + ")");
  } else if (logs->empty()) {
    line("(内存中暂无日志)");
  } else {
    // 80 entries start at index 30; the comparison keeps the unsigned subtraction from wrapping
    // when there are fewer than 50.
    std::size_t start = logs->size() > 50 ? logs->size() - 50 : 0;
    for (std::size_t i = start; i < logs->size(); ++i) { line(logsanitize::apply((*logs)[i].payload.value_or(""))); }
  }
  line("");
  line("日志文件: " + (in.logDir ? in.logDir->toStdString() : std::string("(未就绪)")));
  line("===== 结束 =====");
  return s;
}

}  // namespace lunvo::app::diagnostic

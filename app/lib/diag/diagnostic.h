#pragma once
// The support report: a plain-text summary for the clipboard and an export of the recent
// encrypted log files as one file.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "common/datetime.h"
#include "common/json.h"
#include "models/common.h"
#include "platform/log_file.h"

namespace lunvo::app::diagnostic {

// The remote-configuration service's last failure.
struct ConfigError {
  std::string code;
  std::string message;
  DateTime time;
  std::optional<std::string> source;
};

struct SummaryInputs {
  DateTime now;
  std::optional<std::string> version;      // none until the package information is known
  std::optional<std::string> buildNumber;
  std::string osVersion;
  std::string locale;
  bool apiHostReady = false;
  std::optional<ConfigError> lastConfigError;
  std::function<Result<std::vector<Log>>()> logs;  // the in-memory list, oldest first
  std::optional<QString> logDir;
};

std::string exportFileName(DateTime now);
// The recent log files, oldest day first, concatenated; none when there is nothing.
std::optional<QByteArray> exportBytes(LogFile& file);
std::string buildSummary(const SummaryInputs& in);

}  // namespace lunvo::app::diagnostic

#pragma once
// Every log line of the application goes through CommonPrint: prefixed, printed to the debug
// console, sanitised and appended to the encrypted session log, and (in the user-interface
// process) handed unsanitised to the in-memory log list.
#include <functional>
#include <string>

#include "common/enums.h"
#include "models/common.h"

namespace lunvo::app {

class LogFile;

namespace logsanitize {
// Masks credentials, e-mail addresses and URL paths; the empty text is returned unchanged.
// URL credentials go first (maskUrlCredentials), then the URL paths, the key-value secrets,
// the authorization schemes and the e-mail addresses.
std::string apply(const std::string& text);
// The credentials of every URL replaced by "***", scheme and host kept: the user information
// of "scheme://userinfo@host" (up to the last "@" before the first blank, "?", "#", quote or
// angle bracket), and a link whose whole body is 16 Base64 characters or more of text holding
// ":" (vmess://BASE64 of a JSON record with its id, ss://BASE64 of "method:password@host").
std::string maskUrlCredentials(const std::string& text);
}  // namespace logsanitize

class CommonPrint {
public:
  void log(const std::string& text) { write(text, LogLevel::info, false); }
  void error(const std::string& text) { write(text, LogLevel::error, true); }
  void write(const std::string& text, LogLevel level, bool immediate);

  // The application controller's addLog; none until the controller exists.
  void setLogSink(std::function<void(Log)> sink) { m_sink = std::move(sink); }
  // True in a background-service process, which keeps no in-memory list.
  void setIsService(bool isService) { m_isService = isService; }
  void setLogFile(LogFile* file) { m_file = file; }
  void setConsole(std::function<void(const std::string&)> console) { m_console = std::move(console); }

private:
  std::function<void(Log)> m_sink;
  std::function<void(const std::string&)> m_console;
  LogFile* m_file = nullptr;
  bool m_isService = false;
};

CommonPrint& commonPrint();
// Prints a line to the debug console only (failures of the log itself go here).
void debugConsole(const std::string& line);

}  // namespace lunvo::app

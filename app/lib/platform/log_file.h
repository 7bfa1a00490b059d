#pragma once
// The encrypted session log (".lvlog"): one file per local day in the log folder. Each run
// draws a random AES-256-GCM key and writes it, RSA-OAEP(SHA-1) encrypted under the build's
// public key, as a header line "LVLOG1|<base64>" before its first record in a file. Records
// are "<base64 nonce>:<base64 ciphertext+tag>", each a batch of plain lines joined by "\n".
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "common/timers.h"

namespace lunvo::app {

class LogFile {
public:
  explicit LogFile(std::string publicKeyPem, Timers& timers = systemTimers());
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens "<dataDir>/logs" and draws the run key; a failure turns the file log off for good.
  void init(const QString& dataDir);
  void add(const std::string& text, bool immediate);
  void flush();
  // The ".lvlog" files of the log folder, newest day first (pending lines are written first).
  std::vector<QString> recentFiles();
  // Deletes ".lvlog" files older than 72 hours.
  void cleanup();

  std::optional<QString> dirPath() const { return m_dirPath; }
  bool isInit() const { return m_isInit; }
  bool isDisabled() const { return m_isDisabled; }
  std::size_t pendingCount() const { return m_pending.size(); }
  std::size_t earlyCount() const { return m_earlyBuffer.size(); }

private:
  void writeChunk();
  std::string plainLine(const std::string& text) const;

  std::string m_publicKeyPem;
  Timers& m_timers;
  std::optional<QString> m_dirPath;
  std::vector<unsigned char> m_key;  // the run key; only in memory
  bool m_isInit = false;
  bool m_isDisabled = false;
  bool m_headerWritten = false;
  std::string m_headerLine;
  std::optional<std::string> m_dateKey;
  std::vector<std::string> m_pending;
  std::vector<std::string> m_earlyBuffer;
  std::optional<Timers::Id> m_flushTimer;
};

// The process-wide session log under the shipped public key.
LogFile& logFile();

}  // namespace lunvo::app

/*
 * Holds two constant loggers, shared by all callers, that differ only in the level at which Info
 * messages are printed.
 */
#include "log/adapter.h"

namespace lunvo::log {

const ContextLogger& StandardLogger() {
  static constexpr ContextLogger logger({LogLevel::Debug, LogLevel::Debug, LogLevel::Info,
                                         LogLevel::Warning, LogLevel::Error});
  return logger;
}

const ContextLogger& InfoToDebugLogger() {
  static constexpr ContextLogger logger({LogLevel::Debug, LogLevel::Debug, LogLevel::Debug,
                                         LogLevel::Warning, LogLevel::Error});
  return logger;
}

}  // namespace lunvo::log

#pragma once

#include "core_file.h"
#include "core_user.h"
#include "log_ring.h"

#include <boost/asio/any_io_executor.hpp>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace lunvo::helper {

// The one core process the helper owns, and the copying of its standard error into the log.
//
// Start and Stop block (they wait for an old core to end and for the process to be created):
// callers run them off the network threads. They serialise on one lock, held from the stop of
// the old core until the new one is stored, so two starts can never leave two cores running.
// A core outlives the helper: nothing here ends it when the helper exits.
class CoreSupervisor {
public:
  struct Timing {
    std::chrono::milliseconds term_grace{5000};  // after SIGTERM, before SIGKILL
    std::chrono::milliseconds kill_grace{2000};  // after SIGKILL, before giving up on the core
  };

  // `io` runs the standard-error readers; `log` receives their lines and the start failures.
  CoreSupervisor(boost::asio::any_io_executor io, LogRing& log, Timing timing);
  CoreSupervisor(boost::asio::any_io_executor io, LogRing& log) : CoreSupervisor(io, log, Timing{}) {}

  // Stops the running core, if any, then starts `program` (the checked file's descriptor, or
  // the errno of its opening) with `arg` as its one argument, as `user` with only the rights
  // TUN needs (SpawnCore): its standard error is a pipe read into the log, standard input and
  // output are the helper's, and it inherits no other descriptor and no blocked signal. A
  // failure to create the process is returned as "<system message> (os error N)" and appended
  // to the log.
  [[nodiscard]] std::expected<void, std::string> Start(const std::expected<CoreFile, int>& program,
                                                       const std::string& arg, const CoreUser& user);

  // Stops the running core, if any: SIGTERM, then SIGKILL when it has not ended within the
  // grace time. The slot is empty afterwards in every case. Fails (the text also logged) only
  // when the core could not be made to end at all.
  [[nodiscard]] std::expected<void, std::string> Stop();

  // The running core's process id, if any (it may have ended by itself meanwhile).
  std::optional<pid_t> CorePid() const;

private:
  std::expected<void, std::string> stopLocked();
  void report(const std::string& text);

  boost::asio::any_io_executor io_;
  LogRing& log_;
  Timing timing_;
  mutable std::mutex mu_;
  std::optional<pid_t> core_;  // guarded by mu_
};

}  // namespace lunvo::helper

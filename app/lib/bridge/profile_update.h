#pragma once
// A profile's file and its refresh from the subscription URL: download, validate with the
// core, save; three attempts, 1 s then 2 s apart.
#include <functional>
#include <optional>
#include <string>

#include <QString>

#include "bridge/request.h"
#include "common/timers.h"
#include "models/profile.h"
#include "platform/app_path.h"

namespace lunvo::app {

class ProfileFiles {
public:
  // validate: hands the configuration text to the core; an empty answer accepts it.
  using Validate = std::function<void(const std::string& text, std::function<void(std::string)> done)>;

  ProfileFiles(const AppPath& paths, Request& request, Validate validate, Timers& timers = systemTimers());

  // Whether the profile's file exists (a malformed id never has one).
  bool check(const Profile& profile) const;
  // The file's modification time in microseconds; none when it does not exist (the file is
  // not created by asking).
  std::optional<std::int64_t> profileLastModified(const Profile& profile) const;
  // Validates and writes the bytes; the copy carries lastUpdateDate = now.
  void saveFile(const Profile& profile, const QByteArray& bytes, std::function<void(Result<Profile>)> done);
  void update(const Profile& profile, std::function<void(Result<Profile>)> done,
              Request::Progress progress = {});
  // Restores a missing file from the URL; the refreshed record is discarded.
  void checkAndUpdate(const Profile& profile, std::function<void()> done);

private:
  void attempt(const Profile& profile, int n, std::function<void(Result<Profile>)> done, Request::Progress progress);

  const AppPath& m_paths;
  Request& m_request;
  Validate m_validate;
  Timers& m_timers;
};

}  // namespace lunvo::app

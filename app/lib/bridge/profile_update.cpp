/*
 * Keeps a subscription profile's file on disk and refreshes it from the profile's URL. update()
 * starts attempt(), which downloads through Request, derives the label and subscription data from
 * the response headers and passes the body to saveFile(), which validates it before writing. A
 * failure at one of these stages comes back to attempt(), which starts over with a new download
 * until its tries are used up. Results arrive through callbacks that hold this, so the object must
 * outlive the work it has started.
 */
#include "bridge/profile_update.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include "common/other.h"
#include "platform/log.h"

namespace lunvo::app {

// Paths, request and timers are held by reference and must outlive this object.
ProfileFiles::ProfileFiles(const AppPath& paths, Request& request, Validate validate, Timers& timers)
    : m_paths(paths), m_request(request), m_validate(std::move(validate)), m_timers(timers) {}

bool ProfileFiles::check(const Profile& profile) const {
  auto path = m_paths.getProfilePath(profile.id);
  return path && QFileInfo::exists(*path);
}

// Milliseconds are scaled to microseconds: a file changed 1500 ms after the epoch gives 1500000.
std::optional<std::int64_t> ProfileFiles::profileLastModified(const Profile& profile) const {
  auto path = m_paths.getProfilePath(profile.id);
  if (!path) { return std::nullopt; }
  QFileInfo info(*path);
  if (!info.exists()) { return std::nullopt; }
  return info.lastModified().toMSecsSinceEpoch() * 1000;
}

// A path error, a rejection and a failed write each reach done as an error, and in all three cases
// an existing file keeps its old content.
void ProfileFiles::saveFile(const Profile& profile, const QByteArray& bytes, std::function<void(Result<Profile>)> done) {
  auto path = m_paths.getProfilePath(profile.id);
  if (!path) {
    done(std::unexpected(path.error()));
    return;
  }
  // Invalid UTF-8 becomes replacement characters in the text the validator sees, while the bytes
  // written later are the ones received.
  std::string text = QString::fromUtf8(bytes).toStdString();
  // The validator may answer after saveFile has returned, so the lambda keeps its own copies.
  m_validate(text, [this, profile, bytes, path = *path, done = std::move(done)](std::string rejection) {
    if (!rejection.empty()) {
      done(std::unexpected(rejection));
      return;
    }
    // QSaveFile does not create missing directories.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The bytes go to a temporary file that replaces the target on commit, so leaving early keeps
    // the previous profile.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
      done(std::unexpected("cannot write " + path.toStdString() + ": " + f.errorString().toStdString()));
      return;
    }
    Profile saved = profile;
    saved.lastUpdateDate = m_timers.now();
    done(std::move(saved));
  });
}

void ProfileFiles::update(const Profile& profile, std::function<void(Result<Profile>)> done, Request::Progress progress) {
  attempt(profile, 1, std::move(done), std::move(progress));
}

void ProfileFiles::attempt(const Profile& profile, int n, std::function<void(Result<Profile>)> done,
                           Request::Progress progress) {
  commonPrint().log("尝试更新订阅配置 (第 " + std::to_string(n) + " 次)");
  // Holds copies because it runs from later network, validator and timer callbacks. Failure 1
  // waits 1 s, failure 2 waits 2 s, failure 3 reports its error to the caller.
  auto fail = [this, profile, n, done, progress](const std::string& error) {
    commonPrint().log("订阅更新失败 (尝试 " + std::to_string(n) + "/3): " + error);
    if (n >= 3) {
      done(std::unexpected(error));
      return;
    }
    m_timers.start(std::chrono::seconds(n), [this, profile, n, done, progress]() {
      attempt(profile, n + 1, done, progress);
    });
  };
  m_request.getFileResponseForUrl(
      QUrl(QString::fromStdString(profile.url)),
      [this, profile, fail, done](Result<HttpResponse> response) {
        if (!response) {
          fail(response.error());
          return;
        }
        auto disposition = response->headerValues("content-disposition");
        auto userinfo = response->headerValues("subscription-userinfo");
        // The transport joins a repeated header with ", "; the numbers of this one never hold a comma.
        bool repeated = disposition.size() > 1 || userinfo.size() > 1 ||
                        (userinfo.size() == 1 && userinfo[0].find(',') != std::string::npos);
        if (repeated) {
          fail("a subscription header occurs more than once");
          return;
        }
        Profile next = profile;
        std::optional<std::string> fromHeader =
            disposition.empty() ? std::nullopt : other::getFileNameForDisposition(disposition[0]);
        // A label already set wins over the server's file name; with neither, the id serves as
        // label.
        next.label = profile.label ? profile.label : (fromHeader ? fromHeader : std::optional<std::string>(profile.id));
        next.subscriptionInfo = SubscriptionInfo::formHString(
            userinfo.empty() ? std::nullopt : std::optional<std::string>(userinfo[0]));
        next.isUpdating = false;
        // Rejected content and write errors go through fail too, so they use up attempts like
        // network errors.
        saveFile(next, response->body, [fail, done](Result<Profile> saved) {
          if (!saved) {
            fail(saved.error());
            return;
          }
          commonPrint().log("订阅配置更新成功");
          done(std::move(saved));
        });
      },
      progress);
}

// done runs before this returns when the file exists or there is no URL; otherwise it runs after
// the update ends, whether that succeeded or not.
void ProfileFiles::checkAndUpdate(const Profile& profile, std::function<void()> done) {
  if (check(profile) || profile.url.empty()) {
    done();
    return;
  }
  update(profile, [done = std::move(done)](Result<Profile>) { done(); });
}

}  // namespace lunvo::app

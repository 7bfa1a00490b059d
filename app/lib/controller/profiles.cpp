// Adding, refreshing and removing profiles, and keeping exactly one profile of the account's
// subscription.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QThreadPool>

#include "bridge/profile_update.h"
#include "common/other.h"
#include "controller/app_controller.h"
#include "platform/app_path.h"
#include "platform/log.h"

namespace lunvo::app {

void AppController::setProfile(const Profile& profile) { m_holders.profilesProvider.setProfile(profile); }

// The profile is stored before the current id is set, so the id never names a profile that the
// list lacks. An id that is already set stays: adding "2" while "1" is current leaves "1" current.
void AppController::addProfile(const Profile& profile, Done done) {
  setProfile(profile);
  if (!m_holders.currentProfileIdProvider.value()) {
    m_holders.currentProfileIdProvider.set(std::optional<std::string>(profile.id));
  }
  reportDone(done);
}

void AppController::addProfileFormURL(const std::string& url, Done done) {
  if (m_services.navigator && m_services.navigator->canPop()) { m_services.navigator->popToFirst(); }
  toProfiles();
  // With or without the home page mounted the profile is added (the home page only adds its
  // loading indicator): a confirmed link must never end in nothing.
  auto downloaded = std::make_shared<std::optional<Profile>>();
  // The downloaded profile travels to the completion through the shared slot, because the
  // completion ignores the Result it gets.
  loadingRun(
      [this, url, downloaded](Done d) {
        m_profiles.update(Profile::normal(url, m_timers.now()), [downloaded, d](Result<Profile> r) {
          if (!r) {
            d(std::unexpected(r.error()));
            return;
          }
          *downloaded = std::move(*r);
          d({});
        });
      },
      text("add") + text("profile"),
      [this, downloaded, done](Result<void>) {
        // An empty slot means the download failed. The error has already gone to loadingRun
        // through d, so done gets no error here.
        if (!*downloaded) {
          reportDone(done);
          return;
        }
        addProfile(**downloaded, done);
      });
}

// Nothing is stored until the download succeeds, so a failure leaves the stored profile as it was
// and only reaches done.
void AppController::updateProfile(const Profile& profile, Done done) {
  m_profiles.update(profile, [this, id = profile.id, done](Result<Profile> r) {
    if (!r) {
      reportDone(done, std::unexpected(r.error()));
      return;
    }
    Profile next = std::move(*r);
    next.isUpdating = false;
    setProfile(next);
    // The current id is read when the download ends, not when it starts, so a switch made in
    // between counts. A profile that is not current is stored without being applied.
    if (m_holders.currentProfileIdProvider.value() == id) { applyProfileDebounce(true); }
    reportDone(done);
  });
}

void AppController::autoUpdateProfiles(Done done) {
  autoUpdateFrom(0, m_holders.profilesProvider.value(), std::move(done));
}

// Works through a copy of the list one download at a time: each callback resumes at index + 1. A
// failed refresh is logged and skipped, so done reports success even then.
void AppController::autoUpdateFrom(std::size_t index, std::vector<Profile> profiles, Done done) {
  for (; index < profiles.size(); ++index) {
    const Profile& p = profiles[index];
    if (!p.autoUpdate || p.url.empty()) { continue; }
    // A profile without a date is due at once; otherwise its interval must have fully passed. With
    // a 24-hour interval, an update 23 hours ago is skipped and one 25 hours ago is refreshed.
    if (p.lastUpdateDate &&
        !(*p.lastUpdateDate + std::chrono::microseconds(p.autoUpdateDurationMicros) < m_timers.now())) {
      continue;
    }
    // Copied before the list moves into the callback, because p refers to an element whose
    // lifetime then depends on that callback.
    Profile current = p;
    updateProfile(current, [this, index, profiles = std::move(profiles), done](Result<void> r) mutable {
      if (!r) { commonPrint().log(r.error()); }
      autoUpdateFrom(index + 1, std::move(profiles), std::move(done));
    });
    return;
  }
  reportDone(done);
}

// The profile leaves the list first, so the search for a new current one cannot find it again.
// Deleting the current "2" from "1", "2", "3" makes "1" current; deleting the last one clears the
// id and stops.
void AppController::deleteProfile(const std::string& id, Done done) {
  m_holders.profilesProvider.deleteProfileById(id);
  // The files go in the background, so done may be called while they still exist.
  clearEffect(id);
  if (m_global.config()->currentProfileId == id) {
    const auto& rest = m_holders.profilesProvider.value();
    if (!rest.empty()) {
      m_holders.currentProfileIdProvider.set(std::optional<std::string>(rest.front().id));
    } else {
      m_holders.currentProfileIdProvider.set(std::optional<std::string>{});
      updateStatus(false);
    }
  }
  reportDone(done);
}

void AppController::clearEffect(const std::string& id, Done done) {
  auto file = m_paths.getProfilePath(id);
  auto providers = m_paths.getProvidersPath(id);
  QString filePath = file ? *file : QString();
  QString providersPath = providers ? *providers : QString();
  QObject* home = QCoreApplication::instance();
  auto back = guarded([done]() { reportDone(done); });
  QThreadPool::globalInstance()->start([filePath, providersPath, home, back]() mutable {
    if (!filePath.isEmpty() && QFile::exists(filePath)) { QFile::remove(filePath); }
    // The check for an empty path matters: QDir with an empty path means the working directory,
    // which would then be removed with all its contents.
    if (!providersPath.isEmpty() && QDir(providersPath).exists()) { QDir(providersPath).removeRecursively(); }
    // Queued to the application object's thread, so done does not run on the pool thread.
    QMetaObject::invokeMethod(home, std::move(back), Qt::QueuedConnection);
  });
}

// Each call puts its own completer at the end of the chain and waits for the one before it, so two
// upserts never work on the same list at once.
void AppController::upsertSubscriptionProfile(const std::string& url, Done done) {
  std::shared_ptr<Completer<bool>> previous = m_subscriptionUpsertChain;
  auto mine = std::make_shared<Completer<bool>>();
  m_subscriptionUpsertChain = mine;
  auto run = [this, url, done, mine]() {
    doUpsertSubscriptionProfile(url, [this, done, mine](Result<void> r) {
      // Only the last call in the chain may clear it. If a later call has taken the end, a reset
      // would let the next one start without waiting.
      if (m_subscriptionUpsertChain == mine) { m_subscriptionUpsertChain.reset(); }
      mine->complete(true);
      reportDone(done, std::move(r));
    });
  };
  if (previous) {
    previous->then([run](const bool&) { run(); });  // whether or not the previous one failed
  } else {
    run();
  }
}

// The new subscription is downloaded and validated before anything is removed: a failed
// download leaves every profile as it was.
void AppController::doUpsertSubscriptionProfile(const std::string& url, Done done) {
  const std::string identity = other::subscribeIdentity(url);
  std::vector<Profile> candidates;
  // Profiles without a URL are left out here, so they are neither matched nor deleted.
  for (const auto& p : m_global.config()->profiles) {
    if (!p.url.empty()) { candidates.push_back(p); }
  }
  std::optional<Profile> match;
  for (const auto& p : candidates) {
    if (other::subscribeIdentity(p.url) == identity) {
      match = p;
      break;
    }
  }
  std::vector<std::string> others;
  // Only the first match is kept; a further profile with the same identity is deleted along with
  // the rest.
  for (const auto& p : candidates) {
    if (!match || p.id != match->id) { others.push_back(p.id); }
  }
  if (!match) {
    m_profiles.update(Profile::normal(url, m_timers.now()), [this, others, done](Result<Profile> r) {
      if (!r) {
        reportDone(done, std::unexpected(r.error()));
        return;
      }
      addProfile(*r, [this, others, done](Result<void>) { deleteOthers(others, done); });
    });
    return;
  }
  // A copy of the match with a new URL keeps its id and the settings stored under it.
  Profile refreshed = *match;
  refreshed.url = url;
  updateProfile(refreshed, [this, id = match->id, others, done](Result<void> r) {
    if (!r) {
      reportDone(done, std::move(r));
      return;
    }
    // The match becomes current before the others go. Otherwise deleting the current one would
    // make deleteProfile choose a replacement or stop.
    if (m_holders.currentProfileIdProvider.value() != id) {
      m_holders.currentProfileIdProvider.set(std::optional<std::string>(id));
    }
    deleteOthers(others, done);
  });
}

// Deletes the first id and calls itself with the rest until none is left. A failure is logged and
// does not hold up the remaining ids.
void AppController::deleteOthers(std::vector<std::string> ids, Done done) {
  if (ids.empty()) {
    reportDone(done);
    return;
  }
  std::string id = ids.front();
  ids.erase(ids.begin());
  deleteProfile(id, [this, id, ids = std::move(ids), done](Result<void> r) mutable {
    if (!r) { commonPrint().log("删除旧订阅失败: " + id + " " + r.error()); }
    deleteOthers(std::move(ids), std::move(done));
  });
}

}  // namespace lunvo::app

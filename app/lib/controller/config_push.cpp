// Pushing the configuration to the core: when, with which is-patch flag, and what surrounds a
// push (restoring a missing profile file, the core's log stream, the rights TUN needs).
#include "bridge/profile_update.h"
#include "bridge/tarvo_core.h"
#include "controller/app_controller.h"
#include "platform/log.h"

namespace lunvo::app {

void AppController::applyProfile(bool silence, Done done) {
  auto op = [this](Done d) { doApplyProfile(std::move(d)); };
  auto after = [this, done](Result<void> r) {
    if (r) { addCheckIpNumDebounce(); }
    reportDone(done, std::move(r));
  };
  if (silence || !m_services.homeFrame) {
    op(std::move(after));
  } else {
    loadingRun(std::move(op), std::nullopt, std::move(after));
  }
}

void AppController::doApplyProfile(Done done) {
  m_core.requestGc();
  updateTarvoConfig(std::nullopt, [this, done](Result<void> r) {
    if (!r) {
      reportDone(done, std::move(r));
      return;
    }
    updateGroups([this, done](Result<void>) { updateProviders([done](Result<void> p) { reportDone(done, std::move(p)); }); });
  });
}

void AppController::applyProfileDebounce(bool silence) {
  m_applySilence = silence;  // the last call's choice wins
  debounceAsync(DebounceTag::applyProfile, [this](Done d) { applyProfile(m_applySilence, std::move(d)); });
}

void AppController::updateTarvoConfig(std::optional<bool> isPatch, Done done) {
  bool patch = isPatch.value_or(false);
  auto op = [this, patch](Done d) { doUpdateTarvoConfig(patch, std::move(d)); };
  if (m_services.homeFrame) {
    loadingRun(std::move(op), std::nullopt, std::move(done));
  } else {
    op(std::move(done));
  }
}

void AppController::updateTarvoConfigDebounce() {
  debounceAsync(DebounceTag::updateTarvoConfig, [this](Done d) { updateTarvoConfig(true, std::move(d)); });
}

void AppController::handleChangeProfile() {
  m_holders.delayDataSourceProvider.set(DelayMap{});
  applyProfile(false, [](Result<void> r) {
    if (!r) { commonPrint().error("apply of the new profile failed: " + r.error()); }
  });
}

void AppController::doUpdateTarvoConfig(bool isPatch, Done done) {
  std::optional<Profile> profile = currentProfile();
  auto afterFile = [this, isPatch, profile, done]() {
    bool tunFlag = m_holders.patchTarvoConfigProvider.value().tun.enable;
    // Only switching TUN on needs the helper's rights; a push with TUN off resets the memory,
    // so the next switch-on asks again.
    if (tunFlag == m_pushedTunEnabled || m_pushedTunEnabled) {
      pushConfig(isPatch, tunFlag, profile, done);
      return;
    }
    if (!m_services.authorizer) {
      afterAuthorization(isPatch, AuthorizeCode::none, tunFlag, profile, done);
      return;
    }
    m_services.authorizer->authorizeCore(guarded([this, isPatch, tunFlag, profile, done](AuthorizeCode code) {
      afterAuthorization(isPatch, code, tunFlag, profile, done);
    }));
  };
  if (!profile || profile->url.empty() || m_profiles.check(*profile)) {
    afterFile();
    return;
  }
  // The file was removed behind our back: fetch it again before pushing, and push nothing
  // when that fails.
  m_profiles.update(*profile, [afterFile, done](Result<Profile> r) {
    if (!r) {
      reportDone(done, std::unexpected(r.error()));
      return;
    }
    afterFile();
  });
}

void AppController::afterAuthorization(bool isPatch, AuthorizeCode code, bool tunFlag, std::optional<Profile> profile,
                                       Done done) {
  switch (code) {
    case AuthorizeCode::none: break;
    case AuthorizeCode::success:
      commonPrint().log("TUN 授权成功, 重启内核后由 initCore 重新下发配置");
      m_pushedTunEnabled = tunFlag;
      restartCore(std::move(done));
      return;
    case AuthorizeCode::error: tunFlag = false; break;
    case AuthorizeCode::unsupported:
      m_holders.patchTarvoConfigProvider.updateState([](TarvoConfig c) -> std::optional<TarvoConfig> {
        c.tun.enable = false;
        return c;
      });
      showMessage({.title = text("portableTunUnsupportedTitle"),
                   .message = text("portableTunUnsupportedDesc"),
                   .cancelable = false});
      tunFlag = false;
      break;
  }
  pushConfig(isPatch, tunFlag, std::move(profile), std::move(done));
}

void AppController::pushConfig(bool isPatch, bool tunFlag, std::optional<Profile> profile, Done done) {
  if (m_holders.appSettingProvider.value().openLogs) {
    m_core.startLog();
  } else {
    m_core.stopLog();
  }
  // The controller never opens without a secret: settings saved without one (from before the
  // secret existed, or restored from a backup) get one now, kept with them and reused.
  m_holders.patchTarvoConfigProvider.updateState([](const TarvoConfig& c) -> std::optional<TarvoConfig> {
    if (c.externalController != ExternalControllerStatus::open || (c.secret && !c.secret->empty())) return std::nullopt;
    TarvoConfig next = c;
    next.secret = makeControllerSecret();
    return next;
  });
  m_core.updateConfig(m_global.getUpdateConfigParams(isPatch), [this, isPatch, tunFlag, profile, done](std::string reply) {
    bool afterStart = !isPatch && m_stopOnRejectedApply;
    if (!isPatch) { m_stopOnRejectedApply = false; }
    if (!reply.empty()) {
      if (afterStart && m_holders.runTimeProvider.isStart()) {
        // The core fell back to a configuration without the user's proxies: do not leave the
        // proxy shown as running (and the system proxy pointed) on it.
        commonPrint().error("start reverted, the core rejected the configuration: " + reply);
        updateStatus(false);
        if (!m_services.homeFrame) { showMessage({.title = text("tip"), .message = reply, .cancelable = false}); }
      }
      reportDone(done, std::unexpected(reply));
      return;
    }
    m_pushedTunEnabled = tunFlag;
    m_pushedProfileModified = profile ? m_profiles.profileLastModified(*profile) : std::nullopt;
    reportDone(done);
  });
}

}  // namespace lunvo::app

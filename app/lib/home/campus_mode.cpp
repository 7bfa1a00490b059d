/*
 * Switches a mode that puts a fetched list of hosts into the settings, and restores the earlier
 * settings when it is turned off. Switching on fetches the lines, merges them into the current
 * hosts and saves a record of what was there before; switching off reads that record and undoes
 * only what is still unchanged. Both ways end in a core restart and, where there is one to update,
 * a profile update. The computing functions work on copies, and only CampusMode touches the stored
 * state.
 */
#include "home/campus_mode.h"

#include "controller/app_controller.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "state/holders.h"
#include "state/selectors.h"

namespace lunvo::app::home {

Json CampusRecord::toJson() const {
  Json list = Json::array();
  for (const auto& e : entries) {
    Json item = {{"host", e.host}, {"address", e.address}};
    // A missing "previous" means that the host had no entry before, which differs from an empty
    // one. Switching off then erases the host instead of restoring a value.
    if (e.previous) { item["previous"] = *e.previous; }
    list.push_back(std::move(item));
  }
  return {{"entries", std::move(list)}, {"overrideDnsBefore", overrideDnsBefore}, {"useHostsBefore", useHostsBefore}};
}

// A field that is missing or of the wrong type gives no record at all, not a half-filled one, so
// that disableCampus can fall back to its simple way.
std::optional<CampusRecord> CampusRecord::fromJson(const Json& j) {
  return json::guard([&]() -> std::optional<CampusRecord> {
    CampusRecord r;
    for (const auto& item : j.at("entries")) {
      Entry e{item.at("host").get<std::string>(), item.at("address").get<std::string>(), std::nullopt};
      if (item.contains("previous")) { e.previous = item.at("previous").get<std::string>(); }
      r.entries.push_back(std::move(e));
    }
    r.overrideDnsBefore = j.at("overrideDnsBefore").get<bool>();
    r.useHostsBefore = j.at("useHostsBefore").get<bool>();
    return r;
  }).value_or(std::nullopt);
}

StringMap parseCampusLines(const std::vector<std::string>& lines) {
  StringMap table;
  for (const std::string& line : lines) {
    const auto space = line.find(' ');
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) { continue; }
    table.set(line.substr(space + 1), line.substr(0, space));
  }
  return table;
}

bool campusModeOn(const CampusSettings& s) { return s.patch.dns.useHosts && s.overrideDns; }

std::pair<CampusSettings, CampusRecord> enableCampus(const CampusSettings& s, const StringMap& campus) {
  CampusSettings next = s;
  CampusRecord record{.overrideDnsBefore = s.overrideDns, .useHostsBefore = s.patch.dns.useHosts};
  for (const auto& [host, address] : campus.items()) {
    // Looked up in the untouched s, not in next, so the record holds the value from before this
    // merge.
    const std::string* before = s.patch.hosts.get(host);
    record.entries.push_back({host, address, before ? std::optional<std::string>(*before) : std::nullopt});
    next.patch.hosts.set(host, address);
  }
  next.patch.dns.useHosts = true;
  next.overrideDns = true;
  return {std::move(next), std::move(record)};
}

CampusSettings disableCampus(const CampusSettings& s, const std::optional<CampusRecord>& record) {
  CampusSettings next = s;
  // Without a record nobody knows which hosts came from the mode, so they stay in the table and
  // only the two switches go off.
  if (!record) {
    next.patch.dns.useHosts = false;
    next.overrideDns = false;
    return next;
  }
  for (const auto& e : record->entries) {
    const std::string* now = next.patch.hosts.get(e.host);
    if (!now || *now != e.address) { continue; }  // the user changed or removed it since: theirs
    if (e.previous) {
      next.patch.hosts.set(e.host, *e.previous);
    } else {
      next.patch.hosts.erase(e.host);
    }
  }
  next.patch.dns.useHosts = record->useHostsBefore;
  next.overrideDns = record->overrideDnsBefore;
  return next;
}

CampusMode::CampusMode(StateHolders& holders, Selectors& selectors, AppController& controller,
                       Preferences& preferences, FetchCampusHosts fetch)
    : m_holders(holders), m_selectors(selectors), m_controller(controller), m_preferences(preferences), m_fetch(std::move(fetch)) {}

CampusSettings CampusMode::current() const {
  return {m_holders.patchTarvoConfigProvider.value(), m_holders.overrideDnsProvider.value()};
}

void CampusMode::store(const CampusSettings& s) {
  m_holders.patchTarvoConfigProvider.updateState([&](const TarvoConfig&) -> std::optional<TarvoConfig> { return s.patch; });
  m_holders.overrideDnsProvider.set(s.overrideDns);
}

void CampusMode::toggle(bool on, Ui ui, std::function<void()> done) {
  if (!on) {
    if (ui.progress) { ui.progress("turnoffcampusmode"); }
    std::optional<CampusRecord> record;
    if (auto text = m_preferences.getString(kRecordKey)) {
      if (auto j = json::parse(*text)) { record = CampusRecord::fromJson(*j); }
    }
    store(disableCampus(current(), record));
    // Once the record is gone, the next switch-on can write a new one; while it exists, none is
    // written.
    m_preferences.remove(kRecordKey);
    finish(false, std::move(ui), std::move(done));
    return;
  }
  if (ui.progress) { ui.progress("enablecampusnetwork"); }
  // The answer can come after toggle has returned, so ui and done are captured by value.
  m_fetch([this, ui, done](Result<std::vector<std::string>> lines) {
    auto fail = [&](const std::string& text) {
      if (ui.closeProgress) { ui.closeProgress(); }
      if (ui.message) { ui.message(false, text); }
      if (done) { done(); }
    };
    if (!lines) { return fail(std::string("enablefailed") + ": " + lines.error()); }
    if (lines->empty()) { return fail("noFoundSubscription"); }
    // The settings are read when the lines arrive, not when the fetch begins, so changes made in
    // the meantime are kept.
    auto [next, record] = enableCampus(current(), parseCampusLines(*lines));
    // A second switch-on keeps the first record: it still holds the state from before the mode.
    if (!m_preferences.getString(kRecordKey)) { m_preferences.setString(kRecordKey, record.toJson().dump()); }
    store(next);
    finish(true, ui, done);
  });
}

// The shared end of both directions. Each path through it calls end once, which closes the
// progress, shows one message and calls done.
void CampusMode::finish(bool on, Ui ui, std::function<void()> done) {
  m_controller.updateTarvoConfigDebounce();
  if (ui.progress) { ui.progress(on ? "campusnetworklaunched" : "campusmodeoff"); }
  const std::string failedKey = on ? "enablefailed" : "campusmodeofffailed";
  const std::string okKey = on ? "enableandtakeeffect" : "campusmodeoffsuccess";
  m_controller.restartCore([this, ui, done, failedKey, okKey](Result<void> r) {
    auto end = [ui, done, failedKey, okKey](Result<void> result) {
      if (ui.closeProgress) { ui.closeProgress(); }
      if (ui.message) { ui.message(bool(result), result ? okKey : failedKey + ": " + result.error()); }
      if (done) { done(); }
    };
    if (!r) { return end(r); }
    std::optional<Profile> profile = m_selectors.currentProfileProvider.value();
    // Without a profile, or with one that has no URL, there is nothing to download, and the
    // restart alone counts as success.
    if (!profile || profile->url.empty()) { return end({}); }
    if (ui.progress) { ui.progress("updateNodeSubscription"); }
    // The result of the update decides the message, so a failed download is shown as a failed
    // switch, while the settings stored before remain.
    m_controller.updateProfile(*profile, end);
  });
}

}  // namespace lunvo::app::home

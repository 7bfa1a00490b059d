#pragma once
// Campus network mode: the service's fixed address-to-name entries written into the hosts
// table of the core-settings patch, with the core's DNS using that table and the
// application's DNS settings overriding the profile's. Turning it off takes back only what
// turning it on did: the entries it added (an entry the user changed since stays the user's,
// one it overwrote gets its old address back) and the two switches as they were before. What
// it did is kept in the preferences, so that holds across restarts.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "models/tarvo_config.h"

namespace lunvo::app {
class AppController;
class Preferences;
class Selectors;
class StateHolders;
}  // namespace lunvo::app

namespace lunvo::app::home {

// What switching the mode on changed, for switching it off.
struct CampusRecord {
  struct Entry {
    std::string host;
    std::string address;                 // what the mode wrote
    std::optional<std::string> previous;  // the user's address it replaced
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> entries;
  bool overrideDnsBefore = false;
  bool useHostsBefore = false;
  Json toJson() const;
  static std::optional<CampusRecord> fromJson(const Json& j);  // none for anything unreadable
  friend bool operator==(const CampusRecord&, const CampusRecord&) = default;
};

struct CampusSettings {
  TarvoConfig patch;
  bool overrideDns = false;
};

// Each line is "address name" split at every single space: exactly two parts or skipped. A
// later line for the same name wins.
StringMap parseCampusLines(const std::vector<std::string>& lines);

// On: the mode counts as on when the patch's DNS uses hosts and the DNS override is on.
bool campusModeOn(const CampusSettings& s);

std::pair<CampusSettings, CampusRecord> enableCampus(const CampusSettings& s, const StringMap& campus);
// Without a record (the switches set by hand) the hosts table stays as it is.
CampusSettings disableCampus(const CampusSettings& s, const std::optional<CampusRecord>& record);

// The toggle's steps over the application: the progress texts and messages go to ui, which
// may be gone (then they are left out) while the operation runs to its end.
class CampusMode {
public:
  struct Ui {
    std::function<void(const std::string& key)> progress;  // shows or replaces the spinner text
    std::function<void()> closeProgress;
    std::function<void(bool ok, const std::string& text)> message;  // text: key, or key + ": " + error
  };
  using FetchCampusHosts = std::function<void(std::function<void(Result<std::vector<std::string>>)>)>;

  CampusMode(StateHolders& holders, Selectors& selectors, AppController& controller, Preferences& preferences,
             FetchCampusHosts fetch);

  static constexpr const char* kRecordKey = "campusNetworkMode";

  // The switch turned on (after the user confirmed) or off.
  void toggle(bool on, Ui ui, std::function<void()> done = {});

private:
  void finish(bool on, Ui ui, std::function<void()> done);
  CampusSettings current() const;
  void store(const CampusSettings& s);

  StateHolders& m_holders;
  Selectors& m_selectors;
  AppController& m_controller;
  Preferences& m_preferences;
  FetchCampusHosts m_fetch;
};

}  // namespace lunvo::app::home

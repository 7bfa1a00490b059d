#pragma once
// The dashboard's node card: which node the card's group uses, its last delay as a coloured
// badge, and the node-picker sheet's own actions (download the subscription again, test the
// group's delays) with the one status line they report to. Picking a node in the sheet is the
// proxies screen's own behaviour; the card follows it through the selected-node holder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "account/user_state.h"

namespace lunvo::app {
class AppController;
class Selectors;
class StateHolders;
namespace views {
class ProxyActions;
}
}  // namespace lunvo::app

namespace lunvo::app::home {

// The group the card follows: the first name that is "GLOBAL" or holds it in upper case,
// else the first name; none without names.
std::optional<std::string> cardGroupName(const std::vector<std::string>& names);

enum class DelayTone { green, orange, red };
// For a measured delay of at least 1 ms: green to 99, orange to 199, red from 200.
DelayTone delayTone(std::int64_t ms);

struct ProxySelectorInput {
  std::vector<std::string> groupNames;
  account::SubscriptionStatus subscription;
  std::optional<std::string> selected;  // the card group's selected node
  bool groupExists = false;             // the card group is among the core's groups
  std::optional<std::int64_t> delay;    // as the delay holder gives it
};

struct ProxySelectorView {
  bool hasGroups = false;
  bool valid = false;
  std::string valueText;    // a catalogue key when valueIsKey
  bool valueIsKey = false;
  std::optional<std::int64_t> badge;  // shown only when set
  DelayTone tone = DelayTone::green;
};

ProxySelectorView proxySelectorView(const ProxySelectorInput& in);

enum class MessageKind { information = 0, success = 1, error = 2, progress = 3 };

class ProxySelectorModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasGroups READ hasGroups NOTIFY changed)
  Q_PROPERTY(bool valid READ valid NOTIFY changed)
  // The value line: a catalogue key when valueIsKey, else the text itself.
  Q_PROPERTY(QString valueText READ valueText NOTIFY changed)
  Q_PROPERTY(bool valueIsKey READ valueIsKey NOTIFY changed)
  // "" when no badge; else e.g. "85ms", with badgeTone "green", "orange" or "red".
  Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
  Q_PROPERTY(QString badgeTone READ badgeTone NOTIFY changed)
  // The group the sheet shows first (kept for the process, across openings).
  Q_PROPERTY(QString groupToShowFirst READ groupToShowFirst NOTIFY sheetChanged)
  // The sheet's status line: kind -1 while empty; text is messageKey's catalogue text
  // followed by ": " and messageDetail when there is a detail.
  Q_PROPERTY(int messageKind READ messageKind NOTIFY sheetChanged)
  Q_PROPERTY(QString messageKey READ messageKey NOTIFY sheetChanged)
  Q_PROPERTY(QString messageDetail READ messageDetail NOTIFY sheetChanged)

public:
  using StatusSource = std::function<account::SubscriptionStatus()>;
  ProxySelectorModel(StateHolders& holders, Selectors& selectors, AppController& controller,
                     views::ProxyActions& actions, StatusSource status, QObject* parent = nullptr);
  ~ProxySelectorModel() override;

  ProxySelectorView view() const;
  bool hasGroups() const { return view().hasGroups; }
  bool valid() const { return view().valid; }
  QString valueText() const { return QString::fromStdString(view().valueText); }
  bool valueIsKey() const { return view().valueIsKey; }
  QString badgeText() const;
  QString badgeTone() const;
  QString groupToShowFirst() const;
  int messageKind() const { return m_message ? static_cast<int>(m_message->kind) : -1; }
  QString messageKey() const { return m_message ? QString::fromStdString(m_message->key) : QString(); }
  QString messageDetail() const { return m_message ? QString::fromStdString(m_message->detail) : QString(); }

  // A tap on the card: the group to show first and an empty status line.
  Q_INVOKABLE void openSheet();
  // The sheet closed: a late answer of its actions changes nothing visible.
  Q_INVOKABLE void closeSheet();
  Q_INVOKABLE void updateSubscription();
  // False (nothing done) when the current mode shows no group.
  Q_INVOKABLE bool testDelays();
  void subscriptionChanged() { Q_EMIT changed(); }

Q_SIGNALS:
  void changed();
  void sheetChanged();

private:
  struct Message {
    MessageKind kind;
    std::string key;
    std::string detail;
  };
  void setMessage(std::optional<Message> m);
  void watchSelection();

  StateHolders& m_holders;
  Selectors& m_selectors;
  AppController& m_controller;
  views::ProxyActions& m_actions;
  StatusSource m_status;
  std::optional<Message> m_message;
  // Each opening of the sheet is one generation; answers of an older one are dropped.
  int m_generation = 0;
  std::optional<std::string> m_watched;
  QMetaObject::Connection m_selectedWatch;
  QMetaObject::Connection m_delayWatch;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::home

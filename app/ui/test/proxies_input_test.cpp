// The proxies screen driven by mouse events on the application's real window, with the
// stand-in core: the user's proxies style sorts by delay; the speed button tests the group on
// screen and, once every result is in, the cards stand in ascending delay; then a tap on a
// node of the select group sends exactly one "changeProxy" for it to the core. The core's
// side is read from the stand-in's log of what it received (LUNVO_STAND_IN_LOG).
//   run as the application itself: proxies_input.sh starts it under Xvfb with
//   --screen=fragments/proxies/ProxiesView
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include "account/user_state.h"
#include "screen_context.h"
#include "shell.h"
#include "state/holders.h"

Q_IMPORT_QML_PLUGIN(LunvoPlugin)

namespace {

using lunvo::app::ui::screenContext;

std::optional<int> g_result;

QQuickWindow* appWindow() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (auto* q = qobject_cast<QQuickWindow*>(w); q && q->isExposed()) { return q; }
  }
  return nullptr;
}

QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) { return nullptr; }
  if (root->objectName() == name && root->isVisible()) { return root; }
  for (QQuickItem* c : root->childItems()) {
    if (QQuickItem* f = findItem(c, name)) { return f; }
  }
  return nullptr;
}

struct Card {
  QString name;
  QString delayState;
  QString delayText;
  QQuickItem* item;
};

// The cards of a group view from top to bottom.
std::vector<Card> cards(QQuickWindow* w, const QString& group) {
  std::vector<Card> out;
  auto* view = findItem(w->contentItem(), "groupView_" + group);
  QQuickItem* content = view ? view->property("contentItem").value<QQuickItem*>() : nullptr;
  if (!content) { return out; }
  for (QQuickItem* c : content->childItems()) {
    if (c->isVisible() && c->objectName().startsWith("card_")) {
      out.push_back({c->objectName().mid(5), c->property("delayState").toString(), c->property("delayText").toString(), c});
    }
  }
  std::sort(out.begin(), out.end(), [](const Card& a, const Card& b) { return a.item->y() < b.item->y(); });
  return out;
}

// The shown delay of a card (0 while a test runs), or none while untested or failed.
std::optional<int> delayOf(const Card& c) {
  if (c.delayState == "testing") { return 0; }
  if (!c.delayText.endsWith(" ms")) { return std::nullopt; }
  return c.delayText.chopped(3).toInt();
}

// Tested cards first, in ascending delay; untested and failed ones after them.
bool sortedByDelay(const std::vector<Card>& cs) {
  bool tail = false;
  int last = -1;
  for (const Card& c : cs) {
    auto d = delayOf(c);
    if (!d) {
      tail = true;
      continue;
    }
    if (tail || *d < last) { return false; }
    last = *d;
  }
  return true;
}

QString describe(const std::vector<Card>& cs) {
  QStringList parts;
  for (const Card& c : cs) { parts << c.name + " (" + (c.delayText.isEmpty() ? c.delayState : c.delayText) + ")"; }
  return parts.join(", ");
}

// A picture of the window at this step, when LUNVO_INPUT_SHOTS names a folder.
void grab(QQuickWindow* w, const QString& name) {
  QString dir = qEnvironmentVariable("LUNVO_INPUT_SHOTS");
  if (dir.isEmpty()) { return; }
  QString path = dir + "/" + name + ".png";
  std::printf("picture %s: %s\n", qPrintable(path), w->grabWindow().save(path) ? "written" : "failed");
}

void click(QQuickWindow* w, QQuickItem* item) {
  QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// What reached the stand-in core: its received methods with their data.
std::vector<std::pair<QString, QString>> received() {
  std::vector<std::pair<QString, QString>> out;
  QFile f(qEnvironmentVariable("LUNVO_STAND_IN_LOG"));
  if (!f.open(QIODevice::ReadOnly)) { return out; }
  for (const QByteArray& line : f.readAll().split('\n')) {
    QJsonObject o = QJsonDocument::fromJson(line).object();
    if (!o.isEmpty()) { out.emplace_back(o["method"].toString(), o["data"].toString()); }
  }
  return out;
}

int count(const QString& method) {
  int n = 0;
  for (const auto& [m, d] : received()) { n += m == method; }
  return n;
}

void finish(int status, const QString& why) {
  std::printf("%s: %s\n", status == 0 ? "PASS" : "FAIL", qPrintable(why));
  std::fflush(stdout);
  g_result = status;
  QCoreApplication::exit(status);
}

// The run, one step at a time; each step polls until its condition holds or time runs out.
class Driver : public QObject {
public:
  Driver() {
    m_clock.start();
    connect(&m_tick, &QTimer::timeout, this, [this] { step(); });
    m_tick.start(100);
  }

private:
  using Step = std::function<bool(QQuickWindow*)>;  // true: go on to the next
  struct Stage {
    const char* what;
    int timeoutMs;
    Step run;
  };

  void step() {
    if (g_result) { return; }
    QQuickWindow* w = appWindow();
    if (m_stage >= m_stages.size()) { return; }
    const Stage& s = m_stages[m_stage];
    if (w && s.run(w)) {
      std::printf("ok: %s (%lld ms)\n", s.what, static_cast<long long>(m_clock.elapsed()));
      std::fflush(stdout);
      ++m_stage;
      m_stageStart = m_clock.elapsed();
      if (m_stage == m_stages.size()) { finish(0, "every step held"); }
      return;
    }
    if (m_clock.elapsed() - m_stageStart > s.timeoutMs) {
      QString now = w ? describe(cards(w, "Proxy")) : QString("no window");
      finish(1, QString("timed out: %1; cards: %2").arg(s.what, now));
    }
  }

  QElapsedTimer m_clock;
  QTimer m_tick;
  std::size_t m_stage = 0;
  qint64 m_stageStart = 0;
  std::vector<Card> m_before;
  qint64 m_clickedAt = 0;
  bool m_unfolding = false;
  bool m_explaining = false;

  std::vector<Stage> m_stages = {
      // The start-up's account refresh (which also re-reads the groups) runs before any press.
      {"the signed-in account's subscription and locked nodes are read", 20000,
       [](QQuickWindow* w) {
         auto* user = screenContext().userState;
         // The locked nodes' section is in place too, so no card moves under a press.
         return user && user->subscribeInfoState() == "data" && findItem(w->contentItem(), "lockedHeader");
       }},
      {"the select group's cards show the core's pushed delays", 20000,
       [](QQuickWindow* w) {
         auto cs = cards(w, "Proxy");
         int shown = 0;
         for (const Card& c : cs) { shown += c.delayState != "untested"; }
         // Six of the eight: London UK and DIRECT were never tested (Auto shows HK01's).
         return cs.size() == 8 && shown == 6;
       }},
      {"the user's proxies style sorts by delay: the cards re-sort", 10000,
       [this](QQuickWindow* w) {
         auto* h = screenContext().holders;
         if (!h) { return false; }
         if (h->proxiesStyleSettingProvider.value().sortType != lunvo::app::ProxiesSortType::delay) {
           auto style = h->proxiesStyleSettingProvider.value();
           style.sortType = lunvo::app::ProxiesSortType::delay;
           h->proxiesStyleSettingProvider.set(style);
           return false;
         }
         auto cs = cards(w, "Proxy");
         if (!sortedByDelay(cs)) { return false; }
         if (count("asyncTestDelay") != 0) {
           finish(1, "a delay test ran before the button was pressed");
           return false;
         }
         m_before = cs;
         std::printf("before: %s\n", qPrintable(describe(cs)));
         return true;
       }},
      {"a press on the speed button starts the group's delay test", 5000,
       [](QQuickWindow* w) {
         QQuickItem* button = findItem(w->contentItem(), "delayTestButton");
         if (!button) { return false; }
         click(w, button);
         return true;
       }},
      {"every node was asked for and the cards stand in ascending delay of the new results", 20000,
       [this](QQuickWindow* w) {
         if (count("asyncTestDelay") < 8) { return false; }
         auto cs = cards(w, "Proxy");
         bool allAnswered = std::all_of(cs.begin(), cs.end(), [](const Card& c) { return !c.delayText.isEmpty(); });
         if (allAnswered && cs.front().name != QString("Japan Tokyo 03")) {
           std::printf("all answered, not yet re-sorted: %s\n", qPrintable(describe(cs)));
         }
         if (!allAnswered || !sortedByDelay(cs)) { return false; }
         // The results differ from the pushed delays: the fastest node is now another one.
         if (cs.front().name == m_before.front().name || cs.front().name != QString("Japan Tokyo 03")) { return false; }
         std::printf("after: %s\n", qPrintable(describe(cs)));
         grab(w, "proxies-resorted-en");
         return true;
       }},
      {"a press on the locked nodes' header unfolds them", 5000,
       [this](QQuickWindow* w) {
         if (!m_unfolding) {
           QQuickItem* header = findItem(w->contentItem(), "lockedHeader");
           if (!header) { return false; }
           click(w, header);
           m_unfolding = true;
           return false;
         }
         QQuickItem* list = findItem(w->contentItem(), "lockedList");
         QQuickItem* card = findItem(w->contentItem(), QString::fromUtf8("locked_新加坡 IPLC 专线"));
         if (!list || !card || list->height() < card->height()) { return false; }
         grab(w, "proxies-locked-en");
         return true;
       }},
      {"a press on a locked node explains that a higher plan unlocks it", 5000,
       [this](QQuickWindow* w) {
         if (!m_explaining) {
           QQuickItem* card = findItem(w->contentItem(), QString::fromUtf8("locked_新加坡 IPLC 专线"));
           if (!card) { return false; }
           click(w, card);
           m_explaining = true;
           return false;
         }
         QQuickItem* title = findItem(w->contentItem(), "upgradeTitle");
         QQuickItem* sheet = title ? title->parentItem() : nullptr;
         if (!title || !sheet || sheet->opacity() < 1 || title->property("text").toString() != QString::fromUtf8("升级套餐解锁该节点")) {
           return false;
         }
         QTest::qWait(400);  // the sheet's entrance
         grab(w, "proxies-upgrade-en");
         QTest::keyClick(w, Qt::Key_Escape);
         return true;
       }},
      {"Escape closes the explanation and leaves the screen where it was", 5000,
       [](QQuickWindow* w) {
         if (findItem(w->contentItem(), "upgradeTitle") != nullptr) { return false; }
         QTest::qWait(300);  // a page leaving would be on its way by now
         if (cards(w, "Proxy").size() != 8) {
           finish(1, "Escape on the explanation also left the proxies screen");
           return false;
         }
         return true;
       }},
      {"no node change has reached the core yet", 1000, [](QQuickWindow*) { return count("changeProxy") == 0; }},
      {"a press on a node of the select group", 5000,
       [this](QQuickWindow* w) {
         for (const Card& c : cards(w, "Proxy")) {
           if (c.name == QString::fromUtf8("香港-02")) {
             click(w, c.item);
             m_clickedAt = m_clock.elapsed();
             return true;
           }
         }
         return false;
       }},
      {"exactly one changeProxy for that node reached the core", 10000,
       [this](QQuickWindow*) {
         // The change is debounced (600 ms): wait past it, then make sure no second one follows.
         if (m_clock.elapsed() - m_clickedAt < 2500) { return false; }
         int n = 0;
         bool right = false;
         for (const auto& [m, d] : received()) {
           if (m != "changeProxy") { continue; }
           ++n;
           QJsonObject o = QJsonDocument::fromJson(d.toUtf8()).object();
           right = o["group-name"].toString() == "Proxy" && o["proxy-name"].toString() == QString::fromUtf8("香港-02");
           std::printf("changeProxy %s\n", qPrintable(d));
         }
         if (n != 1 || !right) {
           finish(1, QString("changeProxy reached the core %1 times (right node: %2)").arg(n).arg(right));
         }
         return n == 1 && right;
       }},
  };
};

}  // namespace

static void startDriver() {
  // Made once the application object exists, on its event loop.
  QTimer::singleShot(0, [] { new Driver(); });
}
Q_COREAPP_STARTUP_FUNCTION(startDriver)

int main(int argc, char** argv) {
  int status = lunvo::app::ui::runApplication(argc, argv);
  return g_result.value_or(status == 0 ? 1 : status);
}

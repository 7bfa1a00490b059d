/*
 * Builds the feeds that QML creates for the live screens: a list model over the application's core
 * or ring, or over a silent substitute when the screen context has none. The constructors read the
 * context and the timers once, so both have to be set before QML creates a feed; what appears
 * later isn't picked up. Scroll offsets are process-wide variables, while models and substitutes
 * belong to their feed. Connections and requests also get their age words set again when the
 * locale changes.
 */
#include "live_lists.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QPointer>
#include <QtQml/qqml.h>

#include "controller/app_controller.h"
#include "l10n/catalogue.h"
#include "screen_context.h"
#include "ui_text.h"
#include "views/connections_model.h"
#include "views/logs_model.h"
#include "views/requests_model.h"

namespace lunvo::app::ui {

namespace {

// Not owned; null means systemTimers(). It is read while a feed is built, so a replacement has to
// be set before the feeds meant to use it.
Timers* g_timers = nullptr;
// Scroll positions outlive the pages: the next opening starts where the last scroll ended.
double g_requestsOffset = 0;
double g_logsOffset = 0;
constexpr std::size_t kRingCapacity = 1000;

// Stands in for the core when the views run without an application: a fetch that never
// answers leaves the list empty and schedules nothing.
class SilentSource final : public views::ConnectionSource {
public:
  void getConnections(std::function<void(Result<std::vector<Connection>>)>) override {}
  void closeConnection(const std::string&) override {}
  void closeConnections() override {}
};

template <class T>
std::unique_ptr<RingHolder<T>> ownRing() {
  // The holder starts from an empty list with room for kRingCapacity entries, and its second
  // callback does nothing, so no application state is touched.
  return std::make_unique<RingHolder<T>>([] { return std::make_shared<const FixedList<T>>(kRingCapacity); },
                                         [](const typename RingHolder<T>::Ptr&) {});
}

other::AgeWords ageWords() {
  other::AgeWords words;
  if (UiText* t = screenContext().text) {
    words = {.years = t->text("years"), .months = t->text("months"), .days = t->text("days"),
             .hours = t->text("hours"), .minutes = t->text("minutes"), .ago = t->text("ago"),
             .just = t->text("just")};
  }
  return words;
}

// Calls fn now and whenever the catalogue changes its locale, while receiver lives.
void followCatalogue(QObject* receiver, const std::function<void()>& fn) {
  // Runs before the catalogue is looked for, so the model has its words even where there is no
  // catalogue to follow.
  fn();
  UiText* t = screenContext().text;
  if (auto* catalogue = t ? qobject_cast<l10n::Catalogue*>(t->qmlObject()) : nullptr) {
    // With receiver as the context object the connection ends when the feed is destroyed, so the
    // raw model pointer held by fn isn't used after that.
    QObject::connect(catalogue, &l10n::Catalogue::changed, receiver, fn);
  }
}

}  // namespace

Timers& liveListTimers() { return g_timers ? *g_timers : systemTimers(); }
void setLiveListTimers(Timers* timers) { g_timers = timers; }

ConnectionsFeed::ConnectionsFeed(QObject* parent) : QObject(parent) {
  if (TarvoCore* core = screenContext().core) {
    m_source = std::make_unique<views::CoreConnectionSource>(*core);
  } else {
    m_source = std::make_unique<SilentSource>();
  }
  // The model is built on m_source, which therefore has to be set first. It is also declared first
  // in the class, so it is destroyed after the model.
  m_model = std::make_unique<views::ConnectionsModel>(*m_source, liveListTimers());
  // The unique_ptr is the owner. If the QML engine took the model for its own, garbage collection
  // would delete it a second time.
  QQmlEngine::setObjectOwnership(m_model.get(), QQmlEngine::CppOwnership);
  connect(m_model.get(), &views::ConnectionsModel::activeChanged, this, &ConnectionsFeed::activeChanged);
  followCatalogue(this, [model = m_model.get()] { model->setAgeWords(ageWords()); });
}

// Defined here because the header only forward-declares the model and source types, and unique_ptr
// needs the full type to delete them.
ConnectionsFeed::~ConnectionsFeed() = default;
QAbstractItemModel* ConnectionsFeed::model() const { return m_model.get(); }
bool ConnectionsFeed::active() const { return m_model->active(); }
void ConnectionsFeed::setActive(bool active) { m_model->setActive(active); }

RequestsFeed::RequestsFeed(QObject* parent) : QObject(parent) {
  RingHolder<Connection>* ring = nullptr;
  if (StateHolders* h = screenContext().holders) {
    // The application's ring is only borrowed; m_ownRing stays null in this case.
    ring = &h->requestsProvider;
  } else {
    m_ownRing = ownRing<Connection>();
    ring = m_ownRing.get();
  }
  m_model = std::make_unique<views::RequestsModel>(*ring, liveListTimers());
  QQmlEngine::setObjectOwnership(m_model.get(), QQmlEngine::CppOwnership);
  followCatalogue(this, [model = m_model.get()] { model->setAgeWords(ageWords()); });
}

RequestsFeed::~RequestsFeed() = default;
QAbstractItemModel* RequestsFeed::model() const { return m_model.get(); }
double RequestsFeed::savedOffset() const { return g_requestsOffset; }
void RequestsFeed::setSavedOffset(double offset) {
  // An unchanged offset emits nothing, so a binding that writes the value back doesn't go round in
  // circles.
  if (offset == g_requestsOffset) { return; }
  g_requestsOffset = offset;
  Q_EMIT savedOffsetChanged();
}

LogsFeed::LogsFeed(QObject* parent) : QObject(parent) {
  RingHolder<Log>* ring = nullptr;
  if (StateHolders* h = screenContext().holders) {
    ring = &h->logsProvider;
  } else {
    m_ownRing = ownRing<Log>();
    ring = m_ownRing.get();
  }
  m_model = std::make_unique<views::LogsModel>(*ring, liveListTimers());
  QQmlEngine::setObjectOwnership(m_model.get(), QQmlEngine::CppOwnership);
}

LogsFeed::~LogsFeed() = default;
QAbstractItemModel* LogsFeed::model() const { return m_model.get(); }
double LogsFeed::savedOffset() const { return g_logsOffset; }
void LogsFeed::setSavedOffset(double offset) {
  if (offset == g_logsOffset) { return; }
  g_logsOffset = offset;
  Q_EMIT savedOffsetChanged();
}

void LogsFeed::exportLogs(const QJSValue& done) {
  // The page can be closed while the export runs; the callbacks test this pointer and then stay
  // silent.
  QPointer<LogsFeed> self(this);
  auto answer = [self, done](QJSValueList args) mutable {
    if (!self || !done.isCallable()) { return; }
    done.call(args);
  };
  AppController* controller = screenContext().controller;
  QJSEngine* engine = qjsEngine(this);
  if (!controller || !engine) {
    // The error object can only be made by an engine, so without one done isn't called.
    if (engine) {
      QJSValue r = engine->newObject();
      r.setProperty("error", QStringLiteral("no application"));
      answer({r});
    }
    return;
  }
  controller->exportLogs([self, answer, engine](Result<bool> written) mutable {
    // Checked before the engine pointer is touched, since a destroyed feed has nobody left to
    // answer.
    if (!self) { return; }
    QJSValue r = engine->newObject();
    if (written) {
      // A false here still goes out as {written: false}; only a Result without a value becomes an
      // error.
      r.setProperty("written", *written);
    } else {
      r.setProperty("error", QString::fromStdString(written.error()));
    }
    answer({r});
  });
}

}  // namespace lunvo::app::ui

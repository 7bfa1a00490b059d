/*
 * Reduces pause and resume requests to one flag, delaying only the pause. Repeated requests change
 * nothing and emit no signal, because doPause() and doResume() return early when the flag already
 * has the wanted value.
 */
#include "render_control.h"

#include "common/timing.h"
#include "platform/log.h"

namespace lunvo::app::ui {

RenderControl::RenderControl(Debouncer& debouncer, QObject* parent) : QObject(parent), m_debouncer(debouncer) {}

// The pending callback captures `this`, so it must not outlive the object.
RenderControl::~RenderControl() { m_debouncer.cancel(DebounceTag::renderPause); }

void RenderControl::pause() {
  m_debouncer.call(
      DebounceTag::renderPause,
      [this]() -> std::optional<std::string> {
        doPause();
        return std::nullopt;
      },
      kPauseDelay);
}

void RenderControl::resume() {
  m_debouncer.cancel(DebounceTag::renderPause);
  doResume();
}

void RenderControl::active() {
  // The order matters: resume() cancels the pending pause, so it would also drop one requested
  // before it.
  resume();
  pause();
}

void RenderControl::doPause() {
  if (m_paused) { return; }
  m_paused = true;
  commonPrint().log("pause");
  Q_EMIT runningChanged();
}

void RenderControl::doResume() {
  if (!m_paused) { return; }
  m_paused = false;
  commonPrint().log("resume");
  Q_EMIT runningChanged();
}

}  // namespace lunvo::app::ui

#pragma once
// The recent requests (connections the core reported as they opened), newest first. The
// list follows the request ring, redrawn at most once per 300 ms however fast requests come
// (the last burst always shows in full). Rows are keyed by their arrival number, so a
// connection id the core reports twice still gives two rows.
#include "common/timing.h"
#include "state/holders.h"
#include "views/connection_rows.h"
#include "views/ring_mirror.h"

namespace lunvo::app::views {

class RequestsModel final : public ConnectionRowsModel {
  Q_OBJECT

public:
  RequestsModel(RingHolder<Connection>& requests, Timers& timers, QObject* parent = nullptr);

private:
  void show();

  RingHolder<Connection>& m_requests;
  RingMirror<Connection> m_mirror;
  Throttler m_throttle;
};

}  // namespace lunvo::app::views

#pragma once
// What the core manager asks of the application controller. The controller implements it; the
// manager only forwards the core's pushes and the changes of three derived states to it.
#include "models/protocol.h"

namespace lunvo::app {

class ControllerOps {
public:
  virtual ~ControllerOps() = default;
  // The current profile id changed: clears every delay, then applies the new current profile.
  virtual void handleChangeProfile() = 0;
  // Pushes the core-settings patch (is-patch true) 600 ms after the last call.
  virtual void updateTarvoConfigDebounce() = 0;
  // Fetches the proxy groups again 600 ms after the last call.
  virtual void updateGroupsDebounce() = 0;
  // Stores one delay result in the delay map.
  virtual void setDelay(const Delay& delay) = 0;
};

}  // namespace lunvo::app

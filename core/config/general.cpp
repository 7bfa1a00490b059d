#include "config/general.h"


namespace lunvo::config {
namespace {

// Until the control plane installs its own, the settings are only remembered, so a document
// read after a parse still sees the geodata mode that parse switched on.
class StoredGeneral final : public GeneralControl {
public:
  General Get() const override {
    std::lock_guard lk(mu_);
    return g_;
  }
  void Apply(const General& g) override {
    std::lock_guard lk(mu_);
    g_ = g;
  }

private:
  mutable std::mutex mu_;
  General g_;
};

std::mutex& ControlMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<GeneralControl>& ControlSlot() {
  static std::shared_ptr<GeneralControl> c = std::make_shared<StoredGeneral>();
  return c;
}

}  // namespace

std::shared_ptr<GeneralControl> DefaultGeneralControl() {
  std::lock_guard lk(ControlMu());
  return ControlSlot();
}

void SetGeneralControl(std::shared_ptr<GeneralControl> control) {
  std::lock_guard lk(ControlMu());
  ControlSlot() = control ? std::move(control) : std::make_shared<StoredGeneral>();
}

std::function<void()> temporaryUpdateGeneral(const General& g) {
  auto control = DefaultGeneralControl();
  General previous = control->Get();
  control->Apply(g);
  return [control, previous = std::move(previous)] { control->Apply(previous); };
}

}  // namespace lunvo::config

#pragma once
// The running application: every process-wide service made in the start-up order, the root's
// periodic tasks and the managers that connect the desktop to the controller.
namespace lunvo::app::ui {

// The process entry: returns the exit status.
int runApplication(int argc, char** argv);

}  // namespace lunvo::app::ui

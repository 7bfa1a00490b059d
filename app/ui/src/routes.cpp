/*
 * Keeps the route table and finds entries by exact match: "/tickets" is found, "/tickets/" gives
 * null. The table is built on first use and stays constant, so pointers from findRoute() can be
 * kept while the application runs.
 */
#include "routes.h"

namespace lunvo::app::ui {

const std::vector<Route>& routes() {
  // Only /editor has a fixed title; the other rows leave it empty and give a catalogue key.
  static const std::vector<Route> table = {
      {"/", "LoginPage", "login", ""},
      {"/home", "HomePage", "dashboard", ""},
      {"/editor", "EditorPage", "", "编辑器"},
      {"/login", "LoginPage", "login", ""},
      {"/register", "RegisterPage", "register", ""},
      {"/reset_password", "ResetPasswordPage", "resetPassword", ""},
      {"/customer_service", "CustomerServicePage", "onlineCustomerService", ""},
      {"/tickets", "TicketListPage", "myTickets", ""},
      {"/ticket_detail", "TicketDetailPage", "ticketDetail", "", true},
      {"/traffic_detail", "TrafficDetailPage", "trafficDetail", ""},
      {"/change_password", "ChangePasswordPage", "changePassword", ""},
      {"/invite_rewards", "InviteRewardsPage", "inviteRewards", ""},
  };
  return table;
}

const Route* findRoute(std::string_view path) {
  for (const Route& r : routes()) {
    if (r.path == path) { return &r; }
  }
  return nullptr;
}

}  // namespace lunvo::app::ui

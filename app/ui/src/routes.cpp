/*
 * Keeps the route table in one constant vector, built on the first call of routes(), and
 * findRoute() scans it for a path. Nothing changes the vector afterwards, so the pointers
 * findRoute() hands out stay valid until static objects are destroyed at exit.
 */
#include "routes.h"

namespace lunvo::app::ui {

const std::vector<Route>& routes() {
  // Rows are filled by position in the order of Route's members, so two swapped strings still
  // compile. "/editor" leaves titleKey empty and so uses its fixed title.
  static const std::vector<Route> table = {
      {"/", "LoginPage", "login", "", false, "pages/LoginPage"},
      {"/home", "HomePage", "dashboard", "", false, "pages/HomePage"},
      {"/editor", "EditorPage", "", "编辑器", false, "pages/editor/EditorPage"},
      {"/login", "LoginPage", "login", "", false, "pages/LoginPage"},
      {"/register", "RegisterPage", "register", "", false, "pages/RegisterPage"},
      {"/reset_password", "ResetPasswordPage", "resetPassword", "", false, "pages/ResetPasswordPage"},
      {"/traffic_detail", "TrafficDetailPage", "trafficDetail", "", false, "pages/TrafficDetailPage"},
      {"/change_password", "ChangePasswordPage", "changePassword", "", false, "pages/ChangePasswordPage"},
      // The commerce pages: the order list, a plan's purchase page (argument: the plan's
      // detail) and the checkout of an order (argument: its trade number).
      {"/orders", "OrderListPage", "orders", "", false, "pages/shop/OrdersView"},
      {"/plan_detail", "PlanDetailPage", "planDetail", "", false, "pages/shop/PlanDetailPage"},
      {"/payment", "PaymentPage", "orderPayment", "", false, "pages/shop/PaymentPage"},
      // The support pages.
      {"/customer_service", "CustomerServicePage", "onlineCustomerService", "", false, "pages/support/CustomerServicePage"},
      {"/tickets", "TicketListPage", "myTickets", "", false, "pages/support/TicketListPage"},
      {"/ticket_detail", "TicketDetailPage", "ticketDetail", "", true, "pages/support/TicketDetailPage"},
      {"/invite_rewards", "InviteRewardsPage", "inviteRewards", "", false, "pages/support/InviteRewardsPage"},
      {"/notices", "NoticePage", "noticeCenter", "", false, "pages/support/NoticePage"},
  };
  return table;
}

const Route* findRoute(std::string_view path) {
  for (const Route& r : routes()) {
    // The whole path must match, case included: "/orders" is found, "/orders/" and "/Orders" are
    // not. With a duplicated path the earlier row wins.
    if (r.path == path) { return &r; }
  }
  // An unknown path is an ordinary answer, so test for null before use; runApplication() ends with
  // status 2 on it.
  return nullptr;
}

}  // namespace lunvo::app::ui

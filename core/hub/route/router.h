#pragma once
// The controller's router: the route table of one server, the first look at every request
// (the relay and Host refusals, CORS: cors.cpp) and the authentication check before dispatch.
// Internal to the controller.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/route/internal.h"

namespace lunvo::hub::route {

class Router {
public:
  struct Entry {
    RouteEntry route;
    bool auth = false;
    bool mountPrefix = false;  // matches the path and everything below it
  };
  Config cfg;
  std::vector<Entry> entries;

  // The first look at every request: refusals that no origin or secret lifts, then CORS.
  // Returns true when the request was answered here.
  bool screen(Exchange& ex) const;
  // Finds the handler; fills ex's reply when there is none.
  Handler dispatch(Exchange& ex) const;

  bool sameOrigin(const Exchange& ex, std::string_view origin) const;
  bool originAllowed(std::string_view origin) const;
  // Returns true when the CORS layer answered the request itself.
  bool applyCors(Exchange& ex) const;
  bool allowAll() const;
  static std::vector<std::string> splitList(std::string_view s);
  bool authorized(const Exchange& ex) const;
};

// The router of a server with these settings: the control routes, the UI folder's files and
// the DNS-over-HTTPS path.
std::shared_ptr<Router> buildRouter(const Config& cfg);

// The UI folder as a static file server (static_files.cpp), mounted at "/ui/".
Task<void> uiFiles(std::shared_ptr<Exchange> ex, std::string folder);

// The non-empty segments of a path.
std::vector<std::string_view> splitPath(std::string_view p);

}  // namespace lunvo::hub::route

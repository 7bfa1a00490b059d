/*
 * Provides the built-in English message lookup, which ControllerServices uses as its default
 * catalogue.
 */
#include "controller/controller_services.h"

#include <map>

namespace lunvo::app {

std::string englishText(std::string_view key) {
  // Built once, on the first call. Keys and values are views of string literals, which live as
  // long as the program, so nothing is copied into the table.
  static const std::map<std::string_view, std::string_view> table{
      {"tip", "tip"},
      {"cancel", "Cancel"},
      {"confirm", "Confirm"},
      {"add", "Add"},
      {"profile", "Profile"},
      {"create", "Create"},
      {"doYouWantToPass", "Do you want to pass"},
      {"cacheCorrupt", "The cache is corrupt. Do you want to clear it?"},
      {"checkUpdate", "Check for updates"},
      {"checkUpdateError", "The current application is already the latest version"},
      {"discoverNewVersion", "Discover the new version"},
      {"goDownload", "Go to download"},
      {"unableToOpenLink", "Unable to open link"},
      {"portableTunUnsupportedTitle", "TUN is not available in the portable version"},
      {"portableTunUnsupportedDesc",
       "The portable version does not support TUN mode. System proxy mode works normally.\n\nTo use TUN mode, "
       "please use the installer version on a computer where you have administrator rights."},
  };
  // An unlisted key comes back as its own text, so a caller never gets an empty message for a
  // missing entry. The result is an owned copy.
  auto it = table.find(key);
  return std::string(it == table.end() ? key : it->second);
}

}  // namespace lunvo::app

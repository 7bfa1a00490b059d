#pragma once
// A core transport that records request lines; the test answers them through handleResult.
#include <cstddef>
#include <string>
#include <vector>

#include "bridge/tarvo_handler.h"
#include "common/json.h"

namespace lunvo::app::testing {

class RecordingHandler final : public TarvoHandler {
public:
  using TarvoHandler::TarvoHandler;
  std::vector<Json> sent;
  void sendMessage(const std::string& text) override { sent.push_back(*json::parse(text)); }
  std::vector<Json> sentOf(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& s : sent) {
      if (s["method"] == method) { out.push_back(s); }
    }
    return out;
  }
  // Answers the given request line, or the i-th one sent.
  void reply(const Json& request, Json data) {
    handleResult(*ActionResult::fromJson(Json{{"id", request["id"]}, {"method", request["method"]}, {"data", data}}));
  }
  void reply(std::size_t i, Json data) { reply(sent.at(i), std::move(data)); }
};

}  // namespace lunvo::app::testing

#pragma once
// A core transport for tests that answers on the spot: every request line is recorded, and a
// method answers with its scripted reply (or the request's own default value). A held method
// keeps its requests pending until the test releases them, so a test can look at what happens
// while the core has not answered yet.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridge/tarvo_handler.h"

namespace lunvo::app::testing {

class ScriptedCore final : public TarvoHandler {
public:
  struct Request {
    ActionMethod method;
    Json data;
    std::string id;
  };
  using Responder = std::function<Json(const Json& data)>;

  using TarvoHandler::TarvoHandler;

  std::vector<Request> sent;
  std::map<ActionMethod, Responder> answers;
  std::set<ActionMethod> held;

  void answer(ActionMethod m, Json value) {
    answers[m] = [value](const Json&) { return value; };
  }

  void sendMessage(const std::string& text) override {
    Json j = *json::parse(text);
    auto method = enumFromName<ActionMethod>(j["method"].get<std::string>()).value_or(ActionMethod::message);
    Request r{method, j["data"], j["id"].get<std::string>()};
    sent.push_back(r);
    if (held.contains(method)) {
      m_waiting.push_back({r, j["default-value"]});
      return;
    }
    auto it = answers.find(method);
    reply(r, it != answers.end() ? it->second(r.data) : j["default-value"]);
  }

  // Answers the oldest held request of the method; false when none is waiting.
  bool release(ActionMethod m, std::optional<Json> value = std::nullopt) {
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
      if (it->request.method != m) { continue; }
      auto [request, def] = *it;
      m_waiting.erase(it);
      auto a = answers.find(m);
      reply(request, value ? *value : (a != answers.end() ? a->second(request.data) : def));
      return true;
    }
    return false;
  }

  std::size_t count(ActionMethod m) const {
    std::size_t n = 0;
    for (const auto& r : sent) { n += r.method == m ? 1 : 0; }
    return n;
  }
  std::vector<Request> of(ActionMethod m) const {
    std::vector<Request> out;
    for (const auto& r : sent) {
      if (r.method == m) { out.push_back(r); }
    }
    return out;
  }
  std::vector<ActionMethod> methods() const {
    std::vector<ActionMethod> out;
    for (const auto& r : sent) { out.push_back(r.method); }
    return out;
  }

private:
  void reply(const Request& r, const Json& data) {
    auto result = ActionResult::fromJson(Json{{"id", r.id}, {"method", std::string(enumName(r.method))}, {"data", data}});
    handleResult(*result);
  }
  struct Waiting {
    Request request;
    Json defaultValue;
  };
  std::vector<Waiting> m_waiting;
};

}  // namespace lunvo::app::testing

#include "adapters/agents/opencode/routes.hpp"

namespace qz::adapters::agents::opencode::routes {

Request config(Dir d) { return http::get({"config"}, d, "GET /config"); }
Request providers(Dir d) { return http::get({"config", "providers"}, d, "GET /config/providers"); }
Request agents(Dir d) { return http::get({"agent"}, d, "GET /agent"); }
Request sessions(Dir d) { return http::get({"session"}, d, "GET /session"); }
Request session(Id id, Dir d) { return http::get({"session", id}, d, "GET /session/{id}"); }
Request messages(Id id, Dir d) { return http::get({"session", id, "message"}, d, "GET /session/{id}/message"); }
Request session_diff(Id id, Dir d, const std::string& since, std::chrono::milliseconds limit) {
  auto r = http::get({"session", id, "diff"}, d, "GET /session/{id}/diff", limit);
  r.query.emplace_back("messageID", since);
  return r;
}
Request session_status(Dir d) { return http::get({"session", "status"}, d, "GET /session/status"); }
Request permissions(Dir d) { return http::get({"permission"}, d, "GET /permission"); }
Request questions(Dir d) { return http::get({"question"}, d, "GET /question"); }
Request create_session(Dir d, json::Value body) { return http::post({"session"}, d, std::move(body), "POST /session"); }
Request fork_session(Id id, Dir d) {
  return http::post({"session", id, "fork"}, d, json::Value::object(), "POST /session/{id}/fork");
}
Request send_message(Id id, Dir d, json::Value body) {
  return http::post({"session", id, "message"}, d, std::move(body), "POST /session/{id}/message", std::nullopt);
}
Request abort_session(Id id, Dir d) {
  return http::post({"session", id, "abort"}, d, std::nullopt, "POST /session/{id}/abort");
}
Request permission_reply(Id request, Dir d, json::Value body) {
  return http::post({"permission", request, "reply"}, d, std::move(body), "POST /permission/{requestID}/reply");
}
Request question_reply(Id request, Dir d, json::Value body) {
  return http::post({"question", request, "reply"}, d, std::move(body), "POST /question/{requestID}/reply");
}
Request question_reject(Id request, Dir d) {
  return http::post({"question", request, "reject"}, d, std::nullopt, "POST /question/{requestID}/reject");
}
Request doc() {
  Request r;
  r.path = {"doc"};
  r.timeout = std::chrono::seconds(2);
  r.label = "GET /doc";
  return r;
}

}  // namespace qz::adapters::agents::opencode::routes

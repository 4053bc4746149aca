#pragma once
// A stand-in of the OpenAI Responses API for `codex app-server`: each POST /v1/responses takes the first
// routed reply whose test matches it (a sub-agent's requests), else the next scripted reply (a streamed
// answer of text, reasoning, tool calls, or an HTTP failure), and a plain text answer once the script is
// used up. `configure` writes the Codex configuration that points a model provider at it, without retries
// so a failure reaches the turn at once.

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http_stub.hpp"
#include "support/json/json.hpp"

namespace qz::testing::codex {

struct Usage {
  std::uint64_t input = 100, cached = 20, output = 10, reasoning = 3;
};

class ModelService {
 public:
  using Reply = std::function<StubReply(const StubRequest&)>;

  ModelService() {
    stub.route("POST", "/v1/responses", [this](const StubRequest& r) {
      // Title turns of a chat's side thread answer apart from the script.
      if (is_title(r)) return text("{\"title\":\"" + title_ + "\"}")(r);
      Reply next;
      {
        std::lock_guard l(m_);
        for (auto it = routed_.begin(); it != routed_.end(); ++it)
          if (it->first(r)) {
            next = std::move(it->second);
            routed_.erase(it);
            break;
          }
        if (!next && !script_.empty()) {
          next = std::move(script_.front());
          script_.pop_front();
        }
      }
      return next ? next(r) : text("ok")(r);
    });
  }

  void then(Reply r) {
    std::lock_guard l(m_);
    script_.push_back(std::move(r));
  }

  // A reply for the first request that `match` accepts, ahead of the script.
  void when(std::function<bool(const StubRequest&)> match, Reply r) {
    std::lock_guard l(m_);
    routed_.emplace_back(std::move(match), std::move(r));
  }

  // `features`: Codex features switched on besides the defaults.
  void configure(const std::filesystem::path& codex_home, const std::string& model = "gpt-5.5",
                 const std::vector<std::string>& features = {}) const {
    std::filesystem::create_directories(codex_home);
    std::ofstream config(codex_home / "config.toml");
    for (const auto& f : features) config << "features." << f << " = true\n";
    config << "model = \"" << model << "\"\n"
           << "model_provider = \"stand_in\"\n"
           << "[model_providers.stand_in]\n"
           << "name = \"stand-in\"\n"
           << "base_url = \"" << stub.origin() << "/v1\"\n"
           << "wire_api = \"responses\"\n"
           << "requires_openai_auth = false\n"
           << "request_max_retries = 0\n"
           << "stream_max_retries = 0\n";
  }

  // The requests of chat turns that reached the service (title turns left out).
  std::vector<StubRequest> turns() const {
    std::vector<StubRequest> out;
    for (auto& r : stub.requests())
      if (r.path() == "/v1/responses" && !is_title(r)) out.push_back(r);
    return out;
  }
  static bool is_title(const StubRequest& r) {
    return r.body.find("Generate a concise, single-line task title") != std::string::npos;
  }
  // What title turns answer (set before the first one).
  void title(std::string t) { title_ = std::move(t); }

  // ---- replies ----------------------------------------------------------------------------------------
  static std::string event(const json::Value& data) { return data.dump(); }

  // Streams `items` (whole output items) and completes the response with `usage`; `before` runs after the
  // response was created (a gate to hold the turn open).
  static Reply stream(std::vector<json::Value> items, Usage usage = {}, std::function<void()> before = {}) {
    return [items = std::move(items), usage, before](const StubRequest&) {
      return StubReply::sse([items, usage, before](StubStream& s) {
        s.event("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})");
        if (before) before();
        write_items(s, items);
        json::Value u = json::Value::object();
        u["input_tokens"] = usage.input;
        u["input_tokens_details"] = {{"cached_tokens", usage.cached}};
        u["output_tokens"] = usage.output;
        u["output_tokens_details"] = {{"reasoning_tokens", usage.reasoning}};
        u["total_tokens"] = usage.input + usage.output;
        json::Value completed = json::Value::object();
        completed["type"] = "response.completed";
        completed["response"] = {{"id", "resp_1"}, {"usage", u}};
        s.event("response.completed", completed.dump());
      });
    };
  }

  // Streams `done` (whole output items), then starts message `id` and streams `pieces` of its text, and then
  // waits in `hold`: while it waits, the turn has an open item. The response never ends.
  static Reply held(std::vector<json::Value> done, std::vector<std::string> pieces, std::function<void()> hold,
                    std::string id = "msg_held") {
    return [done = std::move(done), pieces = std::move(pieces), hold, id](const StubRequest&) {
      return StubReply::sse([done, pieces, hold, id](StubStream& s) {
        s.event("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})");
        write_items(s, done);
        const int index = static_cast<int>(done.size());
        json::Value added = {
            {"type", "response.output_item.added"},
            {"output_index", index},
            {"item", {{"type", "message"}, {"id", id}, {"role", "assistant"}, {"content", json::Value::array()}}}};
        s.event("response.output_item.added", added.dump());
        for (const auto& piece : pieces) {
          json::Value d = {{"type", "response.output_text.delta"},
                           {"item_id", id},
                           {"output_index", index},
                           {"content_index", 0},
                           {"delta", piece}};
          s.event("response.output_text.delta", d.dump());
        }
        hold();
      });
    };
  }

  static json::Value message(const std::string& text, const std::string& id = "msg_1") {
    return json::Value{
        {"type", "message"},
        {"id", id},
        {"role", "assistant"},
        {"status", "completed"},
        {"content",
         json::Value::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::Value::array()}}})}};
  }
  static json::Value reasoning(const std::string& summary) {
    return json::Value{{"type", "reasoning"},
                       {"id", "rs_1"},
                       {"summary", json::Value::array({{{"type", "summary_text"}, {"text", summary}}})}};
  }
  // A shell call that asks to run outside the sandbox, so it needs the user's approval.
  static json::Value shell(const std::string& cmd, const std::string& call = "call_1") {
    json::Value args = {
        {"cmd", cmd}, {"sandbox_permissions", "require_escalated"}, {"justification", "needs approval"}};
    return json::Value{{"type", "function_call"},
                       {"id", "fc_" + call},
                       {"call_id", call},
                       {"name", "exec_command"},
                       {"arguments", args.dump()}};
  }
  static json::Value patch(const std::string& body, const std::string& call = "call_2") {
    return json::Value{{"type", "custom_tool_call"},
                       {"id", "ct_" + call},
                       {"call_id", call},
                       {"name", "apply_patch"},
                       {"input", body}};
  }

  // A call of one of Codex's function tools (`ns`: the tool's namespace, for grouped tools).
  static json::Value call(const std::string& name, const json::Value& args, const std::string& call,
                          const std::string& ns = "") {
    json::Value c{
        {"type", "function_call"}, {"id", "fc_" + call}, {"call_id", call}, {"name", name}, {"arguments", args.dump()}};
    if (!ns.empty()) c["namespace"] = ns;
    return c;
  }
  // A web search the service ran itself.
  static json::Value web_search(const std::string& query) {
    return json::Value{{"type", "web_search_call"},
                       {"id", "ws_1"},
                       {"status", "completed"},
                       {"action", {{"type", "search"}, {"query", query}}}};
  }
  // What Codex sent the model as the output of call `call`, when the request carries it.
  static std::optional<std::string> call_output(const StubRequest& r, const std::string& call) {
    auto body = json::parse(r.body);
    if (!body.ok() || !body.value().contains("input")) return std::nullopt;
    for (const auto& item : body.value()["input"])
      if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == call &&
          item.contains("output") && item["output"].is_string())
        return item["output"].get<std::string>();
    return std::nullopt;
  }

  static Reply text(const std::string& t, Usage usage = {}) { return stream({message(t)}, usage); }
  static Reply failure(int status, std::string body) {
    return [status, body](const StubRequest&) { return StubReply::json(status, body); };
  }

 private:
  // Each whole output item as the service streams it: added, a message's text in pieces, done.
  static void write_items(StubStream& s, const std::vector<json::Value>& items) {
    int index = 0;
    for (const auto& item : items) {
      json::Value added = json::Value::object();
      added["type"] = "response.output_item.added";
      added["output_index"] = index;
      json::Value shell = item;
      if (shell.value("type", "") == "message") shell["content"] = json::Value::array();
      added["item"] = shell;
      s.event("response.output_item.added", added.dump());
      if (item.value("type", "") == "message") {
        std::string full = item["content"][0]["text"];
        for (std::size_t cut = 0; cut < full.size(); cut += 6) {
          json::Value d = json::Value::object();
          d["type"] = "response.output_text.delta";
          d["item_id"] = item["id"];
          d["output_index"] = index;
          d["content_index"] = 0;
          d["delta"] = full.substr(cut, 6);
          s.event("response.output_text.delta", d.dump());
        }
      }
      json::Value done = json::Value::object();
      done["type"] = "response.output_item.done";
      done["output_index"] = index++;
      done["item"] = item;
      s.event("response.output_item.done", done.dump());
    }
  }

  std::mutex m_;
  std::deque<Reply> script_;
  std::vector<std::pair<std::function<bool(const StubRequest&)>, Reply>> routed_;
  std::string title_ = "Stand-in title";

 public:
  // Last, so it goes first: its threads may still answer a request while the state above is destroyed.
  HttpStub stub;
};

}  // namespace qz::testing::codex

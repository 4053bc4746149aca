#pragma once
// A stand-in of the Anthropic model service for runs of the real Claude Code CLI: POST /v1/messages answers
// each agent request with the next scripted reply, streamed as the service's event sequence (text, thinking
// and tool_use blocks), or with an error status; count_tokens and the model listing answer at once. Requests
// that carry no tools (the CLI's own side queries: titles, summaries) get a short plain answer and take no
// reply from the script, so a test scripts only the agent's steps. With the script used up, an agent request
// gets the text "done".

#include <atomic>
#include <chrono>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_stub.hpp"
#include "support/json/json.hpp"
#include "support/json/writer.hpp"

namespace qz::testing {

struct ModelBlock {
  enum class Kind { text, thinking, tool_use };
  Kind kind = Kind::text;
  std::string text;   // the text, the thinking, or the tool's name
  std::string id;     // a tool_use block's id
  json::Value input;  // a tool_use block's input

  static ModelBlock say(std::string t) { return {Kind::text, std::move(t), {}, {}}; }
  static ModelBlock think(std::string t) { return {Kind::thinking, std::move(t), {}, {}}; }
  static ModelBlock tool(std::string id, std::string name, json::Value input) {
    return {Kind::tool_use, std::move(name), std::move(id), std::move(input)};
  }
};

struct ModelReply {
  std::vector<ModelBlock> blocks;
  std::uint64_t input_tokens = 100;
  std::uint64_t output_tokens = 5;
  // An error answer in place of the stream: the status and the service's error type
  // ("authentication_error", "rate_limit_error", "overloaded_error", ...).
  int status = 200;
  std::string error_type;
  // Text blocks stream in this many deltas, `pause` apart; when `gate` is set, the stream waits on it after
  // the first delta (so a test can act mid-stream).
  int deltas = 1;
  std::chrono::milliseconds pause{0};
  std::shared_ptr<StubGate> gate;
  // When set, the stream waits on it before its first event (a request the CLI may make or not, held
  // without showing anything).
  std::shared_ptr<StubGate> held;
  // When set, only a request whose last user message holds this text takes the reply (a sub-agent's
  // requests run beside the main agent's); a request takes a reply for it before the next unmarked one.
  std::string when;

  static ModelReply text(std::string t) {
    ModelReply r;
    r.blocks = {ModelBlock::say(std::move(t))};
    return r;
  }
  static ModelReply tool(std::string id, std::string name, json::Value input) {
    ModelReply r;
    r.blocks = {ModelBlock::tool(std::move(id), std::move(name), std::move(input))};
    return r;
  }
  static ModelReply error(int status, std::string type) {
    ModelReply r;
    r.status = status;
    r.error_type = std::move(type);
    return r;
  }
};

class AnthropicStub {
 public:
  AnthropicStub() {
    http_.route("POST", "/v1/messages", [this](const StubRequest& r) { return messages(r); });
    http_.route("POST", "/v1/messages/count_tokens",
                [](const StubRequest&) { return StubReply::json(200, R"({"input_tokens":42})"); });
    http_.route("GET", "/v1/models", [](const StubRequest&) {
      return StubReply::json(200,
                             R"({"data":[{"type":"model","id":"claude-sonnet-4-5","display_name":"Claude Sonnet 4.5",)"
                             R"("created_at":"2025-09-29T00:00:00Z"}],"has_more":false,"first_id":"claude-sonnet-4-5",)"
                             R"("last_id":"claude-sonnet-4-5"})");
    });
  }

  std::string base_url() const { return http_.origin(); }
  // The environment that points a CLI at this service with a dummy key.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"ANTHROPIC_BASE_URL", base_url()},
            {"ANTHROPIC_API_KEY", "sk-ant-test-dummy"},
            {"CLAUDE_CODE_MAX_RETRIES", "0"}};
  }

  void push(ModelReply r) {
    std::lock_guard lock(m_);
    script_.push_back(std::move(r));
  }
  // The bodies of the agent requests answered so far, in order.
  std::vector<json::Value> agent_requests() const {
    std::lock_guard lock(m_);
    return agent_;
  }
  std::size_t agent_request_count() const {
    std::lock_guard lock(m_);
    return agent_.size();
  }
  HttpStub& http() { return http_; }

 private:
  static std::string sse_line(const json::Value& v) { return json::dump(v); }

  StubReply messages(const StubRequest& req) {
    auto parsed = json::parse(req.body);
    if (!parsed.ok() || !parsed.value().is_object())
      return StubReply::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})");
    json::Value body = std::move(parsed).value();
    auto tools = body.find("tools");
    const bool agent = tools != body.end() && tools->is_array() && !tools->empty();
    auto st = body.find("stream");
    const bool stream = st != body.end() && st->is_boolean() && st->get<bool>();
    std::string model =
        body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "claude-sonnet-4-5";
    ModelReply reply = ModelReply::text(agent ? "done" : "Stub title");
    if (!agent) {
      // Side queries cost nothing here: the CLI counts one in whichever turn is open when it ends, which
      // would make a turn's usage depend on timing.
      reply.input_tokens = 0;
      reply.output_tokens = 0;
    }
    if (agent) {
      const std::string last = last_user_message(body);
      std::lock_guard lock(m_);
      agent_.push_back(body);
      auto pick = std::find_if(script_.begin(), script_.end(), [&](const ModelReply& r) {
        return !r.when.empty() && last.find(r.when) != std::string::npos;
      });
      if (pick == script_.end())
        pick = std::find_if(script_.begin(), script_.end(), [](const ModelReply& r) { return r.when.empty(); });
      if (pick != script_.end()) {
        reply = std::move(*pick);
        script_.erase(pick);
      }
    }
    if (reply.status != 200) {
      json::Value err = json::Value::object(
          {{"type", "error"},
           {"error", json::Value::object({{"type", reply.error_type}, {"message", "stub: " + reply.error_type}})}});
      return StubReply::json(reply.status, json::dump(err));
    }
    const std::string id = "msg_stub_" + std::to_string(++ids_);
    if (!stream) {
      json::Value content = json::Value::array();
      for (const auto& b : reply.blocks) content.push_back(whole_block(b));
      json::Value msg = message(id, model, reply);
      msg["content"] = std::move(content);
      msg["stop_reason"] = stop_reason(reply);
      return StubReply::json(200, json::dump(msg));
    }
    return StubReply::sse([reply = std::move(reply), id, model](StubStream& out) {
      if (reply.held) reply.held->wait(std::chrono::seconds(60));
      json::Value start = json::Value::object({{"type", "message_start"}, {"message", message(id, model, reply)}});
      if (!out.event("message_start", sse_line(start))) return;
      bool gated = false;
      for (std::size_t i = 0; i < reply.blocks.size(); ++i) {
        const auto& b = reply.blocks[i];
        json::Value opening = whole_block(b);
        if (b.kind == ModelBlock::Kind::text) opening["text"] = "";
        if (b.kind == ModelBlock::Kind::thinking) opening["thinking"] = "";
        if (b.kind == ModelBlock::Kind::tool_use) opening["input"] = json::Value::object();
        out.event(
            "content_block_start",
            sse_line(json::Value::object({{"type", "content_block_start"}, {"index", i}, {"content_block", opening}})));
        auto delta = [&](json::Value d) {
          return out.event(
              "content_block_delta",
              sse_line(json::Value::object({{"type", "content_block_delta"}, {"index", i}, {"delta", d}})));
        };
        if (b.kind == ModelBlock::Kind::tool_use) {
          delta(json::Value::object({{"type", "input_json_delta"}, {"partial_json", json::dump(b.input)}}));
        } else if (b.kind == ModelBlock::Kind::thinking) {
          delta(json::Value::object({{"type", "thinking_delta"}, {"thinking", b.text}}));
          delta(json::Value::object({{"type", "signature_delta"}, {"signature", "c2lnbmF0dXJl"}}));
        } else {
          const int n = std::max(1, reply.deltas);
          const std::size_t step = (b.text.size() + n - 1) / n;
          for (std::size_t at = 0; at < b.text.size() || at == 0; at += std::max<std::size_t>(step, 1)) {
            if (!delta(json::Value::object({{"type", "text_delta"}, {"text", b.text.substr(at, step)}}))) return;
            if (reply.gate && !gated) {
              gated = true;
              reply.gate->wait(std::chrono::seconds(60));
            }
            if (reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
            if (b.text.empty()) break;
          }
        }
        if (!out.event("content_block_stop",
                       sse_line(json::Value::object({{"type", "content_block_stop"}, {"index", i}}))))
          return;
      }
      json::Value usage = json::Value::object({{"output_tokens", reply.output_tokens}});
      out.event("message_delta",
                sse_line(json::Value::object(
                    {{"type", "message_delta"},
                     {"delta", json::Value::object({{"stop_reason", stop_reason(reply)}, {"stop_sequence", nullptr}})},
                     {"usage", usage}})));
      out.event("message_stop", sse_line(json::Value::object({{"type", "message_stop"}})));
    });
  }

  static std::string last_user_message(const json::Value& body) {
    auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return {};
    for (auto it = messages->rbegin(); it != messages->rend(); ++it)
      if (it->is_object() && it->value("role", "") == "user") return json::dump((*it)["content"]);
    return {};
  }

  static std::string stop_reason(const ModelReply& r) {
    for (const auto& b : r.blocks)
      if (b.kind == ModelBlock::Kind::tool_use) return "tool_use";
    return "end_turn";
  }

  static json::Value message(const std::string& id, const std::string& model, const ModelReply& r) {
    return json::Value::object(
        {{"id", id},
         {"type", "message"},
         {"role", "assistant"},
         {"model", model},
         {"content", json::Value::array()},
         {"stop_reason", nullptr},
         {"stop_sequence", nullptr},
         {"usage", json::Value::object({{"input_tokens", r.input_tokens}, {"output_tokens", 1}})}});
  }

  static json::Value whole_block(const ModelBlock& b) {
    switch (b.kind) {
      case ModelBlock::Kind::text: return json::Value::object({{"type", "text"}, {"text", b.text}});
      case ModelBlock::Kind::thinking:
        return json::Value::object({{"type", "thinking"}, {"thinking", b.text}, {"signature", "c2lnbmF0dXJl"}});
      case ModelBlock::Kind::tool_use:
        return json::Value::object({{"type", "tool_use"}, {"id", b.id}, {"name", b.text}, {"input", b.input}});
    }
    return {};
  }

  mutable std::mutex m_;
  std::deque<ModelReply> script_;
  std::vector<json::Value> agent_;
  std::atomic<int> ids_{0};
  // Last, so it goes first: its threads may still answer a request (a side query the CLI sends as it ends)
  // while the state above is destroyed.
  HttpStub http_;
};

}  // namespace qz::testing

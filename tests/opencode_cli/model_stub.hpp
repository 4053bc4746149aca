#pragma once
// A stand-in of an OpenAI-compatible chat-completions service for OpenCode's provider, on the scripted HTTP
// stub: each model request takes the next scripted reply (streamed text, or a tool call), and OpenCode's
// own title requests get a fixed title. A reply may wait on a gate, so a test can act mid-turn.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_stub.hpp"

namespace qz::testing {

struct ModelReply {
  std::vector<std::string> text{};  // streamed text pieces
  std::string tool{};               // a tool call instead (name and JSON arguments)
  std::string tool_args{};
  std::shared_ptr<StubGate> gate{};  // when set, the stream pauses after its first piece until opened
};

class ModelStub {
 public:
  ModelStub() {
    http_.route("POST", "/v1/chat/completions", [this](const StubRequest& r) { return answer(r); });
  }

  std::string base_url() const { return http_.origin() + "/v1"; }
  HttpStub& http() { return http_; }

  void script(ModelReply reply) {
    std::lock_guard l(m_);
    replies_.push_back(std::move(reply));
  }

  // More members of the model m1's entry (",\"cost\":{...}").
  std::string m1_extra;
  // More models of the provider (",\"m2\":{...}").
  std::string more_models;

  // OpenCode's configuration with this service as the provider "stub" and its model "m1" (offering the
  // variants low and high) as the default.
  std::string opencode_config(const std::string& extra = "") const {
    return R"({"provider":{"stub":{"npm":"@ai-sdk/openai-compatible","name":"Stub","options":{"baseURL":")" +
           base_url() +
           R"(","apiKey":"k"},"models":{"m1":{"name":"M1","tool_call":true,"variants":{"high":{},"low":{}})" +
           m1_extra + "}" + more_models +
           R"(}}},)"
           R"("model":"stub/m1","autoupdate":false,"share":"disabled")" +
           extra + "}";
  }

  // Model requests that were not title requests.
  std::vector<StubRequest> turns() const {
    std::vector<StubRequest> out;
    for (auto& r : http_.requests())
      if (r.body.find("title generator") == std::string::npos) out.push_back(r);
    return out;
  }

 private:
  static std::string chunk(const std::string& delta, const std::string& finish = "null") {
    return R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":)" +
           delta + R"(,"finish_reason":)" + finish + "}]}";
  }
  static std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out + "\"";
  }

  StubReply answer(const StubRequest& r) {
    ModelReply reply;
    if (r.body.find("title generator") != std::string::npos) {
      reply.text = {"Stub title"};
    } else {
      std::lock_guard l(m_);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else {
        reply.text = {"(no more scripted replies)"};
      }
    }
    return StubReply::sse([reply](StubStream& out) {
      const std::string usage = R"(,"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})";
      if (!reply.tool.empty()) {
        out.event(
            "",
            chunk(
                R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":)" +
                quoted(reply.tool) + R"(,"arguments":)" + quoted(reply.tool_args) + "}}]}"));
        if (reply.gate) reply.gate->wait();
        std::string last = chunk("{}", "\"tool_calls\"");
        out.event("", last.substr(0, last.size() - 1) + usage + "}");
      } else {
        bool first = true;
        for (const auto& piece : reply.text) {
          out.event("", chunk(std::string(R"({)") + (first ? R"("role":"assistant",)" : "") + R"("content":)" +
                              quoted(piece) + "}"));
          if (first && reply.gate) reply.gate->wait();
          first = false;
        }
        std::string last = chunk("{}", "\"stop\"");
        out.event("", last.substr(0, last.size() - 1) + usage + "}");
      }
      out.event("", "[DONE]");
    });
  }

  std::mutex m_;
  std::deque<ModelReply> replies_;
  // Last, so it goes first: its threads may still answer a request while the state above is destroyed.
  HttpStub http_;
};

}  // namespace qz::testing

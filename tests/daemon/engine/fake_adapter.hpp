#pragma once
// A test adapter over the scripted fake harness: each chat's harness is a fake_harness child whose standard
// output lines are event payloads (JSON), and to whose standard input prompts, steers, interrupts and
// answers are written as JSON lines the script can expect.

#include <sys/types.h>

#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/adapter.hpp"
#include "support/rt/task.hpp"

namespace qz::engine::testing {

// The handle of a test adapter: nothing of its own beyond the base's answers.
struct FakeHandle : adapters::Handle {};

class FakeAdapter : public adapters::Adapter {
 public:
  // `script` is the fake harness's script for every chat this adapter starts.
  FakeAdapter(rt::Executor ex, std::string script);
  ~FakeAdapter() override;

  rt::awaitable<Result<adapters::HandlePtr>> start(adapters::SessionSpec spec) override;
  rt::awaitable<Result<adapters::HandlePtr>> resume(adapters::SessionSpec spec, std::string id) override;
  rt::awaitable<Result<adapters::HandlePtr>> fork(adapters::SessionSpec spec, std::string id) override;
  // Turn ids are "t-1", "t-2", … per adapter; the prompt line carries it as "turn".
  rt::awaitable<Result<std::string>> prompt(adapters::HandlePtr h, adapters::ContentBlocks content) override;
  rt::awaitable<Result<void>> steer(adapters::HandlePtr h, adapters::ContentBlocks content) override;
  rt::awaitable<Result<void>> interrupt(adapters::HandlePtr h, bool cancel_queued) override;
  rt::awaitable<Result<void>> respond(adapters::HandlePtr h, std::string approval_id,
                                      protocol::approvals::ApprovalDecision decision) override;
  rt::awaitable<Result<void>> set_model(adapters::HandlePtr h, std::string model) override;
  rt::awaitable<Result<void>> set_effort(adapters::HandlePtr h, std::string effort) override;
  // Model, effort and goal changes reach the harness as lines too ("op" names the operation).
  rt::awaitable<Result<void>> set_goal(adapters::HandlePtr h, std::string objective) override;
  rt::awaitable<Result<void>> clear_goal(adapters::HandlePtr h) override;
  // Unsupported unless set_title gave an answer.
  rt::awaitable<Result<std::optional<std::string>>> generate_title(adapters::HandlePtr h, std::string seed) override;
  protocol::session::Capabilities capabilities(const adapters::Handle& h) const override;
  adapters::EventStream events(adapters::Handle& h) override;
  rt::awaitable<Result<void>> shutdown(adapters::HandlePtr h) override;
  rt::awaitable<Result<void>> stop() override;
  // What busy_in_background answers for every chat; false until set.
  bool busy_in_background(const adapters::Handle&) const override { return busy_.load(); }
  // The label capabilities give the model "fake-1" from now on; none gives no model options.
  void set_model_label(std::optional<std::string> label);
  void set_busy(bool busy) { busy_.store(busy); }

  // Every line written to a harness, in order; and how often stop() ran.
  std::vector<std::string> sent();
  int stops();
  // The harness session ids fork() was asked to fork from, in order.
  std::vector<std::string> forks();
  // Writes a line to the chat's harness, as the tests' own hand.
  Result<void> write_for_test(const adapters::HandlePtr& h, std::string line) {
    return write(h, std::move(line), "test");
  }
  // Makes the next operations of this name fail.
  void fail(std::string operation, std::string message);
  void fail(std::string operation, Error error);
  void heal(const std::string& operation);
  // What generate_title answers from now on; and every seed it was given.
  void set_title(Result<std::optional<std::string>> answer);
  std::vector<std::string> title_seeds();
  int starts();

 private:
  struct Chat;
  Chat* chat_of(const adapters::Handle& h);
  Result<void> write(const adapters::HandlePtr& h, std::string line, const std::string& op);

  rt::Executor ex_;
  rt::TaskGroup tasks_;  // every chat's reader and writer
  std::string script_;
  std::mutex m_;
  std::map<const void*, std::shared_ptr<Chat>> chats_;
  std::vector<std::string> sent_;
  std::map<std::string, Error> failures_;
  std::optional<Result<std::optional<std::string>>> title_;
  std::vector<std::string> seeds_;
  std::atomic<bool> busy_{false};
  mutable std::mutex label_mutex_;
  std::optional<std::string> model_label_;
  std::vector<std::string> forks_;
  int stops_ = 0;
  int starts_ = 0;
  int turns_ = 0;
};

}  // namespace qz::engine::testing

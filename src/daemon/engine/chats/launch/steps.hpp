#pragma once
// A launch (a chat made, forked or brought live) as a list of named steps run in order over one state, and
// its undo list: what a step made that a later failure must take back, written down as it is made and run
// newest first when a step fails. A step that fails takes back its own half-done work itself; the launch
// then answers that step's error. What outlives a failure by design (a folder left for a later start to
// sweep, a log kept for a row that was never written) is simply never put on the list.
//
//   constexpr launch::Step<Forking> kForking[] = {{"source", &Forking::check_source}, ...};
//   auto r = co_await launch::run<kForking>(state);

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::engine::launch {

class UndoList {
 public:
  using Undo = std::function<rt::awaitable<void>()>;

  // Written down once the thing it takes back exists.
  void push(std::string_view name, Undo undo) { undos_.emplace_back(name, std::move(undo)); }
  // What the list holds is kept from now on, whatever follows.
  void keep() { undos_.clear(); }
  // Takes back everything on the list, newest first; the list is empty afterwards.
  rt::awaitable<void> run() {
    while (!undos_.empty()) {
      Undo undo = std::move(undos_.back().second);
      undos_.pop_back();
      auto undoing = undo();
      co_await std::move(undoing);
    }
  }

 private:
  std::vector<std::pair<std::string_view, Undo>> undos_;
};

// One step over the launch's state `S`, a member coroutine of it. The state outlives the run (`run` holds
// it), so a step may use its members across its waits.
template <class S>
struct Step {
  std::string_view name;
  rt::awaitable<Result<void>> (S::*run)();
};

// Runs the steps of `Steps` (an array of Step<S> of static storage) in order until one fails; then the
// state's undo list (`S::undo`) is run and the failed step's error answered.
template <const auto& Steps, class S>
rt::awaitable<Result<void>> run(std::shared_ptr<S> state) {
  for (const Step<S>& step : Steps) {
    auto running = (state.get()->*step.run)();
    Result<void> done = co_await std::move(running);
    if (done.ok()) continue;
    auto undoing = state->undo.run();
    co_await std::move(undoing);
    co_return done;
  }
  co_return ok();
}

// Removes a launch's folder, and everything in it, off the runtime's threads; failures are ignored (a
// start-up sweep finds what is left).
rt::awaitable<void> remove_dir(std::filesystem::path dir);

}  // namespace qz::engine::launch

#pragma once
// The OpenCode adapter: every chat of one runtime (same environment, same collaboration setting) runs in
// one shared `opencode serve` on the loopback interface, driven over HTTP and followed through its event
// stream, one stream per working folder. The adapter object owns that server; a chat's handle holds the
// chat's state and a reference to the server. A chat has no child process of its own.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"
#include "adapters/handle.hpp"
#include "adapters/session_description.hpp"

namespace qz::adapters::agents::opencode::adapter {

struct SessionCtx;
struct OpencodeServer;

struct Options {
  std::string program = "opencode";  // looked up on the daemon's PATH unless it holds a "/"
  std::chrono::milliseconds listen_line_wait{15000};
  std::chrono::milliseconds health_limit{10000};
  std::chrono::milliseconds stop_grace{5000};
  std::chrono::milliseconds backoff_initial{200};
  std::chrono::milliseconds backoff_max{10000};
  // How long a turn whose message request has answered waits for the stream's idle report.
  std::chrono::milliseconds idle_grace{2000};
  // How long the session's change list may take to answer when a file change lacks its diff.
  std::chrono::milliseconds diff_limit{5000};
};

struct OpencodeHandle : Handle {
  // Unregisters the chat from the server and ends its event stream (as shutdown does).
  ~OpencodeHandle() override;
  // Once the server has ended, by its death or its stop.
  bool ended() const override;
  // The shared server's process: every chat of the runtime runs in it, so it is no chat's own root.
  std::optional<std::uint32_t> harness_pid() const override;

  std::shared_ptr<SessionCtx> session;
  std::shared_ptr<OpencodeServer> server;
};

class OpencodeAdapter : public Adapter {
 public:
  // Starts the runtime's server (with the collaboration plugin when `collab` is given) and returns once it
  // answers its health check.
  static rt::awaitable<Result<std::shared_ptr<OpencodeAdapter>>> start_server(session_spec::EnvPairs env,
                                                                              std::optional<RuntimeCollab> collab,
                                                                              Options opts = {});
  explicit OpencodeAdapter(std::shared_ptr<OpencodeServer> server) : server_(std::move(server)) {}
  ~OpencodeAdapter() override;

  rt::awaitable<Result<HandlePtr>> start(SessionSpec spec) override;
  rt::awaitable<Result<HandlePtr>> resume(SessionSpec spec, std::string harness_session_id) override;
  rt::awaitable<Result<HandlePtr>> fork(SessionSpec spec, std::string harness_session_id) override;
  rt::awaitable<Result<std::string>> prompt(HandlePtr h, ContentBlocks content) override;
  // Handed over once the server has the turn's user message.
  rt::awaitable<Result<TrackedPrompt>> prompt_tracked(HandlePtr h, ContentBlocks content) override;
  rt::awaitable<Result<void>> steer(HandlePtr h, ContentBlocks content) override;
  rt::awaitable<Result<void>> interrupt(HandlePtr h, bool cancel_queued) override;
  rt::awaitable<Result<void>> respond(HandlePtr h, std::string approval_id,
                                      protocol::approvals::ApprovalDecision decision) override;
  rt::awaitable<Result<void>> set_model(HandlePtr h, std::string model) override;
  rt::awaitable<Result<void>> set_effort(HandlePtr h, std::string effort) override;
  protocol::session::Capabilities capabilities(const Handle& h) const override;
  std::optional<std::string> harness_session_id(const Handle& h) const override;
  EventStream events(Handle& h) override;
  rt::awaitable<Result<void>> shutdown(HandlePtr h) override;
  rt::awaitable<Result<void>> stop() override;
  bool alive() const override;

  // The catalog of models and efforts the server offers in `cwd`.
  rt::awaitable<Result<protocol::session::ModelCatalog>> catalog(std::string cwd) const;
  // The server's address ("http://127.0.0.1:PORT") and its process group, for tests and logs.
  std::string base_url() const;
  std::uint32_t server_pid() const;

 private:
  rt::awaitable<Result<HandlePtr>> open(SessionSpec spec, std::optional<std::string> attach_id, bool replay);
  std::shared_ptr<OpencodeServer> server_;
};

}  // namespace qz::adapters::agents::opencode::adapter

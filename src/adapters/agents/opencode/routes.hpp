#pragma once
// Every request the adapter makes of `opencode serve`, with its label and time limit. (Built here, outside
// coroutine frames: GCC 12 miscompiles these braced initialisers inside coroutines.)

#include <optional>
#include <string>

#include "adapters/agents/opencode/http.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::opencode::routes {

using http::Request;
using Id = const std::string&;
using Dir = const std::string&;

Request config(Dir d);
Request providers(Dir d);
Request agents(Dir d);
Request sessions(Dir d);
Request session(Id id, Dir d);
Request messages(Id id, Dir d);
// The session's file changes since the message `since` (5 s).
Request session_diff(Id id, Dir d, const std::string& since, std::chrono::milliseconds limit);
Request session_status(Dir d);
Request permissions(Dir d);
Request questions(Dir d);
Request create_session(Dir d, json::Value body);
Request fork_session(Id id, Dir d);
Request send_message(Id id, Dir d, json::Value body);  // no time limit: a turn takes as long as it takes
Request abort_session(Id id, Dir d);
Request permission_reply(Id request, Dir d, json::Value body);
Request question_reply(Id request, Dir d, json::Value body);
Request question_reject(Id request, Dir d);
// The health check's GET /doc (2 s, no directory).
Request doc();

}  // namespace qz::adapters::agents::opencode::routes

#pragma once
// Parameter records of the terminal methods (`pty.open`, `pty.attach`, `pty.end`), which the connection
// serves itself. Refusal texts name the records OpenParams, AttachParams and EndParams.

#include <cstdint>
#include <optional>
#include <string>

#include "support/json/codec.hpp"

namespace qz::protocol::params {

struct PtyOpenParams {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
};
QZ_JSON_RECORD(PtyOpenParams, (cols, rows, cwd), .named("OpenParams"))

struct PtyAttachParams {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> chat;
  std::optional<std::string> cwd;
};
QZ_JSON_RECORD(PtyAttachParams, (cols, rows, chat, cwd), .named("AttachParams").needed_in_array("chat").closed())

struct PtyEndParams {
  std::string session_id;
  std::uint64_t attachment_id = 0;
};
QZ_JSON_RECORD(PtyEndParams, (session_id, attachment_id), .named("EndParams").closed())

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::PtyOpenParams)
QZ_JSON_SHARED_READER(qz::protocol::params::PtyAttachParams)
QZ_JSON_SHARED_READER(qz::protocol::params::PtyEndParams)

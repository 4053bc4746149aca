#pragma once
// Parameter records of the git, push-notification and self-update (`gateway.`) methods.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json/codec.hpp"

namespace qz::protocol::params {

struct GitPathParams {
  std::string path;
  std::optional<std::string> session_id;
};
QZ_JSON_RECORD(GitPathParams, (path, session_id), .closed())

struct GitCommitParams {
  std::string path;
  std::string message;
  std::optional<std::vector<std::string>> files;  // none or empty: every change
};
QZ_JSON_RECORD(GitCommitParams, (path, message, files), .closed())

struct GitPrCreateParams {
  std::string path;
  std::string title;
  std::string body;
  std::optional<std::string> base;
  bool draft = false;
  std::optional<std::string> session_id;
};
QZ_JSON_RECORD(GitPrCreateParams, (path, title, body, base, draft, session_id), .closed().defaulted("body", "draft"))

struct PushPresenceParams {
  std::string session_id;
  bool foreground = false;
};
QZ_JSON_RECORD(PushPresenceParams, (session_id, foreground), .closed())

struct PushMuteParams {
  std::string session_id;
  bool muted = false;
};
QZ_JSON_RECORD(PushMuteParams, (session_id, muted), .closed())

struct PushSetDeviceMutedParams {
  std::string device_id;
  bool muted = false;
};
QZ_JSON_RECORD(PushSetDeviceMutedParams, (device_id, muted), .closed())

struct GatewayUpdateParams {
  std::string version;
  bool when_idle = false;
};
QZ_JSON_RECORD(GatewayUpdateParams, (version, when_idle), .closed().defaulted("when_idle"))

struct GatewayUploadBeginParams {
  std::uint64_t size = 0;                // bytes of the compressed file
  std::string sha256;                    // of the decompressed binary, hex
  std::string version;                   // the version the binary reports
  std::optional<std::string> signature;  // minisign signature text
};
QZ_JSON_RECORD(GatewayUploadBeginParams, (size, sha256, version, signature), .closed())

struct GatewayUploadChunkParams {
  std::string upload_id;
  std::uint64_t offset = 0;
  std::string data;  // standard base64 with padding; decoded by the handler
};
QZ_JSON_RECORD(GatewayUploadChunkParams, (upload_id, offset, data), .closed())

struct GatewayInstallUploadParams {
  std::string upload_id;
  bool when_idle = false;
  bool allow_downgrade = false;
};
QZ_JSON_RECORD(GatewayInstallUploadParams, (upload_id, when_idle, allow_downgrade),
               .closed().defaulted("when_idle", "allow_downgrade"))

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::GitPathParams)
QZ_JSON_SHARED_READER(qz::protocol::params::GitCommitParams)
QZ_JSON_SHARED_READER(qz::protocol::params::GitPrCreateParams)
QZ_JSON_SHARED_READER(qz::protocol::params::PushPresenceParams)
QZ_JSON_SHARED_READER(qz::protocol::params::PushMuteParams)
QZ_JSON_SHARED_READER(qz::protocol::params::PushSetDeviceMutedParams)
QZ_JSON_SHARED_READER(qz::protocol::params::GatewayUpdateParams)
QZ_JSON_SHARED_READER(qz::protocol::params::GatewayUploadBeginParams)
QZ_JSON_SHARED_READER(qz::protocol::params::GatewayUploadChunkParams)
QZ_JSON_SHARED_READER(qz::protocol::params::GatewayInstallUploadParams)

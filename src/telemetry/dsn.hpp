#pragma once
// The reporting endpoint: a DSN of the form scheme://public_key[:secret]@host[:port]/[path/]project_id.

#include <optional>
#include <string>
#include <string_view>

namespace qz::telemetry {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::optional<std::string> secret_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // with leading and trailing "/", at least "/"
  std::string project_id;
  std::string text;  // the DSN as given

  std::string envelope_url() const;
  // The value of the X-Sentry-Auth header.
  std::string auth_header(std::string_view client_name) const;
};

std::optional<Dsn> parse_dsn(std::string_view text);

}  // namespace qz::telemetry

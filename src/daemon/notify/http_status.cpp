#include "daemon/notify/http_status.hpp"

#include <string_view>

#include "sys/http.hpp"

namespace qz::notify_http {

std::string status_text(long status) {
  std::string out = std::to_string(status);
  if (auto p = sys::http::reason_phrase(status); !p.empty()) out += " " + std::string(p);
  return out;
}

}  // namespace qz::notify_http

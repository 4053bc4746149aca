#pragma once
// An HTTP status as the notification errors show it: its number and standard reason phrase
// ("502 Bad Gateway"); the number alone for a status without a known phrase.

#include <string>

namespace qz::notify_http {

std::string status_text(long status);

}  // namespace qz::notify_http

#pragma once
// Text lowercased by Unicode's full rules (ICU, root locale), for the comparisons collaboration makes
// without regard to letter case (filters of chat listings, titles of dispatched chats).

#include <string>
#include <string_view>

namespace qz::collab {

std::string lower_unicode(std::string_view s);

}  // namespace qz::collab

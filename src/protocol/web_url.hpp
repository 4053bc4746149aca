#pragma once
// Whether a text is a web address as browsers take it: parsed by the URL Standard's basic URL parser (no base
// URL), with the scheme http or https. Such a URL always has a host.

#include <string_view>

namespace qz::protocol {

// Internationalised hosts go through UTS #46 (ICU) with the Standard's options; paths, queries and fragments
// never fail, as the parser percent-encodes what they hold (a space, for one).
bool is_web_url(std::string_view text);

}  // namespace qz::protocol

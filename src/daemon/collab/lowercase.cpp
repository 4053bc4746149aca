/*
 * Converts UTF-8 to ICU's string form, lowercases it under the root locale, so regardless of the
 * process's locale, and re-encodes it.
 */
#include "daemon/collab/lowercase.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qz::collab {

std::string lower_unicode(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace qz::collab

#pragma once
// The agents' logos as small SVG documents. Two-icon rows: black main fill on light backgrounds, white on
// dark ones.

#include <string_view>

namespace qz::adapters::agents::icons {

#define QZ_ICON(fill, letter)                                                                        \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><rect x=\"2\" y=\"2\" width=\"20\" " \
  "height=\"20\" rx=\"5\" fill=\"" fill "\"/><text x=\"12\" y=\"16.5\" font-family=\"sans-serif\" "     \
  "font-size=\"12\" text-anchor=\"middle\" fill=\"#808080\">" letter "</text></svg>"

inline constexpr std::string_view codex = QZ_ICON("#10a37f", "Cx");
inline constexpr std::string_view claude = QZ_ICON("#d97757", "C");
inline constexpr std::string_view opencode_light = QZ_ICON("#000000", "OC");
inline constexpr std::string_view opencode_dark = QZ_ICON("#ffffff", "OC");
inline constexpr std::string_view copilot_light = QZ_ICON("#000000", "GH");
inline constexpr std::string_view copilot_dark = QZ_ICON("#ffffff", "GH");
inline constexpr std::string_view cursor_light = QZ_ICON("#000000", "Cu");
inline constexpr std::string_view cursor_dark = QZ_ICON("#ffffff", "Cu");
inline constexpr std::string_view goose_light = QZ_ICON("#000000", "G");
inline constexpr std::string_view goose_dark = QZ_ICON("#ffffff", "G");
inline constexpr std::string_view qwen = QZ_ICON("#615ced", "Q");
inline constexpr std::string_view kimi_light = QZ_ICON("#000000", "K");
inline constexpr std::string_view kimi_dark = QZ_ICON("#ffffff", "K");

#undef QZ_ICON

}  // namespace qz::adapters::agents::icons

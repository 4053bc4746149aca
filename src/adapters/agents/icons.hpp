#pragma once
// The agents' logos as small SVG documents, each row defining its own. Two-icon rows: black main fill on
// light backgrounds, white on dark ones.

// A rounded square of `fill` with `letter` on it in grey.
#define QZ_ICON(fill, letter)                                                                           \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><rect x=\"2\" y=\"2\" width=\"20\" " \
  "height=\"20\" rx=\"5\" fill=\"" fill "\"/><text x=\"12\" y=\"16.5\" font-family=\"sans-serif\" "     \
  "font-size=\"12\" text-anchor=\"middle\" fill=\"#808080\">" letter "</text></svg>"

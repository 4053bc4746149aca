#pragma once
// How many columns a character takes on the screen: 0 for a combining mark (it joins the cell before it),
// 1, or 2 for East Asian wide characters and emoji. Only called for code points from U+00A0 up.

namespace qz::pty::screen {

int width(char32_t c);

}  // namespace qz::pty::screen

#pragma once
// The one place the float form is made (shortest round-trip digits, a fraction or an exponent always).

namespace qz::json::detail {

// Writes the form of a finite double at out (room for 32 bytes) and returns its end.
char* write_float(char* out, double f);

}  // namespace qz::json::detail

#pragma once
// Whether a P2P connection may be admitted as a device of the account this machine is linked to. The
// account subsystem supplies the real ConnAdmission; the connection layer only asks it and turns the
// answer into a refusal.

#include <cstdint>
#include <optional>
#include <string>

#include "support/rt/types.hpp"

namespace qz::account {

struct Refusal {
  std::int64_t code = 0;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

inline constexpr std::int64_t kNotAdmitted = -32002;
inline constexpr std::int64_t kAccountUnchecked = -32003;

struct Admission {
  enum class Kind { admitted, not_linked, refused, unchecked };
  Kind kind = Kind::not_linked;
  std::string reason;  // why the account site could not be asked (unchecked only)

  static Admission admitted() { return {Kind::admitted, {}}; }
  static Admission not_linked() { return {Kind::not_linked, {}}; }
  static Admission refused() { return {Kind::refused, {}}; }
  static Admission unchecked(std::string reason) { return {Kind::unchecked, std::move(reason)}; }

  // None when admitted; otherwise the code and message the client is answered with.
  std::optional<Refusal> refusal() const;
};

// One connection's way to ask the account site; it keeps its own time limit.
class ConnAdmission {
 public:
  virtual ~ConnAdmission() = default;
  virtual rt::awaitable<Admission> admit() = 0;
};

}  // namespace qz::account

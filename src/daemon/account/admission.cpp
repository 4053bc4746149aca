#include "daemon/account/admission.hpp"

namespace qz::account {

std::optional<Refusal> Admission::refusal() const {
  switch (kind) {
    case Kind::admitted: return std::nullopt;
    case Kind::not_linked: return Refusal{kNotAdmitted, "this machine isn't linked to a Quillory account"};
    case Kind::refused:
      return Refusal{kNotAdmitted, "not admitted: sign in to the Quillory account this machine is linked to"};
    case Kind::unchecked: return Refusal{kAccountUnchecked, "couldn't check your account (" + reason + ")"};
  }
  return Refusal{kNotAdmitted, "this machine isn't linked to a Quillory account"};
}

}  // namespace qz::account

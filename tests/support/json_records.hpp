#pragma once
// Small records that exercise every reading and writing rule of the JSON engine.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json/json.hpp"

namespace jt {

enum class Scope { once, session, persist };
QZ_JSON_ENUM(Scope, once, session, persist)

// A closed one-field parameter record.
struct SystemSetTelemetryParams {
  bool crash_reports = false;
  bool operator==(const SystemSetTelemetryParams&) const = default;
};
QZ_JSON_RECORD(SystemSetTelemetryParams, (crash_reports), .closed())

// Defaulted field first, required second.
struct DefFirst {
  std::string a;
  std::string b;
  bool operator==(const DefFirst&) const = default;
};
QZ_JSON_RECORD(DefFirst, (a, b), .defaulted("a").closed())

struct KeepAwakeParams {
  Scope mode = Scope::once;
};
QZ_JSON_RECORD(KeepAwakeParams, (mode), .closed())

struct Allow {
  Scope scope = Scope::once;
  std::optional<qz::json::Value> updated_input;
  bool operator==(const Allow&) const = default;
};
QZ_JSON_RECORD(Allow, (scope, updated_input), .kind("allow"))
struct Deny {
  std::optional<std::string> message;
  bool operator==(const Deny&) const = default;
};
QZ_JSON_RECORD(Deny, (message), .kind("deny"))
struct CancelTurn {
  bool operator==(const CancelTurn&) const = default;
};
QZ_JSON_RECORD(CancelTurn, (), .kind("cancel_turn"))
struct Decision : std::variant<Allow, Deny, CancelTurn> {
  using variant::variant;
};
QZ_JSON_TAGGED(Decision)

// Nested tagged records: a list of decisions inside a tagged record's fields (buffered content).
struct Batch {
  std::vector<Decision> decisions;
  bool operator==(const Batch&) const = default;
};
QZ_JSON_RECORD(Batch, (decisions), .kind("batch"))
struct Single {
  Decision decision;
  bool operator==(const Single&) const = default;
};
QZ_JSON_RECORD(Single, (decision), .kind("single"))
struct Envelope : std::variant<Batch, Single> {
  using variant::variant;
};
QZ_JSON_TAGGED(Envelope)

// An open record with one field of every value kind and reading class.
struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::int8_t small = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::map<std::string, std::uint64_t> sizes;
  qz::json::Value any;
  std::optional<qz::json::Value> maybe_any;
  std::optional<Scope> scope;
  std::optional<std::string> note;
  qz::json::Usize size;
  bool operator==(const Probe&) const = default;
};
QZ_JSON_RECORD(Probe, (name, count, small, ratio, flag, tags, sizes, any, maybe_any, scope, note, size),
               .defaulted("count", "small", "ratio", "flag", "tags", "sizes", "size"))

// Writing marks.
struct Marks {
  std::optional<std::string> gone_when_none;
  std::vector<int> gone_when_empty;
  bool gone_when_false = false;
  std::string secret;
  std::optional<std::string> kept_null;
  std::vector<int> kept_empty;
  std::string default_;
  bool operator==(const Marks&) const = default;
};
QZ_JSON_RECORD(Marks, (gone_when_none, gone_when_empty, gone_when_false, secret, kept_null, kept_empty, default_),
               .omit_if_none("gone_when_none")
                   .omit_if_empty("gone_when_empty")
                   .omit_if_false("gone_when_false")
                   .never_written("secret")
                   .defaulted("gone_when_empty", "gone_when_false", "secret", "kept_empty", "default_"))

struct Numbers {
  std::int64_t neg = 0;
  std::uint64_t big = 0;
  double f = 0;
  bool operator==(const Numbers&) const = default;
};
QZ_JSON_RECORD(Numbers, (neg, big, f))

}  // namespace jt

namespace jt {
// An optional field that the array form must still give.
struct SetIssue {
  std::string session_id;
  std::optional<std::string> issue;
  bool operator==(const SetIssue&) const = default;
};
QZ_JSON_RECORD(SetIssue, (session_id, issue), .needed_in_array("issue").closed())

// The same steps as `from_text`, with the source seen only through its interface (virtual calls), to check
// the reader compiled for the text source against it.
template <class T>
qz::Result<T> through_interface(std::string_view text) {
  return qz::json::detail::run_read<T>([&](T& out) {
    qz::json::TextSource s(text);
    qz::json::Source& any = s;
    qz::json::read_value(any, out);
    if (!s.at_end()) s.fail("trailing characters");
  });
}

}  // namespace jt

#pragma once
// Describing a record once: its members (Boost.Describe) plus a small table of per-field exceptions. Both
// the reader and the writer are derived from that description.
//
//   struct SessionGetParams { std::string session_id; };
//   QZ_JSON_RECORD(SessionGetParams, (session_id), .closed())
//
//   struct Foo { std::string a; std::optional<int> b; std::vector<int> c; bool d = false; };
//   QZ_JSON_RECORD(Foo, (a, b, c, d), .defaulted("c", "d").omit_if_empty("c").omit_if_false("d"))
//
// Reading classes follow from the member types: std::optional<X> is optional (absent or null = none),
// a member marked defaulted takes the value of a default-constructed record when absent, every other
// member is required. JSON keys are the member names, minus one trailing underscore (`default_` ->
// "default"), unless renamed with .key("member", "json key").
//
// A tagged record (its kind in "type") is a type deriving from std::variant of records, each marked with
// .kind("kind_text"):
//   struct Text { std::string text; };       QZ_JSON_RECORD(Text, (text), .kind("text"))
//   struct Output { std::string text; };     QZ_JSON_RECORD(Output, (text), .kind("output"))
//   struct ItemDelta : std::variant<Text, Output> { using variant::variant; };
//   QZ_JSON_TAGGED(ItemDelta)
//
// A record may extend another described record: the base's members come first, in the base's order.
//   struct Detail : Summary { std::string body; };
//   QZ_JSON_RECORD_EXTENDS(Detail, Summary, (body))
//
// A tagged record whose kind sits under another key than "type": QZ_JSON_TAGGED_BY(T, "kind").
//
// An enumeration without payload is written as its snake_case name:
//   enum class SessionState { idle, running, requires_action };
//   QZ_JSON_ENUM(SessionState, idle, running, requires_action)

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <array>
#include <cstddef>
#include <string_view>

namespace qz::json {

enum FieldFlag : unsigned {
  kDefaulted = 1u << 0,
  kOmitIfNone = 1u << 1,     // an absent optional is left out instead of written as null
  kOmitIfEmpty = 1u << 2,    // an empty list, map or text is left out
  kOmitIfFalse = 1u << 3,    // false is left out
  kNeverWritten = 1u << 4,   // read but never written
  kNeededInArray = 1u << 5,  // an optional field that the array form must still give
};

struct FieldOpt {
  std::string_view member;
  unsigned flags = 0;
  std::string_view key;
};

struct RecordOpts {
  static constexpr std::size_t kMaxOpts = 48;

  std::string_view name;
  std::string_view kind_text;  // the kind when the record is an alternative of a tagged record
  bool is_closed = false;
  std::array<FieldOpt, kMaxOpts> opts{};
  std::size_t count = 0;

  constexpr explicit RecordOpts(std::string_view n) : name(n) {}

  constexpr RecordOpts closed() const {
    RecordOpts r = *this;
    r.is_closed = true;
    return r;
  }
  constexpr RecordOpts kind(std::string_view text) const {
    RecordOpts r = *this;
    r.kind_text = text;
    return r;
  }
  constexpr RecordOpts named(std::string_view n) const {
    RecordOpts r = *this;
    r.name = n;
    return r;
  }
  constexpr RecordOpts key(std::string_view member, std::string_view json_key) const {
    RecordOpts r = *this;
    r.slot(member).key = json_key;
    return r;
  }
  template <class... S>
  constexpr RecordOpts defaulted(S... m) const {
    return flag(kDefaulted, m...);
  }
  template <class... S>
  constexpr RecordOpts omit_if_none(S... m) const {
    return flag(kOmitIfNone, m...);
  }
  template <class... S>
  constexpr RecordOpts omit_if_empty(S... m) const {
    return flag(kOmitIfEmpty, m...);
  }
  template <class... S>
  constexpr RecordOpts omit_if_false(S... m) const {
    return flag(kOmitIfFalse, m...);
  }
  template <class... S>
  constexpr RecordOpts never_written(S... m) const {
    return flag(kNeverWritten, m...);
  }
  template <class... S>
  constexpr RecordOpts needed_in_array(S... m) const {
    return flag(kNeededInArray, m...);
  }

  constexpr unsigned flags_of(std::string_view member) const {
    for (std::size_t k = 0; k < count; ++k)
      if (opts[k].member == member) return opts[k].flags;
    return 0;
  }
  constexpr std::string_view key_of(std::string_view member) const {
    for (std::size_t k = 0; k < count; ++k)
      if (opts[k].member == member && !opts[k].key.empty()) return opts[k].key;
    if (!member.empty() && member.back() == '_') member.remove_suffix(1);
    return member;
  }

 private:
  constexpr FieldOpt& slot(std::string_view member) {
    for (std::size_t k = 0; k < count; ++k)
      if (opts[k].member == member) return opts[k];
    if (count == kMaxOpts) throw "too many field options";  // compile-time failure
    opts[count].member = member;
    return opts[count++];
  }
  template <class... S>
  constexpr RecordOpts flag(unsigned f, S... m) const {
    RecordOpts r = *this;
    ((r.slot(std::string_view(m)).flags |= f), ...);
    return r;
  }
};

struct TaggedOpts {
  std::string_view name;
  std::string_view tag = "type";  // the key that names the kind
};

}  // namespace qz::json

#define QZ_JSON_RECORD(T, MEMBERS, ...)                                        \
  BOOST_DESCRIBE_STRUCT(T, (), MEMBERS)                                        \
  [[maybe_unused]] constexpr ::qz::json::RecordOpts qz_json_record(T const*) { \
    return ::qz::json::RecordOpts(#T) __VA_ARGS__;                             \
  }

#define QZ_JSON_RECORD_EXTENDS(T, BASE, MEMBERS, ...)                          \
  BOOST_DESCRIBE_STRUCT(T, (BASE), MEMBERS)                                    \
  [[maybe_unused]] constexpr ::qz::json::RecordOpts qz_json_record(T const*) { \
    return ::qz::json::RecordOpts(#T) __VA_ARGS__;                             \
  }

#define QZ_JSON_TAGGED(T) \
  [[maybe_unused]] constexpr ::qz::json::TaggedOpts qz_json_tagged(T const*) { return {#T}; }

#define QZ_JSON_TAGGED_BY(T, KEY) \
  [[maybe_unused]] constexpr ::qz::json::TaggedOpts qz_json_tagged(T const*) { return {#T, KEY}; }

#define QZ_JSON_ENUM(E, ...) BOOST_DESCRIBE_ENUM(E, __VA_ARGS__)

#pragma once
// What the reader of a type looks at in a JSON value, so that a tree can be built for that reader alone: a
// value it skips, or only names in a failure, is checked and left unbuilt. Reading the type from that tree
// gives exactly what reading it from the whole tree gives, failures included, in memory that does not grow
// with what the reader never looks at.
//
//   TextSource s(text);
//   Value params = take_shaped(s, *shape_of<SessionGetParams>());
//   from_tree<SessionGetParams>(params);   // the same record, or the same failure, as from the whole tree
//
// A record's array form names its length in the failure for elements past its fields, so such elements are
// replaced by a cut mark: an empty binary value (which JSON text never gives) whose subtype is the array's
// full length. A tree source counts a marked array at that length; nothing else should meet one.
//
// An array or object that its reader looks at whole (any JSON, a tagged record, lists and maps of such) is
// kept as its text, a binary value holding it (an array's with its length as subtype), instead of a tree many
// times its size; a key given twice in it is written once, at its first place with its last value, as in a
// tree. A tree source reads such a value from its text as it would read its tree; only the sizes of the
// arrays and objects inside it are not known ahead. So such a tree is for tree sources only: copied, it still
// holds the text.

#include <array>
#include <cstdint>
#include <string_view>

#include "support/json/codec.hpp"

namespace qz::json {

struct Shape {
  enum class Kind : std::uint8_t {
    unread,  // never read: checked and built as null
    whole,   // read as any JSON (a Value, a custom or tagged form): kept as text (a scalar as itself)
    scalar,  // a boolean, number or string: an array or object is only named in a failure, so it is built empty
    list,    // an array of `elem`; an object is built empty
    map,     // an object of `elem` values; an array is built empty
    record,  // an object of `keys` read by `fields`; an array holds the fields in order
  };
  Kind kind = Kind::whole;
  const Shape* (*elem)() = nullptr;
  const std::string_view* keys = nullptr;
  const Shape* (*const* fields)() = nullptr;
  std::size_t count = 0;
  // A closed record fails at its first other key, so only that one is kept (as null); an open one skips
  // them all.
  bool closed = false;
  // Keys of a record built whole, declared or not: its caller reads them besides the record.
  const std::string_view* kept = nullptr;
  std::size_t kept_count = 0;
};

inline constexpr Shape kUnread{Shape::Kind::unread};
inline constexpr Shape kWhole{Shape::Kind::whole};

// One value of `s` built for a reader of `shape`. Fails exactly where take_value fails, with its message.
Value take_shaped(Source& s, const Shape& shape);

template <class T>
constexpr const Shape* shape_of();

// `record` with `keys` built whole besides what its reader looks at.
constexpr Shape keeping(Shape record, const std::string_view* keys, std::size_t count) {
  record.kept = keys;
  record.kept_count = count;
  return record;
}

namespace detail {

template <class T>
constexpr std::array<const Shape* (*)(), RecordInfo<T>::N> field_shapes() {
  std::array<const Shape* (*)(), RecordInfo<T>::N> out{};
  std::size_t i = 0;
  boost::mp11::mp_for_each<typename RecordInfo<T>::Ms>([&](auto D) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
    out[i++] = &shape_of<M>;
  });
  return out;
}

template <class T>
inline constexpr auto kFieldShapes = field_shapes<T>();

// Follows read_value's choice of reading rules, type by type.
template <class T>
constexpr Shape shape_for() {
  using K = Shape::Kind;
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, Usize>)
    return Shape{K::scalar};
  else if constexpr (std::is_same_v<T, Value>) return kWhole;
  else if constexpr (is_optional<T>::value) return shape_for<typename T::value_type>();
  else if constexpr (is_vector<T>::value || is_set<T>::value) return Shape{K::list, &shape_of<typename T::value_type>};
  else if constexpr (is_map<T>::value) return Shape{K::map, &shape_of<typename T::mapped_type>};
  else if constexpr (Custom<T> || Tagged<T>) return kWhole;
  else if constexpr (Record<T>)
    return Shape{K::record,
                 nullptr,
                 RecordInfo<T>::keys.data(),
                 kFieldShapes<T>.data(),
                 RecordInfo<T>::N,
                 RecordInfo<T>::opts.is_closed};
  else if constexpr (DescribedEnum<T>)
    // A name, or an object of one name whose value is null.
    return Shape{K::map, &shape_of<bool>};
  else return kWhole;
}

template <class T>
inline constexpr Shape kShape = shape_for<T>();

}  // namespace detail

template <class T>
constexpr const Shape* shape_of() {
  return &detail::kShape<T>;
}

}  // namespace qz::json

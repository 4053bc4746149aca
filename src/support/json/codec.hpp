#pragma once
// The generic reader and writer, derived from record descriptions (see record.hpp). Value kinds:
// bool, integers of every width, float/double, std::string, Value (any JSON), std::optional<X>,
// std::vector<X>, std::set<X> (an array; repeats collapse on reading, written in order), std::map<std::string, X>, described enums, described records and tagged records
// (whose kinds may be boxed: Box<Record> reads and writes as the record).
// A type with its own form provides `void qz_json_read(Source&, T&)`, `template <class W> void
// qz_json_write(W&, const T&)` and `std::string qz_json_expect(const T*)` found by ADL.

#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <bitset>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/box.hpp"
#include "support/json/record.hpp"
#include "support/json/source.hpp"
#include "support/json/sources.hpp"
#include "support/json/writer.hpp"

namespace qz::json {

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional<OptionalBox<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_set : std::false_type {};
template <class T, class C, class A>
struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T, class C, class A>
struct is_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Record = requires(const T* p) {
  {qz_json_record(p)};
};
template <class T>
concept Tagged = requires(const T* p) {
  {qz_json_tagged(p)};
};
template <class T>
concept Custom = requires(const T* p) {
  {qz_json_expect(p)};
};
template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
template <class T>
using variant_of = decltype(variant_base(std::declval<const T&>()));

template <class T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
constexpr RecordOpts record_opts() {
  return qz_json_record(static_cast<const T*>(nullptr));
}

template <class T>
struct RecordInfo {
  using Ms = members_of<T>;
  static constexpr std::size_t N = boost::mp11::mp_size<Ms>::value;
  static constexpr RecordOpts opts = record_opts<T>();
  static constexpr std::array<std::string_view, N> keys = [] {
    std::array<std::string_view, N> k{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Ms>([&](auto D) { k[i++] = opts.key_of(D.name); });
    return k;
  }();
  static constexpr std::array<unsigned, N> flags = [] {
    std::array<unsigned, N> f{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Ms>([&](auto D) { f[i++] = opts.flags_of(D.name); });
    return f;
  }();
  // Every option names a real member.
  static constexpr bool options_valid = [] {
    for (std::size_t k = 0; k < opts.count; ++k) {
      bool found = false;
      boost::mp11::mp_for_each<Ms>([&](auto D) { found = found || std::string_view(D.name) == opts.opts[k].member; });
      if (!found) return false;
    }
    return true;
  }();
  static_assert(options_valid, "a field option names a member the record does not describe");

  static int find(std::string_view key) {
    for (std::size_t k = 0; k < N; ++k)
      if (same(keys[k], key)) return static_cast<int>(k);
    return -1;
  }
};

template <class E>
struct EnumInfo {
  using Ds = boost::describe::describe_enumerators<E>;
  static constexpr std::size_t N = boost::mp11::mp_size<Ds>::value;
  static constexpr std::array<std::string_view, N> names = [] {
    std::array<std::string_view, N> k{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Ds>([&](auto D) {
      std::string_view n = D.name;
      if (!n.empty() && n.back() == '_') n.remove_suffix(1);
      k[i++] = n;
    });
    return k;
  }();
  static constexpr std::array<E, N> values = [] {
    std::array<E, N> v{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Ds>([&](auto D) { v[i++] = D.value; });
    return v;
  }();
};

template <class T>
struct TaggedInfo {
  using V = variant_of<T>;
  static constexpr std::size_t N = std::variant_size_v<V>;
  static constexpr std::string_view name = qz_json_tagged(static_cast<const T*>(nullptr)).name;
  static constexpr std::string_view tag = qz_json_tagged(static_cast<const T*>(nullptr)).tag;
  static constexpr std::array<std::string_view, N> kinds = [] {
    std::array<std::string_view, N> k{};
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>(
        [&](auto I) { k[I] = record_opts<unboxed_t<std::variant_alternative_t<I, V>>>().kind_text; });
    return k;
  }();
};

template <class>
inline constexpr bool always_false = false;

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace detail

// What a failure names after "expected".
template <class T>
std::string expectation() {
  using namespace detail;
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_integral_v<T>) return std::string(int_name<T>());
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_floating_point_v<T>) return "f64";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (is_optional<T>::value) return expectation<typename T::value_type>();
  else if constexpr (is_vector<T>::value || is_set<T>::value) return "a sequence";
  else if constexpr (is_map<T>::value) return "a map";
  else if constexpr (Custom<T>) return qz_json_expect(static_cast<const T*>(nullptr));
  else if constexpr (Tagged<T>) return "internally tagged enum " + std::string(TaggedInfo<T>::name);
  else if constexpr (Record<T>) return "struct " + std::string(record_opts<T>().name);
  else if constexpr (DescribedEnum<T>) return "string or map";
  else return "a value";
}

// Readers take the source by its own type: a TextSource's steps then run inline, while a `Source&` is read
// through its virtual functions (trees, content, and custom forms).
template <class S>
concept SourceType = std::is_base_of_v<Source, S>;

template <SourceType S, class T>
void read_value(S& s, T& out);

[[noreturn]] inline void fail_type(Source& s, std::string expected) {
  std::string found = take_unexpected(s);
  s.fail("invalid type: " + found + ", expected " + expected);
}

template <class T, SourceType S>
void read_int(S& s, T& out) {
  constexpr auto name = detail::int_name<T>();
  switch (s.peek()) {
    case Tok::uint: {
      std::uint64_t v = s.take_uint();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        s.fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(name));
      out = static_cast<T>(v);
      return;
    }
    case Tok::neg: {
      std::int64_t v = s.take_neg();
      if constexpr (std::is_unsigned_v<T>) {
        s.fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(name));
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          s.fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(name));
        out = static_cast<T>(v);
      }
      return;
    }
    default: fail_type(s, std::string(name));
  }
}

template <class E, SourceType S>
void read_enum(S& s, E& out) {
  using I = detail::EnumInfo<E>;
  auto select = [&](std::string_view text) {
    for (std::size_t k = 0; k < I::N; ++k)
      if (I::names[k] == text) {
        out = I::values[k];
        return;
      }
    s.fail("unknown variant `" + std::string(text) + "`, expected " + name_list(I::names.data(), I::N));
  };
  switch (s.peek()) {
    case Tok::string: select(s.take_string()); return;
    case Tok::object: {
      auto n = s.begin_object();
      if (n && *n != 1) s.fail("invalid value: map, expected map with a single key");
      if (!n && s.input() == Input::tree) {
        // A tree's object kept as text (json/shape.hpp) is counted while read: its key and the kind of its
        // value wait until no other key is found, so the failures come in the order they do for a tree.
        auto key = s.next_key();
        if (!key) s.fail("invalid value: map, expected map with a single key");
        const std::string name(*key);
        const Tok k = s.peek();
        std::optional<std::string> found;
        if (k == Tok::null) {
          s.take_null();
        } else {
          found = take_unexpected(s);
          if (k == Tok::array || k == Tok::object) s.skip();
        }
        if (s.next_key()) s.fail("invalid value: map, expected map with a single key");
        select(name);
        if (found) s.fail("invalid type: " + *found + ", expected unit");
        return;
      }
      auto key = s.next_key();
      if (!key) s.fail("invalid value: map, expected map with a single key");
      select(*key);
      Tok k = s.peek();
      if (k == Tok::null) {
        s.take_null();
      } else if (k == Tok::object && s.input() == Input::content) {
        s.begin_object();
        if (s.next_key()) s.fail("invalid type: map, expected unit");
      } else {
        fail_type(s, "unit");
      }
      if (s.next_key()) s.fail("invalid value: map, expected map with a single key");
      return;
    }
    default:
      if (s.input() == Input::text) s.fail("expected value");
      fail_type(s, "string or map");
  }
}

namespace detail {

template <class T, SourceType S>
void read_field(S& s, T& out, std::size_t idx) {
  using Ms = typename RecordInfo<T>::Ms;
  constexpr std::size_t N = RecordInfo<T>::N;
  boost::mp11::mp_with_index<N == 0 ? 1 : N>(idx, [&](auto I) {
    if constexpr (I < N) {
      using D = boost::mp11::mp_at_c<Ms, I>;
      auto& member = out.*D::pointer;
      read_value(s, member);
    }
  });
}

template <class T>
bool required_field(std::size_t k) {
  using RI = RecordInfo<T>;
  constexpr std::size_t N = RI::N;
  bool req = false;
  boost::mp11::mp_with_index<N == 0 ? 1 : N>(k, [&](auto I) {
    if constexpr (I < N) {
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*boost::mp11::mp_at_c<typename RI::Ms, I>::pointer)>;
      req = !is_optional<M>::value && !(RI::flags[I] & kDefaulted);
    }
  });
  return req;
}

// The members of a record's object from the next key of the open object to its end. A key equal to
// `refused` (when not empty) fails the read.
template <class T, SourceType S>
void read_members(S& s, T& out, std::string_view refused = {}) {
  using RI = RecordInfo<T>;
  constexpr std::size_t N = RI::N;
  std::bitset<(N == 0 ? 1 : N)> seen;
  // Writers put the members in their declared order: the one after the last found is tried first.
  std::size_t next = 0;
  while (auto key = s.next_key()) {
    if (!refused.empty() && *key == refused) s.fail("duplicate field `" + std::string(refused) + "`");
    int idx = next < N && same(RI::keys[next], *key) ? static_cast<int>(next) : RI::find(*key);
    next = static_cast<std::size_t>(idx + 1);
    if (idx < 0) {
      if constexpr (RI::opts.is_closed)
        s.fail("unknown field `" + std::string(*key) + "`, expected " + name_list(RI::keys.data(), N));
      s.skip();
      continue;
    }
    if (seen[static_cast<std::size_t>(idx)]) s.fail("duplicate field `" + std::string(*key) + "`");
    seen[static_cast<std::size_t>(idx)] = true;
    read_field(s, out, static_cast<std::size_t>(idx));
  }
  for (std::size_t k = 0; k < N; ++k)
    if (!seen[k] && required_field<T>(k)) s.fail("missing field `" + std::string(RI::keys[k]) + "`");
}

}  // namespace detail

// Reads a described record in object or array form; `what` names it in messages ("struct Foo").
template <class T, SourceType S>
void read_record(S& s, T& out, std::string_view what) {
  using RI = detail::RecordInfo<T>;
  constexpr std::size_t N = RI::N;
  auto read_field = [&](std::size_t idx) { detail::read_field(s, out, idx); };
  auto required = [](std::size_t k) { return detail::required_field<T>(k); };
  switch (s.peek()) {
    case Tok::object: {
      s.begin_object();
      detail::read_members(s, out);
      return;
    }
    case Tok::array: {
      auto len = s.begin_array();
      for (std::size_t k = 0; k < N; ++k) {
        if (!s.next_element()) {
          for (std::size_t j = k; j < N; ++j)
            if (required(j) || (RI::flags[j] & kNeededInArray))
              s.fail("invalid length " + std::to_string(j) + ", expected " + std::string(what) + " with " +
                     std::to_string(N) + (N == 1 ? " element" : " elements"));
          return;
        }
        read_field(k);
      }
      if (s.next_element()) {
        switch (s.input()) {
          case Input::text: s.fail("trailing characters");
          case Input::tree: {
            // An array kept as text (json/shape.hpp) is counted here.
            std::size_t n = N + 1;
            if (!len) {
              s.skip();
              while (s.next_element()) {
                s.skip();
                ++n;
              }
            }
            s.fail("invalid length " + std::to_string(len.value_or(n)) + ", expected fewer elements in array");
          }
          case Input::content:
            s.fail("invalid length " + std::to_string(len.value_or(N + 1)) + ", expected " + std::to_string(N) +
                   (N == 1 ? " element in sequence" : " elements in sequence"));
        }
      }
      return;
    }
    default: fail_type(s, std::string(what));
  }
}

namespace detail {

// A tagged record's object whose first member is its tag, as the daemon writes them, read straight into its
// kind. False, with the text back at the object's start, for any other object and for one whose reading
// fails: the general reader then reads it, and fails where and as it does.
template <class T>
bool read_tag_first(TextSource& s, T& out) {
  using TI = TaggedInfo<T>;
  using V = typename TI::V;
  constexpr std::size_t N = TI::N;
  const TextSource::Mark start = s.mark();
  try {
    s.begin_object();
    auto key = s.next_key();
    if (!key || !same(*key, TI::tag) || s.peek() != Tok::string) {
      s.rewind(start);
      return false;
    }
    const std::string_view t = s.take_string();
    std::size_t idx = 0;
    while (idx < N && !same(TI::kinds[idx], t)) ++idx;
    if (idx == N) {
      s.rewind(start);
      return false;
    }
    boost::mp11::mp_with_index<N>(idx, [&](auto I) {
      using Alt = std::variant_alternative_t<I, V>;
      using A = unboxed_t<Alt>;
      auto read_into = [&](A& alt) {
        if constexpr (RecordInfo<A>::N > 0) {
          read_members(s, alt, TI::tag);
        } else {
          while (auto other = s.next_key()) {
            if (*other == TI::tag) s.fail("duplicate tag");
            s.skip();
          }
        }
      };
      if constexpr (std::is_same_v<Alt, A>) {
        // Read in place: a failed read leaves `out` half made, which the general reader then overwrites
        // (and every caller drops a value whose read failed).
        read_into(out.template emplace<I>());
      } else {
        A alt{};
        read_into(alt);
        out = T(std::move(alt));
      }
    });
    return true;
  } catch (const ReadFailure&) {
    s.rewind(start);
    return false;
  }
}

}  // namespace detail

template <class T, SourceType S>
void read_tagged(S& s, T& out) {
  using TI = detail::TaggedInfo<T>;
  using V = typename TI::V;
  constexpr std::size_t N = TI::N;
  Tok k = s.peek();
  if (k != Tok::object && k != Tok::array) fail_type(s, "internally tagged enum " + std::string(TI::name));
  // The members of any other object are set aside until its tag is found, then read as content.
  if constexpr (std::is_same_v<S, TextSource>)
    if (k == Tok::object && detail::read_tag_first(s, out)) return;
  std::optional<std::size_t> idx;
  auto read_tag = [&] {
    switch (s.peek()) {
      case Tok::string: {
        std::string_view t = s.take_string();
        for (std::size_t j = 0; j < N; ++j)
          if (TI::kinds[j] == t) {
            idx = j;
            return;
          }
        s.fail("unknown variant `" + std::string(t) + "`, expected " + name_list(TI::kinds.data(), N));
      }
      case Tok::uint:
        if (s.input() == Input::content) {
          std::uint64_t n = s.take_uint();
          if (n >= N)
            s.fail("invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < " +
                   std::to_string(N));
          idx = static_cast<std::size_t>(n);
          return;
        }
        [[fallthrough]];
      default: fail_type(s, "variant identifier");
    }
  };
  Content buf;
  if (k == Tok::object) {
    buf.kind = Tok::object;
    s.begin_object();
    while (auto key = s.next_key()) {
      if (*key == TI::tag) {
        if (idx) s.fail("duplicate field `" + std::string(TI::tag) + "`");
        read_tag();
      } else {
        buf.keys.emplace_back(*key);
        buf.elems.push_back(s.capture());
      }
    }
    if (!idx) s.fail("missing field `" + std::string(TI::tag) + "`");
  } else {
    buf.kind = Tok::array;
    s.begin_array();
    if (!s.next_element()) s.fail("missing field `" + std::string(TI::tag) + "`");
    read_tag();
    while (s.next_element()) buf.elems.push_back(s.capture());
  }
  ContentSource cs(buf, &s);
  boost::mp11::mp_with_index<N>(*idx, [&](auto I) {
    using A = unboxed_t<std::variant_alternative_t<I, V>>;
    A alt{};
    if constexpr (detail::RecordInfo<A>::N > 0) {
      std::string what = "struct variant " + std::string(TI::name) + "::" + std::string(detail::record_opts<A>().name);
      read_record(static_cast<Source&>(cs), alt, what);
    } else if (buf.kind == Tok::array && !buf.elems.empty()) {
      // A kind without fields ignores other keys of its object, but its array form holds the tag alone.
      cs.fail("invalid length " + std::to_string(buf.elems.size()) + ", expected 0 elements in sequence");
    }
    out = T(std::move(alt));
  });
}

template <SourceType S, class T>
void read_value(S& s, T& out) {
  using namespace detail;
  if constexpr (std::is_same_v<T, bool>) {
    if (s.peek() != Tok::boolean) fail_type(s, "a boolean");
    out = s.take_bool();
  } else if constexpr (std::is_integral_v<T>) {
    read_int(s, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    Tok k = s.peek();
    if (k != Tok::uint && k != Tok::neg && k != Tok::flt) fail_type(s, expectation<T>());
    out = static_cast<T>(s.take_float());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (s.peek() != Tok::string) fail_type(s, "a string");
    out = s.take_string_owned();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = s.take_value();
  } else if constexpr (is_optional<T>::value) {
    if (s.peek() == Tok::null) {
      s.take_null();
      out.reset();
    } else {
      out.emplace();
      read_value(s, *out);
    }
  } else if constexpr (is_vector<T>::value) {
    if (s.peek() != Tok::array) fail_type(s, "a sequence");
    out.clear();
    if (auto n = s.begin_array()) {
      // A known length sizes the list once, not by doubling (which holds the old and the new list at once),
      // up to 256 MiB of elements: a longer count is not taken on trust before its elements are read.
      constexpr std::size_t kCap = (std::size_t{256} << 20) / sizeof(typename T::value_type) + 1;
      out.reserve(std::min(*n, kCap));
    }
    while (s.next_element()) read_value(s, out.emplace_back());
  } else if constexpr (is_set<T>::value) {
    if (s.peek() != Tok::array) fail_type(s, "a sequence");
    out.clear();
    s.begin_array();
    while (s.next_element()) {
      typename T::value_type v{};
      read_value(s, v);
      out.insert(std::move(v));
    }
  } else if constexpr (is_map<T>::value) {
    if (s.peek() != Tok::object) fail_type(s, "a map");
    out.clear();
    s.begin_object();
    while (auto key = s.next_key()) {
      std::string k(*key);  // the view dies when the value is read
      typename T::mapped_type v{};
      read_value(s, v);
      out.insert_or_assign(std::move(k), std::move(v));
    }
  } else if constexpr (Custom<T>) {
    qz_json_read(s, out);
  } else if constexpr (Tagged<T>) {
    read_tagged(s, out);
  } else if constexpr (Record<T>) {
    static const std::string what = "struct " + std::string(record_opts<T>().name);
    read_record(s, out, what);
  } else if constexpr (DescribedEnum<T>) {
    read_enum(s, out);
  } else {
    static_assert(always_false<T>, "no JSON form for this type");
  }
}

// ---- writing -------------------------------------------------------------------------------------------

template <class W, class T>
void write_value(W& w, const T& v);

template <class W, class T>
void write_record_fields(W& w, const T& v) {
  using RI = detail::RecordInfo<T>;
  std::size_t i = 0;
  boost::mp11::mp_for_each<typename RI::Ms>([&](auto D) {
    const std::size_t k = i++;
    const unsigned f = RI::flags[k];
    const auto& m = v.*D.pointer;
    using M = std::remove_cvref_t<decltype(m)>;
    if (f & kNeverWritten) return;
    if constexpr (detail::is_optional<M>::value) {
      if ((f & kOmitIfNone) && !m.has_value()) return;
    }
    if constexpr (detail::is_vector<M>::value || detail::is_set<M>::value || detail::is_map<M>::value ||
                  std::is_same_v<M, std::string>) {
      if ((f & kOmitIfEmpty) && m.empty()) return;
    }
    if constexpr (detail::is_optional<M>::value) {
      using X = typename M::value_type;
      if constexpr (detail::is_vector<X>::value || detail::is_map<X>::value || std::is_same_v<X, std::string>) {
        if ((f & kOmitIfEmpty) && m.has_value() && m->empty()) return;
      }
    }
    if constexpr (std::is_same_v<M, bool>) {
      if ((f & kOmitIfFalse) && !m) return;
    }
    w.key(RI::keys[k]);
    write_value(w, m);
  });
}

template <class W, class T>
void write_value(W& w, const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.u64(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    if (v >= 0) w.u64(static_cast<std::uint64_t>(v));
    else w.i64(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.f64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.json(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) write_value(w, *v);
    else w.null();
  } else if constexpr (is_vector<T>::value || is_set<T>::value) {
    w.begin_array(v.size());
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else if constexpr (is_map<T>::value) {
    w.begin_object(v.size());
    for (const auto& [k, e] : v) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  } else if constexpr (Custom<T>) {
    qz_json_write(w, v);
  } else if constexpr (Tagged<T>) {
    using TI = TaggedInfo<T>;
    std::visit(
        [&](const auto& kind) {
          const auto& alt = unbox(kind);
          using A = std::remove_cvref_t<decltype(alt)>;
          w.begin_object(RecordInfo<A>::N + 1);
          w.key(TI::tag);
          w.string(record_opts<A>().kind_text);
          write_record_fields(w, alt);
          w.end_object();
        },
        static_cast<const typename TI::V&>(v));
  } else if constexpr (Record<T>) {
    w.begin_object(RecordInfo<T>::N);
    write_record_fields(w, v);
    w.end_object();
  } else if constexpr (DescribedEnum<T>) {
    using I = EnumInfo<T>;
    for (std::size_t k = 0; k < I::N; ++k)
      if (I::values[k] == v) {
        w.string(I::names[k]);
        return;
      }
    w.null();
  } else {
    static_assert(always_false<T>, "no JSON form for this type");
  }
}

// The snake_case text of a described enumeration value.
template <class E>
std::string_view enum_name(E v) {
  using I = detail::EnumInfo<E>;
  for (std::size_t k = 0; k < I::N; ++k)
    if (I::values[k] == v) return I::names[k];
  return {};
}

template <class E>
std::optional<E> enum_from_name(std::string_view text) {
  using I = detail::EnumInfo<E>;
  for (std::size_t k = 0; k < I::N; ++k)
    if (I::names[k] == text) return I::values[k];
  return std::nullopt;
}

}  // namespace qz::json

// The codecs of a record read and written in many sources compile once: its header declares them, at global
// scope, with QZ_JSON_SHARED_CODECS(T) (both writers, the text reader and the reader of trees and content) or
// QZ_JSON_SHARED_READER(T) (the last alone, for a record only read from trees), and one source of its library
// that defines QZ_JSON_DEFINE_SHARED_CODECS before any include (and is kept out of the unity batches)
// compiles them. A tagged record's kinds compile with it.
#ifdef QZ_JSON_DEFINE_SHARED_CODECS
#define QZ_JSON_SHARED_CODECS_EXTERN
#else
#define QZ_JSON_SHARED_CODECS_EXTERN extern
#endif
#define QZ_JSON_SHARED_READER(T) \
  QZ_JSON_SHARED_CODECS_EXTERN template void ::qz::json::read_value(::qz::json::Source&, T&);
#define QZ_JSON_SHARED_CODECS(T)                                                                         \
  QZ_JSON_SHARED_CODECS_EXTERN template void ::qz::json::write_value(::qz::json::TextWriter&, const T&); \
  QZ_JSON_SHARED_CODECS_EXTERN template void ::qz::json::write_value(::qz::json::TreeWriter&, const T&); \
  QZ_JSON_SHARED_CODECS_EXTERN template void ::qz::json::read_value(::qz::json::TextSource&, T&);        \
  QZ_JSON_SHARED_READER(T)

namespace qz::json {

// A size field: reads like u64 but names "usize" in failures (size_t and uint64_t are one type here).
struct Usize {
  std::uint64_t value = 0;
  Usize() = default;
  Usize(std::uint64_t v) : value(v) {}
  operator std::uint64_t() const { return value; }
  bool operator==(const Usize&) const = default;
};

inline std::string qz_json_expect(const Usize*) { return "usize"; }
template <SourceType S>
void qz_json_read(S& s, Usize& out) {
  switch (s.peek()) {
    case Tok::uint: out.value = s.take_uint(); return;
    case Tok::neg: s.fail("invalid value: integer `" + std::to_string(s.take_neg()) + "`, expected usize");
    default: fail_type(s, "usize");
  }
}
template <class W>
void qz_json_write(W& w, const Usize& v) {
  w.u64(v.value);
}

}  // namespace qz::json

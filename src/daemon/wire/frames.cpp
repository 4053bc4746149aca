#include "daemon/wire/frames.hpp"

#include <charconv>

#include "support/json/shape.hpp"
#include "support/json/sources.hpp"

namespace qz::wire {

namespace {

// A request whose params are built for one reader (none for a reader of nothing: they are checked and
// skipped). Named as the request record, so its failures read the same.
namespace shaped {
struct Params {
  const json::Shape* shape = &json::kWhole;
  json::Value value;
};
[[maybe_unused]] std::string qz_json_expect(const Params*) { return "any value"; }
[[maybe_unused]] void qz_json_read(json::Source& s, Params& p) { p.value = json::take_shaped(s, *p.shape); }

struct Request {
  std::uint64_t id = 0;
  std::string method;
  Params params;
};
QZ_JSON_RECORD(Request, (id, method, params), .defaulted("params"))
}  // namespace shaped

// The element count of a line that is one JSON array, counted without building the elements; none for
// anything else, or text that is no JSON (the record reader then says why).
std::optional<std::size_t> array_length(std::string_view line) {
  try {
    json::TextSource s(line);
    if (s.peek() != json::Tok::array) return std::nullopt;
    s.begin_array();
    std::size_t n = 0;
    while (s.next_element()) {
      s.skip();
      ++n;
    }
    if (!s.at_end()) return std::nullopt;
    return n;
  } catch (json::ReadFailure&) { return std::nullopt; }
}

// json::from_text into `out` as it is given.
template <class T>
Result<T> from_text_into(std::string_view text, T out) {
  try {
    json::TextSource s(text);
    json::read_value(s, out);
    if (!s.at_end()) s.fail("trailing characters");
    return out;
  } catch (json::ReadFailure& e) { return Error(ErrorKind::parse, std::move(e.message)); }
}

// The text reader stops at the fourth element; the wire names the array's length instead.
template <class T>
Result<T> read_request_as(std::string_view line, T out = T{}) {
  std::size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '[') return from_text_into(line, std::move(out));
  if (auto n = array_length(line); n && *n > 3)
    return Error(ErrorKind::parse, "invalid length " + std::to_string(*n) + ", expected fewer elements in array");
  return from_text_into(line, std::move(out));
}

struct ErrorFrame {
  std::optional<std::uint64_t> id;
  RpcError error;
};
QZ_JSON_RECORD(ErrorFrame, (id, error))

}  // namespace

Result<Request> read_request(std::string_view line) { return read_request_as<Request>(line); }

Result<RequestHead> read_request_head(std::string_view line) {
  auto read = read_request_shaped(line, json::kUnread);
  if (!read.ok()) return read.error();
  return RequestHead{read->id, std::move(read->method)};
}

Result<Request> read_request_shaped(std::string_view line, const json::Shape& params) {
  shaped::Request given;
  given.params.shape = &params;
  auto read = read_request_as(line, std::move(given));
  if (!read.ok()) return read.error();
  return Request{read->id, std::move(read->method), std::move(read->params.value)};
}

Result<void> check_json(std::string_view line) {
  try {
    json::TextSource s(line);
    s.skip();
    if (!s.at_end()) s.fail("trailing characters");
    return ok();
  } catch (json::ReadFailure& e) { return Error(ErrorKind::parse, std::move(e.message)); }
}

std::optional<std::uint64_t> request_id_in(std::string_view line) {
  try {
    json::TextSource s(line);
    if (s.peek() != json::Tok::object) return std::nullopt;
    s.begin_object();
    // A member given twice counts with its last value, as in the parsed tree.
    std::optional<std::uint64_t> id;
    while (auto key = s.next_key()) {
      if (*key != "id") {
        s.skip();
      } else if (s.peek() == json::Tok::uint) {
        id = s.take_uint();
      } else {
        id.reset();
        s.skip();
      }
    }
    return id;
  } catch (json::ReadFailure&) { return std::nullopt; }
}

std::optional<std::uint64_t> request_id_of(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("id");
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

namespace {

std::size_t body_size(const ResultText& t) {
  std::size_t n = t.body.text.size();
  if (t.parts)
    for (const auto& p : *t.parts) n += p->size();
  return n;
}

void append_body(std::string& out, const ResultText& t) {
  out += t.body.text;
  if (t.parts)
    for (const auto& p : *t.parts) out += *p;
}

}  // namespace

std::string ResultText::str() const {
  std::string out;
  out.reserve(head.size() + body_size(*this) + tail.size());
  out += head;
  append_body(out, *this);
  out += tail;
  return out;
}

namespace {

// A result text longer than this (about a connection writer's buffer) is carried as a shared body.
constexpr std::size_t kSharedText = 65536;

// The reply up to its result's text, or up to its error when it has none.
void open_response(std::string& out, const Response& r) {
  out += "{\"id\":";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, r.id);
  out.append(digits, static_cast<std::size_t>(end - digits));
  if (r.result_text) {
    out += ",\"result\":";
    out += r.result_text->head;
  } else if (r.result) {
    out += ",\"result\":";
    json::append_dump(out, *r.result);
  }
}

// The reply after its result's body.
void close_response(std::string& out, const Response& r) {
  if (r.result_text) out += r.result_text->tail;
  if (r.error) {
    out += ",\"error\":";
    json::append_text(out, *r.error);
  }
  out += '}';
}

}  // namespace

// The reply's few members written straight into one buffer; the bytes are the record writer's.
std::string write_response(const Response& r) {
  std::string out;
  if (r.result_text)
    out.reserve(r.result_text->head.size() + body_size(*r.result_text) + r.result_text->tail.size() + 40);
  open_response(out, r);
  if (r.result_text) append_body(out, *r.result_text);
  close_response(out, r);
  return out;
}

text::Line response_line(Response r) {
  if (r.result_text && !r.result_text->body && !r.result_text->parts && r.result_text->head.size() > kSharedText) {
    // A large result written as text goes out as it is, not copied into the reply.
    r.result_text->body = std::make_shared<const std::string>(std::move(r.result_text->head));
    r.result_text->head.clear();
  }
  if (!r.result_text || (!r.result_text->body && !r.result_text->parts)) return text::Line(write_response(r));
  std::string head;
  open_response(head, r);
  std::string tail;
  close_response(tail, r);
  if (r.result_text->parts) return text::Line(std::move(head), std::move(r.result_text->parts), tail);
  return text::Line(std::move(head), std::move(r.result_text->body), tail);
}

std::string error_frame_line(std::optional<std::uint64_t> id, std::int64_t code, std::string_view message) {
  return json::to_text(ErrorFrame{id, RpcError{code, std::string(message)}});
}

std::string json_string(std::string_view s) { return json::to_text(std::string(s)); }

}  // namespace qz::wire

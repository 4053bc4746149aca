/*
 * Removes identifying fields from a crash report and rewrites its free text. scrub_event walks the
 * JSON report: it drops or empties whole fields, passes texts to scrub_text and stack traces to
 * scrub_stack_with, which shortens file names with relative_source. scrub_text puts '~' for the
 * home directory, then cuts at separators and lets scrub_word judge one word at a time. The
 * overloads without a names argument share LOCAL_NAMES, which is filled once, so set_local_names
 * has to come before the first scrub.
 */
#include "telemetry/scrub.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "support/text.hpp"
#include "sys/user.hpp"
#include "telemetry/state.hpp"

namespace qz::telemetry {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Characters at which scrub_text cuts words. '/', '\', '@', '=', ':' and '.' are not among them,
// so a path, an address, an assignment or a host with its port reaches scrub_word in one piece.
bool is_separator(char32_t c) {
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
    case '[':
    case ']':
    case '`':
    case '{':
    case '}': return true;
    default: return text::is_white_space(c);
  }
}

bool is_ip_host(std::string_view host) {
  int pieces = 0;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    auto piece = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty() || piece.size() > 3 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    ++pieces;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces == 4;
}

// Where the rest of a redacted value or address ends: at the next white space, or for a value opened by a
// quote right after its `=`, at the next white space after the closing quote (the whole text when unclosed).
std::size_t secret_tail_end(std::string_view text, std::size_t at, char32_t opened_by) {
  std::size_t i = at;
  if (opened_by == U'"' || opened_by == U'\'' || opened_by == U'`') {
    // `at` is the opening quote itself, so the search starts one past it. In `KEY="a b",x y` the
    // value opens at 4 and closes at 8, and the scan below runs on from 9 over `,x` to the space
    // at 11.
    auto close = text.find(static_cast<char>(opened_by), at + 1);
    if (close == std::string_view::npos) return text.size();
    i = close + 1;
  }
  while (i < text.size()) {
    auto d = text::decode_utf8(text, i);
    if (text::is_white_space(d.cp)) break;
    i += d.len;
  }
  return i;
}

// The separators a dropped tail ends with (a closing quote or bracket, a comma), which stay in the text.
std::string_view closing_run(std::string_view tail) {
  std::size_t start = tail.size();
  // Stops at a byte of 0x80 or more, so a multi-byte character is not cut in the middle. For the
  // tail `"a b")` the result is `")`.
  while (start > 0 && static_cast<unsigned char>(tail[start - 1]) < 0x80 &&
         is_separator(static_cast<unsigned char>(tail[start - 1])))
    --start;
  return tail.substr(start);
}

}  // namespace

// "/home/ann/" gives the home "/home/ann" and the user "ann". Names below the minimum length are
// left out, since scrub_word looks for them anywhere inside a word and a very short one would hit
// ordinary words.
LocalNames LocalNames::from(std::optional<std::string> home_dir, std::optional<std::string> node_name) {
  LocalNames n;
  if (home_dir) {
    std::string h = text::lossy_utf8(*home_dir);
    while (!h.empty() && (h.back() == '/' || h.back() == '\\')) h.pop_back();
    if (h.size() >= 2) {
      auto sep = h.find_last_of("/\\");
      std::string user = sep == std::string::npos ? h : h.substr(sep + 1);
      if (user.size() >= 3) n.user = user;
      n.home = std::move(h);
    }
  }
  if (node_name) {
    std::string host = text::lossy_utf8(*node_name);
    host = host.substr(0, host.find('.'));
    if (host.size() >= 3) n.host = std::move(host);
  }
  return n;
}

LocalNames LocalNames::detect() {
  std::optional<std::string> home;
  // HOME goes before the account record, and an empty HOME counts as unset. When neither gives a
  // directory, the home and user names stay absent and their checks are skipped.
  if (const char* h = std::getenv("HOME"); h && h[0] != '\0') home = h;
  else if (auto acc = sys::account().home) home = acc->native();
  std::optional<std::string> node;
  struct utsname u;
  if (::uname(&u) == 0) node = u.nodename;
  return from(std::move(home), std::move(node));
}

const LocalNames& local_names() {
  return LOCAL_NAMES.get_or_init([] { return LocalNames::detect(); });
}

void set_local_names(LocalNames names) { LOCAL_NAMES.set(std::move(names)); }

// Returns the word itself or one replacement for the whole word; the first rule that matches
// decides. The "://" test has to precede the slash test, or an address would come back as "<path>"
// and scrub_text, which looks for "<url>", would keep the rest of it.
std::string scrub_word(std::string_view word, const LocalNames& names) {
  if (word.empty()) return {};
  const std::string lower = text::ascii_lower(word);
  if (lower.find("://") != std::string::npos) return "<url>";
  if (word.front() == '~') return "<path>";
  if (word.find('\\') != std::string_view::npos) return "<path>";
  if (word.find('/') != std::string_view::npos && word.size() > 3) return "<path>";
  if (auto at = word.find('@'); at != std::string_view::npos) {
    if (word.find('@', 1) != std::string_view::npos && word.find('.', at + 1) != std::string_view::npos)
      return "<email>";
  }
  // An assignment to an upper-case name keeps the name and loses the value: "QZ_PORT=80" becomes
  // "QZ_PORT=<redacted>". Position 0 is excluded because there would be no name to keep.
  if (auto eq = word.find('='); eq != std::string_view::npos && eq > 0) {
    auto name = word.substr(0, eq);
    if (std::all_of(name.begin(), name.end(),
                    [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }))
      return std::string(name) + "=<redacted>";
  }
  // A view into `lower`, which has to outlive it. Trailing ':' and '.' go first, then the port:
  // "Box.local:80." becomes "box.local:80", then "box.local", and matches a suffix below.
  std::string_view host = lower;
  while (!host.empty() && (host.back() == ':' || host.back() == '.')) host.remove_suffix(1);
  host = host.substr(0, host.find(':'));
  if (is_ip_host(host)) return "<ip>";
  for (std::string_view suffix : {".local", ".quil", ".lan", ".internal"})
    if (ends_with(host, suffix)) return "<host>";
  // A match anywhere replaces the whole word, so with the user "ann" even "Joanna's" becomes
  // "<user>". With both names in one word the host wins.
  if (names.host && lower.find(text::ascii_lower(*names.host)) != std::string::npos) return "<host>";
  if (names.user && lower.find(text::ascii_lower(*names.user)) != std::string::npos) return "<user>";
  return std::string(word);
}

std::string scrub_text(std::string_view input, const LocalNames& names) {
  std::string text = text::lossy_utf8(input);
  // Done on the whole text before it is cut into words, because a directory name may itself
  // contain a separator such as a space. "/home/ann/x.cpp" turns into "~/x.cpp", which scrub_word
  // tags "<path>". An empty name would match without moving on, hence the check.
  if (names.home && !names.home->empty()) {
    std::string replaced;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(*names.home, pos)) != std::string::npos; pos = hit + names.home->size()) {
      replaced.append(text, pos, hit - pos);
      replaced += '~';
    }
    replaced.append(text, pos);
    text = std::move(replaced);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t word_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len, valid] = text::decode_utf8(text, i);
    if (is_separator(c)) {
      const auto word = std::string_view(text).substr(word_start, i - word_start);
      std::string scrubbed = scrub_word(word, names);
      // scrub_word sees just the part before the separator, so for these two results the rest of
      // the value may still lie ahead in the text.
      const bool secret = scrubbed == "<url>" || ends_with(scrubbed, "=<redacted>");
      out += scrubbed;
      if (secret) {
        // A value or address doesn't stop at a quote or a comma: drop the rest of it too, keeping only the
        // punctuation that closes it.
        const std::size_t end = secret_tail_end(text, i, word.ends_with('=') ? c : U'\0');
        out += closing_run(std::string_view(text).substr(i, end - i));
        // When the word ended at white space, `end` equals `i` and nothing is skipped. The next
        // pass meets the same character with an empty word, so it is copied and the loop moves on.
        i = word_start = end;
        continue;
      }
      out.append(text, i, len);
      word_start = i + len;
    }
    i += len;
  }
  out += scrub_word(std::string_view(text).substr(word_start), names);

  // The limit counts characters, not bytes, and the ellipsis comes on top. Cutting after the
  // rewriting matters: a word halved beforehand might no longer match its rule.
  if (text::scalar_count(out) > 400) {
    std::size_t i = 0;
    for (int k = 0; k < 400; ++k) i += text::decode_utf8(out, i).len;
    out.resize(i);
    out += "\u2026";
  }
  return out;
}

std::string scrub_text(std::string_view text) { return scrub_text(text, local_names()); }

// Shortens a path to the directory before its last "src" and what follows:
// "/home/ann/qz/src/a/b.cpp" gives "qz/src/a/b.cpp". Without a "src", or with "src" as the first
// part, just the last component is left.
std::string relative_source(std::string_view file) {
  if (auto sep = file.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = file.substr(0, sep);
    std::string_view rest = file.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("#?"));
    if (scheme == "file") return relative_source(rest);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (path.substr(0, 4) == "@fs/")
      return std::string(scheme) + "://" + std::string(authority) + "/" + relative_source(path.substr(4));
    return std::string(scheme) + "://" + std::string(rest);
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one past the end so that the last part is stored too; the size test stands first and
  // keeps file[i] in range.
  for (std::size_t i = 0; i <= file.size(); ++i) {
    if (i == file.size() || file[i] == '/' || file[i] == '\\') {
      if (i > start) parts.push_back(file.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.empty()) return {};
  std::size_t src = parts.size();
  for (std::size_t k = parts.size(); k-- > 0;)
    if (parts[k] == "src") {
      src = k;
      break;
    }
  if (src == parts.size() || src == 0) return std::string(parts.back());
  std::string out(parts[src - 1]);
  for (std::size_t k = src; k < parts.size(); ++k) out += "/" + std::string(parts[k]);
  return out;
}

namespace {

void scrub_text_at(json::Value& obj, const char* key, const LocalNames& names) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_string())
    obj[key] = scrub_text(obj[key].get<std::string>(), names);
}

// Acts on a field that is there, so a report doesn't gain empty members it never had.
void empty_at(json::Value& obj, const char* key, json::Value empty) {
  if (obj.is_object() && obj.contains(key)) obj[key] = std::move(empty);
}

// The entries of a list that the protocol writes either bare or as {"values": [...]}.
json::Value* values_of(json::Value& v) {
  if (v.is_array()) return &v;
  if (v.is_object() && v.contains("values") && v["values"].is_array()) return &v["values"];
  return nullptr;
}

// Keeps only the listed keys of a context (its known fields); the rest is the context's "other" data.
void keep_only(json::Value& ctx, std::initializer_list<const char*> known) {
  json::Value kept = json::Value::object();
  for (auto it = ctx.begin(); it != ctx.end(); ++it) {
    if (std::any_of(known.begin(), known.end(), [&](const char* k) { return it.key() == k; }))
      kept[it.key()] = it.value();
  }
  ctx = std::move(kept);
}

void scrub_contexts(json::Value& contexts) {
  if (!contexts.is_object()) return;
  json::Value kept = json::Value::object();
  for (auto it = contexts.begin(); it != contexts.end(); ++it) {
    json::Value ctx = it.value();
    if (!ctx.is_object()) continue;
    // A context without a text "type" is classed by its key, so {"os": {...}} is treated as an os
    // context.
    std::string type = ctx.contains("type") && ctx["type"].is_string() ? ctx["type"].get<std::string>() : it.key();
    if (type == "device") {
      keep_only(ctx, {"type", "family", "model", "model_id", "arch", "battery_level", "orientation", "simulator",
                      "memory_size", "free_memory", "usable_memory", "storage_size", "free_storage",
                      "external_storage_size", "external_free_storage"});
    } else if (type == "os") {
      keep_only(ctx, {"type", "name", "version", "build", "kernel_version", "rooted"});
    } else if (type == "runtime") {
      keep_only(ctx, {"type", "name", "version"});
    } else if (type == "app") {
      keep_only(ctx,
                {"type", "app_start_time", "build_type", "app_identifier", "app_name", "app_version", "app_build"});
    } else if (type == "browser" || type == "trace" || type == "gpu" || type == "otel" || type == "response" ||
               type == "monitor" || type == "profile" || type == "replay" || type == "culture" ||
               type == "cloud_resource" || type == "state" || type == "feedback") {
      continue;
    } else if (it.key() != toolchain_context) {
      continue;  // a free-form context of anyone but our client's toolchain record
    }
    kept[it.key()] = std::move(ctx);
  }
  contexts = std::move(kept);
}

// Takes null, so that callers can pass the result of member() unchecked.
void scrub_stack_with(json::Value* st) {
  if (!st || !st->is_object()) return;
  empty_at(*st, "registers", json::Value::object());
  if (!st->contains("frames") || !(*st)["frames"].is_array()) return;
  for (auto& frame : (*st)["frames"]) {
    if (!frame.is_object()) continue;
    frame.erase("abs_path");
    frame.erase("package");
    frame.erase("context_line");
    empty_at(frame, "pre_context", json::Value::array());
    empty_at(frame, "post_context", json::Value::array());
    empty_at(frame, "vars", json::Value::object());
    if (frame.contains("filename") && frame["filename"].is_string())
      frame["filename"] = relative_source(frame["filename"].get<std::string>());
  }
}

json::Value* member(json::Value& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? &obj[key] : nullptr;
}

}  // namespace

void scrub_stack(json::Value* stacktrace) { scrub_stack_with(stacktrace); }

json::Value scrub_event(json::Value e, const LocalNames& names, const std::optional<std::string>& install_id) {
  if (!e.is_object()) return e;
  e.erase("server_name");
  e.erase("request");
  // The user object is replaced whole, so whatever else it held goes too; without an id it is
  // removed.
  if (install_id) e["user"] = json::Value{{"id", *install_id}};
  else e.erase("user");
  empty_at(e, "extra", json::Value::object());
  empty_at(e, "modules", json::Value::object());
  empty_at(e, "breadcrumbs", json::Value::array());
  e.erase("template");
  empty_at(e, "debug_meta", json::Value::object());
  if (auto* tags = member(e, "tags"); tags && tags->is_object()) {
    json::Value kept = json::Value::object();
    if (tags->contains("surface")) kept["surface"] = (*tags)["surface"];
    *tags = std::move(kept);
  }
  scrub_text_at(e, "culprit", names);
  scrub_text_at(e, "transaction", names);
  if (auto* m = member(e, "message")) {
    if (m->is_string()) *m = scrub_text(m->get<std::string>(), names);
    else scrub_text_at(*m, "formatted", names), scrub_text_at(*m, "message", names);
  }
  if (auto* log = member(e, "logentry"); log && log->is_object()) {
    scrub_text_at(*log, "message", names);
    // The parameters hold raw values that belong to the message, so scrubbing its text alone would
    // not be enough.
    empty_at(*log, "params", json::Value::array());
  }
  if (auto* ex = member(e, "exception"))
    if (auto* list = values_of(*ex))
      for (auto& x : *list) {
        scrub_text_at(x, "value", names);
        scrub_stack_with(member(x, "stacktrace"));
        scrub_stack_with(member(x, "raw_stacktrace"));
        if (auto* mech = member(x, "mechanism"); mech && mech->is_object()) {
          empty_at(*mech, "data", json::Value::object());
          scrub_text_at(*mech, "description", names);
        }
      }
  if (auto* th = member(e, "threads"))
    if (auto* list = values_of(*th))
      for (auto& t : *list) {
        if (t.is_object()) t.erase("name");
        scrub_stack_with(member(t, "stacktrace"));
        scrub_stack_with(member(t, "raw_stacktrace"));
      }
  scrub_stack_with(member(e, "stacktrace"));
  if (auto* c = member(e, "contexts")) scrub_contexts(*c);
  return e;
}

json::Value scrub_event(json::Value event) { return scrub_event(std::move(event), local_names(), install_id()); }

}  // namespace qz::telemetry

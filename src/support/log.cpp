#include "support/log.hpp"

#include "support/text.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qz::log {
namespace {

// Thresholds: an event passes when int(level) >= threshold; kOff is above every level.
constexpr int kOff = 5;

struct Directive {
  std::string target;
  int threshold;
};

struct Filter {
  int fallback = int(Level::info);
  std::vector<Directive> directives;  // longest target first, so the first match is the most specific
  int min_threshold = int(Level::info);
};

// Installed states are immutable and never freed: readers take the pointer without a lock, and a thread
// still logging during exit never meets a destroyed state. Production installs once; tests a few times.
struct State {
  Filter filter;
  bool colour = false;
  std::function<void(std::string_view)> sink;  // empty: standard output
};

std::atomic<const State*> g_state{nullptr};
std::mutex g_install_mu;  // serialises install and guards g_states
std::mutex g_write_mu;    // one line at a time into the sink
std::mutex g_hook_mu;

using Hook = std::shared_ptr<const std::function<void(const Record&)>>;
// Never destroyed, for the same reason as the states.
std::vector<std::unique_ptr<State>>& all_states() {
  static auto* v = new std::vector<std::unique_ptr<State>>();
  return *v;
}
Hook& hook_cell() {
  static auto* h = new Hook();
  return *h;
}
thread_local bool t_in_hook = false;

std::optional<int> parse_level(std::string_view s) {
  const std::string lower = text::ascii_lower(s);
  if (lower == "trace") return int(Level::trace);
  if (lower == "debug") return int(Level::debug);
  if (lower == "info") return int(Level::info);
  if (lower == "warn") return int(Level::warn);
  if (lower == "error") return int(Level::error);
  if (lower == "off") return kOff;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view d = trim_ascii(text.substr(0, comma));
    if (!d.empty()) {
      any = true;
      size_t eq = d.find('=');
      if (eq == std::string_view::npos) {
        auto lv = parse_level(d);
        if (!lv) return std::nullopt;
        f.fallback = *lv;
      } else {
        std::string_view target = trim_ascii(d.substr(0, eq));
        auto lv = parse_level(trim_ascii(d.substr(eq + 1)));
        if (!lv || !valid_target(target)) return std::nullopt;
        // A repeated target: the later directive replaces the earlier one.
        auto it = std::find_if(f.directives.begin(), f.directives.end(),
                               [&](const Directive& x) { return x.target == target; });
        if (it != f.directives.end()) it->threshold = *lv;
        else f.directives.push_back(Directive{std::string(target), *lv});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.min_threshold = f.fallback;
  for (const auto& d : f.directives) f.min_threshold = std::min(f.min_threshold, d.threshold);
  return f;
}

// Unset, not UTF-8, or not a filter: "info".
Filter filter_from(const char* text) {
  if (text != nullptr && text::is_valid_utf8(text)) {
    if (auto f = parse_filter(text)) return std::move(*f);
  }
  return Filter{};
}

// "qz::server" covers "qz::server" and "qz::server::conn", not "qz::serverless".
bool covers(std::string_view dir, std::string_view target) {
  if (target.size() < dir.size() || target.compare(0, dir.size(), dir) != 0) return false;
  if (target.size() == dir.size()) return true;
  if (dir.size() >= 2 && dir.substr(dir.size() - 2) == "::") return true;
  return target.substr(dir.size(), 2) == "::";
}

bool passes(const Filter& f, Level level, std::string_view target) {
  int lv = int(level);
  if (lv < f.min_threshold) return false;
  for (const auto& d : f.directives) {
    if (covers(d.target, target)) return lv >= d.threshold;
  }
  return lv >= f.fallback;
}

// ---- formatting

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

std::string_view level_column(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "?????";
}

void put(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

void put_digits(char* p, unsigned v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = char('0' + v % 10);
    v /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS.ffffffZ", UTC. Civil date from days since the epoch (proleptic Gregorian).
void put_timestamp(fmt::memory_buffer& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  long long days = secs / 86400;
  long long sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y += 1;
  char buf[27];
  put_digits(buf, unsigned(std::clamp(y, 0LL, 9999LL)), 4);
  buf[4] = '-';
  put_digits(buf + 5, unsigned(m), 2);
  buf[7] = '-';
  put_digits(buf + 8, unsigned(d), 2);
  buf[10] = 'T';
  put_digits(buf + 11, unsigned(sod / 3600), 2);
  buf[13] = ':';
  put_digits(buf + 14, unsigned(sod / 60 % 60), 2);
  buf[16] = ':';
  put_digits(buf + 17, unsigned(sod % 60), 2);
  buf[19] = '.';
  put_digits(buf + 20, unsigned(frac), 6);
  buf[26] = 'Z';
  out.append(buf, buf + sizeof buf);
}

bool needs_escape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

void put_escaped_char(fmt::memory_buffer& out, unsigned char c) {
  if (c == '\n') put(out, "\\n");
  else if (c == '\r') put(out, "\\r");
  else fmt::format_to(std::back_inserter(out), "\\x{:02x}", unsigned(c));
}

// Control characters (tabs aside) are escaped so that an event never spans lines or drives the terminal.
void put_escaped(fmt::memory_buffer& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + start, s.data() + i);
    put_escaped_char(out, c);
    start = i + 1;
  }
  out.append(s.data() + start, s.data() + s.size());
}

// Same for text already formatted into out[from, end).
void escape_tail(fmt::memory_buffer& out, size_t from) {
  size_t i = from;
  while (i < out.size() && !needs_escape(static_cast<unsigned char>(out[i]))) ++i;
  if (i == out.size()) return;
  std::string tail(out.data() + i, out.size() - i);
  out.resize(i);
  put_escaped(out, tail);
}

// A value with spaces in it goes in double quotes (its quotes and backslashes escaped), so that the line
// still splits into its name=value pairs at the spaces between them.
void quote_if_spaced(fmt::memory_buffer& out, size_t from) {
  const std::string_view value(out.data() + from, out.size() - from);
  if (value.find(' ') == std::string_view::npos) return;
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  out.resize(from);
  out.append(quoted.data(), quoted.data() + quoted.size());
}

void format_line(fmt::memory_buffer& out, bool colour, Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  auto now = std::chrono::system_clock::now();
  if (colour) put(out, kDim);
  put_timestamp(out, now);
  if (colour) put(out, kReset);
  out.push_back(' ');
  if (colour) put(out, level_colour(level));
  put(out, level_column(level));
  if (colour) put(out, kReset);
  out.push_back(' ');
  if (colour) put(out, kDim);
  put_escaped(out, target);
  out.push_back(':');
  if (colour) put(out, kReset);
  out.push_back(' ');
  put_escaped(out, message);
  bool first = message.empty();
  for (const auto& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    if (colour) put(out, kItalic);
    put_escaped(out, f.name);
    if (colour) {
      put(out, kReset);
      put(out, kDim);
    }
    out.push_back('=');
    if (colour) put(out, kReset);
    size_t from = out.size();
    f.append_value(out);
    escape_tail(out, from);
    quote_if_spaced(out, from);
  }
}

// Whether JOURNAL_STREAM ("device:inode", set by systemd for a service's output) names standard output.
bool stdout_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// A line a failed write cut short (a full disk): the next line starts on a line of its own. Under g_write_mu.
bool g_line_cut = false;

// Writes all of `bytes`; false when a write fails, with `written` saying how far it got.
bool write_fully(std::string_view bytes, size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += size_t(n);
  }
  return true;
}

// Writes a whole line (with its line feed); a closed or broken standard output drops the line. Under
// g_write_mu.
void write_stdout(std::string_view line) {
  size_t written = 0;
  if (g_line_cut) {
    if (!write_fully("\n", written)) return;
    g_line_cut = false;
  }
  if (!write_fully(line, written) && written > 0) g_line_cut = true;
}

// ---- spdlog bridge: records written through spdlog's default logger enter our pipeline.

Level from_spdlog(spdlog::level::level_enum lv) {
  switch (lv) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    default: return Level::error;  // err, critical
  }
}

spdlog::level::level_enum to_spdlog(int threshold) {
  switch (threshold) {
    case int(Level::trace): return spdlog::level::trace;
    case int(Level::debug): return spdlog::level::debug;
    case int(Level::info): return spdlog::level::info;
    case int(Level::warn): return spdlog::level::warn;
    case int(Level::error): return spdlog::level::err;
    default: return spdlog::level::off;
  }
}

class BridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level == spdlog::level::off) return;
    std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    emit(from_spdlog(msg.level), name.empty() ? "spdlog" : name,
         std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Under g_install_mu. `st` is null (nothing installed) or one of all_states(), which live as long as the
// process, so a line being written through an earlier state stays valid.
void activate(const State* st) {
  g_state.store(st, std::memory_order_release);
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<BridgeSink>());
  // spdlog's own cheap check lets through only what the most verbose directive could pass.
  logger->set_level(st ? to_spdlog(st->filter.min_threshold) : spdlog::level::off);
  spdlog::set_default_logger(std::move(logger));
}

const State* install_state(Filter filter, bool colour, std::function<void(std::string_view)> sink) {
  std::lock_guard lk(g_install_mu);
  const State* before = g_state.load(std::memory_order_acquire);
  auto st = std::make_unique<State>();
  st->filter = std::move(filter);
  st->colour = colour;
  st->sink = std::move(sink);
  activate(st.get());
  all_states().push_back(std::move(st));
  return before;
}

void call_hook(const Record& rec) {
  if (t_in_hook) return;
  Hook hook;
  {
    std::lock_guard lk(g_hook_mu);
    hook = hook_cell();
  }
  if (!hook || !*hook) return;
  t_in_hook = true;
  try {
    (*hook)(rec);
  } catch (...) {
    // A failing crash reporter must not take the logging caller down with it.
  }
  t_in_hook = false;
}

}  // namespace

std::string_view level_name(Level level) {
  std::string_view s = level_column(level);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

std::string Field::value() const {
  fmt::memory_buffer buf;
  append_value(buf);
  return std::string(buf.data(), buf.size());
}

void install() {
  // Only a non-empty, valid UTF-8 NO_COLOR turns colour off, or standard output being the systemd journal,
  // which stores lines with escape sequences as binary blobs.
  const char* no_colour = std::getenv("NO_COLOR");
  bool colour = no_colour == nullptr || no_colour[0] == '\0' || !text::is_valid_utf8(no_colour);
  colour = colour && !stdout_is_journal();
  install_state(filter_from(std::getenv("SPDLOG_LEVEL")), colour, nullptr);
}

void install_for_test(const char* filter, bool colour, std::function<void(std::string_view)> sink) {
  install_state(filter_from(filter), colour, std::move(sink));
}

ScopedTestSink::ScopedTestSink(const char* filter, std::function<void(std::string_view)> sink, bool colour)
    : previous_(install_state(filter_from(filter), colour, std::move(sink))) {}

ScopedTestSink::~ScopedTestSink() {
  std::lock_guard lk(g_install_mu);
  activate(static_cast<const State*>(previous_));
}

bool enabled(Level level, std::string_view target) {
  const State* st = g_state.load(std::memory_order_acquire);
  return st != nullptr && passes(st->filter, level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const State* st = g_state.load(std::memory_order_acquire);
  if (st == nullptr || !passes(st->filter, level, target)) return;
  fmt::memory_buffer line;
  try {
    format_line(line, st->colour, level, target, message, fields);
  } catch (const std::exception& e) {
    // A field whose formatting throws still leaves a trace of the event.
    put(line, " <field formatting failed: ");
    put(line, e.what());
    put(line, ">");
  }
  if (st->sink) {
    std::lock_guard lk(g_write_mu);
    st->sink(std::string_view(line.data(), line.size()));
  } else {
    line.push_back('\n');
    std::lock_guard lk(g_write_mu);
    write_stdout(std::string_view(line.data(), line.size()));
  }
  if (level == Level::error) call_hook(Record{level, target, message, fields});
}

void set_error_hook(std::function<void(const Record&)> hook) {
  auto p = std::make_shared<const std::function<void(const Record&)>>(std::move(hook));
  std::lock_guard lk(g_hook_mu);
  hook_cell() = std::move(p);
}

}  // namespace qz::log

// Reading a log back: by seq (ring first), by byte range (no open log needed) and by page (stored text).

#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/eventlog/log.hpp"
#include "core/eventlog/scan_rules.hpp"
#include "support/json/written.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::core::eventlog {

namespace {

// A line's seq, read without decoding the rest of the event (which must still be valid JSON).
struct SeqOnly {
  std::uint64_t seq = 0;
};
QZ_JSON_RECORD(SeqOnly, (seq))

constexpr std::size_t kRangeBuffer = 64 * 1024;
constexpr std::uint64_t kPageRead = 64 * 1024;  // the least a page reads at once
// How far the first read goes past a page's budget: the line that ends the page is then whole in it, for
// lines up to this long, and no second read is needed to learn that the page is full.
constexpr std::uint64_t kPageEnd = 4096;

// The events of the whole lines in [start, end) of an events file, each with its line's start; a torn line
// in the range is an error (the range was written whole).
Result<void> scan_whole_lines(const std::filesystem::path& path, std::uint64_t start, std::uint64_t end,
                              const std::function<void(std::uint64_t, Event&&)>& on_event) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("open", errno).context(fmt::format("opening {}", path.string()));
  sys::Fd h(fd);
  auto not_whole = [&] {
    return Error(ErrorKind::invalid_params,
                 fmt::format("{}..{} is not a range of whole lines in {}", start, end, path.string()));
  };
  if (start > end) return not_whole();
  QZ_TRY(bool start_ok, is_line_boundary(fd, start));
  if (!start_ok) return not_whole();
  QZ_TRY(bool end_ok, is_line_boundary(fd, end));
  if (!end_ok) return not_whole();
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return Error::from_errno("lseek", errno);

  LineReader reader(fd, kRangeBuffer, end - start);
  QZ_TRY(auto outcome, scan_events(reader, path, end - start,
                                   [&](std::uint64_t at, Event&& ev) { on_event(start + at, std::move(ev)); }));
  if (outcome.recovered_tail)
    return Error(ErrorKind::parse, fmt::format("torn line inside {}..{} of {}", start, end, path.string()));
  return ok();
}

constexpr std::string_view kSeqHead = "{\"seq\":";

// The seq a line opens with, as the writer writes it (`{"seq":N,`); none for a line that opens otherwise.
// Read for every line of a page: the head is compared as one word, the digits with no call.
inline std::optional<std::uint64_t> leading_seq(std::string_view line) {
  if (line.size() <= kSeqHead.size()) return std::nullopt;
  std::uint64_t head = 0, want = 0;
  std::memcpy(&head, line.data(), kSeqHead.size());
  std::memcpy(&want, kSeqHead.data(), kSeqHead.size());
  if (head != want) return std::nullopt;
  std::uint64_t seq = 0;
  const char* p = line.data() + kSeqHead.size();
  // At most 19 digits: no overflow, and no more than any seq has.
  const char* const last = line.data() + std::min(line.size(), kSeqHead.size() + 19);
  const char* const first = p;
  for (; p < last && static_cast<unsigned char>(*p - '0') < 10; ++p)
    seq = seq * 10 + static_cast<std::uint64_t>(*p - '0');
  if (p == first || p == line.data() + line.size() || *p != ',') return std::nullopt;
  return seq;
}

// Up to `n` bytes at `at`, fewer only at the file's end. With `uncached` given, nothing that is not in the
// page cache is waited for: it is set and the read fails.
Result<std::size_t> read_at(int fd, char* out, std::size_t n, std::uint64_t at, bool* uncached) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r;
    if (uncached) {
      iovec iov{out + got, n - got};
      r = ::preadv2(fd, &iov, 1, static_cast<off_t>(at + got), RWF_NOWAIT);
      // Some file systems take no RWF_NOWAIT at all.
      if (r < 0 && (errno == EAGAIN || errno == EOPNOTSUPP)) {
        *uncached = true;
        return Error(ErrorKind::unavailable, "not in the page cache");
      }
    } else {
      r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::from_errno("pread", errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Each line feed of [p, end) turned into a comma: how many there were, by a search for each.
std::size_t commas_by_search(char* p, char* const end) {
  std::size_t lines = 0;
  while (char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
    *nl = ',';
    ++lines;
    p = nl + 1;
  }
  return lines;
}

#if defined(__x86_64__)
// The same, 64 bytes a step, written back only where a step holds a line feed.
__attribute__((target("avx2,popcnt"))) std::size_t commas_avx2(char* p, char* const end) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i comma = _mm256_set1_epi8(',');
  std::size_t lines = 0;
  for (; end - p >= 64; p += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i at_a = _mm256_cmpeq_epi8(a, lf);
    const __m256i at_b = _mm256_cmpeq_epi8(b, lf);
    const std::uint64_t found = static_cast<std::uint32_t>(_mm256_movemask_epi8(at_a)) |
                                std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(at_b))} << 32;
    if (found == 0) continue;
    lines += static_cast<std::size_t>(__builtin_popcountll(found));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blendv_epi8(a, comma, at_a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), _mm256_blendv_epi8(b, comma, at_b));
  }
  return lines + commas_by_search(p, end);
}
#endif

// Each line feed of [p, end) turned into a comma: how many there were. A page's lines are a few hundred
// bytes long, and one pass over all of them costs half as much as a search for each.
std::size_t line_feeds_to_commas(char* p, char* const end) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (avx2) return commas_avx2(p, end);
#endif
  return commas_by_search(p, end);
}

// An events file read from a line start on, line by line, into one buffer that a page may be taken from
// as it stands. Offsets are the file's; no more than its length when opened is read.
class PageBuffer {
 public:
  PageBuffer(int fd, std::uint64_t start, std::uint64_t size, bool* uncached)
      : fd_(fd), base_(start), size_(size), uncached_(uncached) {}

  // The next line, its line feed included (the file's last line may lack it); empty at the end. Reads
  // more as needed, at least `want` bytes when it does; bytes before `keep` may be let go meanwhile. The
  // view stays valid until the next call.
  Result<std::string_view> next_line(std::uint64_t keep, std::uint64_t want) {
    for (;;) {
      // An empty buffer has no storage yet: memchr is not given its null pointer.
      const void* nl = scan_ < buf_.size() ? std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_) : nullptr;
      if (nl) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
        std::string_view line(buf_.data() + cur_, end - cur_);
        cur_ = scan_ = end;
        return line;
      }
      scan_ = buf_.size();
      const std::uint64_t held_to = base_ + buf_.size();
      if (held_to >= size_) {
        std::string_view rest(buf_.data() + cur_, buf_.size() - cur_);
        cur_ = scan_ = buf_.size();
        return rest;
      }
      if (keep > base_) {
        const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(keep - base_, cur_));
        buf_.erase_front(drop);
        base_ += drop;
        cur_ -= drop;
        scan_ -= drop;
      }
      // A long line is read in ever larger steps.
      const std::uint64_t step = std::max<std::uint64_t>({want, kPageRead, buf_.size() - cur_});
      const std::size_t n = static_cast<std::size_t>(std::min(step, size_ - held_to));
      const std::size_t old = buf_.size();
      // Room for one more step too: the line that ends a page is often read in a second step.
      if (buf_.capacity() < old + n) buf_.reserve(old + n + static_cast<std::size_t>(kPageRead));
      buf_.resize_for_overwrite(old + n);
      QZ_TRY(const std::size_t got, read_at(fd_, buf_.data() + old, n, held_to, uncached_));
      buf_.resize_for_overwrite(old + got);
      // The file is shorter than it was: what is held is all there is.
      if (got < n) size_ = base_ + buf_.size();
    }
  }

  // The end of the buffer's bytes: the file offset up to which lines can be taken without reading.
  std::uint64_t held_to() const { return base_ + buf_.size(); }
  // The end of the last whole line held in [next line's start, limit); none when no line ends there.
  std::optional<std::uint64_t> last_line_end(std::uint64_t limit) const {
    const std::size_t to = static_cast<std::size_t>(std::min(limit, held_to()) - base_);
    if (to <= cur_) return std::nullopt;
    const void* nl = ::memrchr(buf_.data() + cur_, '\n', to - cur_);
    if (!nl) return std::nullopt;
    return base_ + static_cast<std::uint64_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
  }
  // Takes the whole lines from the next line's start to `to` (a line end that last_line_end gave), each line
  // feed turned into a comma: how many there were. The next line is then the one at `to`.
  std::size_t take_lines(std::uint64_t to) {
    const std::size_t lines = line_feeds_to_commas(buf_.data() + cur_, buf_.data() + (to - base_));
    cur_ = scan_ = static_cast<std::size_t>(to - base_);
    return lines;
  }

  // Bytes [from, to) of the file, still held.
  std::string_view view(std::uint64_t from, std::uint64_t to) const {
    return buf_.view().substr(static_cast<std::size_t>(from - base_), static_cast<std::size_t>(to - from));
  }
  void set(std::uint64_t at, char c) { buf_.data()[static_cast<std::size_t>(at - base_)] = c; }
  // The same bytes on their own, the buffer moved into them; the buffer is spent.
  Bytes take(std::uint64_t from, std::uint64_t to) {
    buf_.resize_for_overwrite(static_cast<std::size_t>(to - base_));
    buf_.erase_front(static_cast<std::size_t>(from - base_));
    return std::move(buf_);
  }

 private:
  int fd_;
  std::uint64_t base_;  // the file offset of buf_[0]
  std::uint64_t size_;
  bool* uncached_;
  Bytes buf_;             // read into straight: never cleared first
  std::size_t cur_ = 0;   // the next line's start in buf_
  std::size_t scan_ = 0;  // where the search for its line feed goes on
};

void log_tail_read_failure(const std::filesystem::path& path, const Error& error) {
  std::string p = path.string(), e = error.to_string();
  log::error(detail::kLogTarget,
             "reading the older part of the event log's in-memory tail failed; older events are read from the file",
             {log::kv("path", p), log::kv("error", e)});
}

}  // namespace

void EventLog::index_unread() const {
  if (!unindexed_.load(std::memory_order_acquire)) return;
  std::lock_guard once(unread_mutex_);
  std::uint64_t start = 0, end = 0;
  {
    std::lock_guard lock(ring_mutex_);
    if (!ring_.unindexed_from) return;
    start = *ring_.unindexed_from;
    end = ring_.unread_end;
  }
  // Read without the ring lock; nothing pushes meanwhile (pushes come after this call, and wait for
  // unread_mutex_ here).
  Result<LineIndex> index = Error("unset");
  const auto& path = shared_->events_path;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    index = Error::from_errno("open", errno).context(fmt::format("opening {}", path.string()));
  } else {
    sys::Fd h(fd);
    index = index_lines(fd, start, end, kRingCapacity);
    if (index.ok() && (!index->clean || !index->ends_line || index->starts.empty() || index->starts.front() != start))
      index =
          Error(ErrorKind::parse, fmt::format("{}..{} of {} is no longer the lines it was", start, end, path.string()));
  }
  std::lock_guard lock(ring_mutex_);
  ring_.unindexed_from.reset();
  unindexed_.store(false, std::memory_order_release);
  if (!index.ok()) {
    log_tail_read_failure(path, index.error());
    return;
  }
  ring_.unread.assign(index->starts.begin(), index->starts.end());
}

void EventLog::read_unread() const {
  std::lock_guard once(unread_mutex_);
  std::uint64_t start = 0, end = 0;
  {
    std::lock_guard lock(ring_mutex_);
    if (!ring_.has_unread()) return;
    // Unindexed lines are at most 1024 and nothing else is in the ring: all of them are parsed.
    start = ring_.unindexed_from ? *ring_.unindexed_from : ring_.unread.front();
    end = ring_.unread_end;
  }
  // Parsed without the ring lock: appends go on meanwhile, and only ever push unread lines out.
  std::vector<std::pair<std::uint64_t, Event>> parsed;
  auto read = scan_whole_lines(shared_->events_path, start, end,
                               [&](std::uint64_t at, Event&& ev) { parsed.emplace_back(at, std::move(ev)); });
  std::lock_guard lock(ring_mutex_);
  const bool was_unindexed = ring_.unindexed_from.has_value();
  ring_.unindexed_from.reset();
  unindexed_.store(false, std::memory_order_release);
  if (!read.ok()) {
    log_tail_read_failure(shared_->events_path, read.error());
    ring_.unread.clear();
    return;
  }
  if (!was_unindexed && ring_.unread.empty()) return;
  const std::uint64_t from = was_unindexed ? start : ring_.unread.front();
  Ring merged;
  for (auto& [at, ev] : parsed)
    if (at >= from) merged.push(at, std::move(ev));
  for (std::size_t i = 0; i < ring_.events.size(); ++i) merged.push(ring_.offsets[i], std::move(ring_.events[i]));
  ring_ = std::move(merged);
}

std::vector<Event> EventLog::read_since(std::uint64_t after_seq) const {
  for (bool unread_parsed = false;; unread_parsed = true) {
    std::unique_lock lock(ring_mutex_);
    bool from_file = false;
    if (ring_.events.empty()) {
      if (after_seq >= last_seq_.load()) return {};
      from_file = true;
    } else if (after_seq == UINT64_MAX) {
      return {};
    } else if (ring_.events.front().seq > after_seq + 1) {
      from_file = true;
    }
    if (!from_file) {
      std::vector<Event> out;
      for (const auto& ev : ring_.events)
        if (ev.seq > after_seq) out.push_back(ev);
      return out;
    }
    if (unread_parsed || !ring_.has_unread()) break;
    lock.unlock();
    read_unread();
  }
  // The ring does not reach back far enough: read the file, without the ring lock.
  auto parsed = parse_events_file(shared_->events_path);
  if (!parsed.ok()) {
    std::string p = shared_->events_path.string(), e = parsed.error().to_string();
    log::error(detail::kLogTarget,
               "read_since: event log fallback read failed; returning empty tail rather than risk stale/wrong data",
               {log::kv("path", p), log::kv("error", e)});
    return {};
  }
  std::vector<Event> out;
  for (auto& ev : parsed->events)
    if (ev.seq > after_seq) out.push_back(std::move(ev));
  return out;
}

Result<std::vector<Event>> EventLog::read_range(const std::filesystem::path& path, std::uint64_t start,
                                                std::uint64_t end) {
  std::vector<Event> out;
  QZ_TRY_VOID(scan_whole_lines(path, start, end, [&](std::uint64_t, Event&& ev) { out.push_back(std::move(ev)); }));
  return out;
}

Result<EventPage> EventLog::read_page(std::uint64_t after_seq, std::optional<std::uint64_t> offset,
                                      std::uint64_t max_bytes) const {
  return read_page(after_seq, offset, max_bytes, nullptr);
}

std::optional<Result<EventPage>> EventLog::read_page_cached(std::uint64_t after_seq,
                                                            std::optional<std::uint64_t> offset,
                                                            std::uint64_t max_bytes) const {
  bool uncached = false;
  auto page = read_page(after_seq, offset, max_bytes, &uncached);
  if (uncached) return std::nullopt;
  return page;
}

Result<EventPage> EventLog::read_page(std::uint64_t after_seq, std::optional<std::uint64_t> offset,
                                      std::uint64_t max_bytes, bool* uncached) const {
  const auto& path = shared_->events_path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return EventPage{};
    return Error::from_errno("open", errno).context(fmt::format("opening {}", path.string()));
  }
  sys::Fd h(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::from_errno("fstat", errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const FileId file{st.st_dev, st.st_ino};

  std::uint64_t start = 0;
  if (offset && *offset > 0 && *offset <= size) {
    char c = 0;
    auto got = read_at(fd, &c, 1, *offset - 1, uncached);
    if (!got.ok() && uncached && *uncached) return std::move(got).error();
    if (got.ok() && *got == 1 && c == '\n') start = *offset;
  }
  // An append holds the lock across its write, which may stall: a read that must not wait does not.
  std::unique_lock events_lock(shared_->events_file.mutex, std::defer_lock);
  auto lock_events = [&]() -> bool {
    if (!uncached) {
      events_lock.lock();
      return true;
    }
    return events_lock.try_lock();
  };
  std::vector<WrittenLines::Run> known;
  if (!lock_events()) {
    *uncached = true;
    return Error(ErrorKind::unavailable, "the events file is being appended to");
  }
  known = shared_->written.runs(file);
  events_lock.unlock();

  PageBuffer buf(fd, start, size, uncached);
  EventPage page;
  // While every event of the page went out as stored, back to back, the page is the file's bytes
  // [kept_from, kept_to), held in the buffer, each line feed but the last turned into a comma: no copy.
  bool in_place = true;
  std::uint64_t kept_from = start, kept_to = start;
  auto leave_place = [&] {
    if (!in_place) return;
    in_place = false;
    if (kept_to > kept_from) page.events.assign(buf.view(kept_from, kept_to - 1));
  };
  // Lines checked here and found in the writer's form, for later pages: the run being made.
  std::vector<WrittenLines::Run> checked;
  auto note_checked = [&](std::uint64_t from, std::uint64_t to, std::uint64_t seq) {
    if (!checked.empty() && checked.back().end == from && checked.back().last_seq < seq) {
      checked.back().end = to;
      checked.back().last_seq = seq;
    } else {
      checked.push_back({from, to, seq, seq});
    }
  };
  std::optional<std::uint64_t> known_to;  // the end of the known run the current line lies in
  // The end of the known run of the page's last line, while the page is in place: seqs rise along a run,
  // so every later line of that run is past after_seq too, and is taken without reading it.
  std::uint64_t rising_to = 0;

  std::uint64_t pos = start;
  std::uint64_t bytes = 0;
  bool first_event_checked = false;
  struct Piece {
    std::uint64_t seq;
    std::string_view text;
  };
  std::vector<Piece> pieces;
  std::string rewritten;  // a line's event written again
  // The first read covers a whole page of short lines, and the line after it.
  std::uint64_t want = max_bytes + kPageEnd;
  for (;;) {
    if (in_place && pos < rising_to) {
      // As many whole lines of that run as the buffer holds and the budget leaves room for, at once.
      if (auto end = buf.last_line_end(std::min(rising_to, pos + (max_bytes - bytes)))) {
        page.count += buf.take_lines(*end);
        bytes += *end - pos;
        kept_to = pos = *end;
      }
    }
    // Bytes before the current line are needed only while they hold the page in place.
    const std::uint64_t keep = in_place && kept_to > kept_from ? kept_from : pos;
    QZ_TRY(auto line, buf.next_line(keep, want));
    want = 0;
    // A line still being written (or a torn tail) is neither returned nor counted.
    if (line.empty() || line.back() != '\n') break;
    const std::uint64_t len = line.size();

    // The common case, on its own: a known line after the first of a page held in place needs no more than
    // its seq read (its offset was trusted with the first).
    if (in_place && page.count > 0 && known_to && pos + len <= *known_to) {
      if (auto seq = leading_seq(line); seq && *seq > after_seq) {
        if (bytes + len > max_bytes) {
          page.more = true;
          break;
        }
        bytes += len;
        ++page.count;
        buf.set(pos + len - 1, ',');
        kept_to = pos + len;
        rising_to = *known_to;
        pos += len;
        continue;
      }
    }

    // A line that is one event as the writer writes it goes out as it is stored; any other line (white
    // space around or inside it, several events, a form of an older writer or of a repair) is read and
    // written again, so that a page holds what a page of freshly written lines would hold. Lines known to
    // be in that form (written here, or checked by an earlier page) are not checked again.
    pieces.clear();
    bool as_stored = false;
    if (!known_to || pos + len > *known_to) known_to = run_holding(known, pos, pos + len);
    if (known_to) {
      if (auto seq = leading_seq(line)) {
        pieces.push_back({*seq, line.substr(0, len - 1)});
        as_stored = true;
      }
    }
    if (!as_stored && line.front() == '{') {
      auto written = json::written_value(line, 0, Event::kLineMaxDepth, "seq");
      if (written && written->member && written->end + 1 == len) {
        pieces.push_back({*written->member, line.substr(0, len - 1)});
        as_stored = true;
        if (leading_seq(line) == written->member) note_checked(pos, pos + len, *written->member);
      }
    }
    if (!as_stored) {
      // Blank lines and lines holding several events are kept by opening, so paging must read them too:
      // a blank line is stepped over (a page in place must not hold its line feed), and every event of a
      // line is read, all sharing the line's offset.
      std::string_view text = qz::text::trim(line);
      if (text.empty()) {
        if (page.count > 0) leave_place();
        pos += len;
        continue;
      }
      json::TextStream stream(text, Event::kLineMaxDepth);
      while (stream.more()) {
        std::size_t b = stream.offset();
        // Objects only: the record reader would also take a positional array.
        if (text[b] != '{')
          return Error(ErrorKind::parse, "expected an event object")
              .context(fmt::format("{}: bad event line at byte {}", path.string(), pos));
        auto seq = stream.next<SeqOnly>();
        if (!seq.ok())
          return std::move(seq).error().context(fmt::format("{}: bad event line at byte {}", path.string(), pos));
        pieces.push_back({seq->seq, text.substr(b, stream.offset() - b)});
      }
    }

    // An offset is trusted only when the first event after it follows after_seq.
    if (start != 0 && !first_event_checked) {
      first_event_checked = true;
      if (pieces.front().seq != after_seq + 1) return read_page(after_seq, std::nullopt, max_bytes, uncached);
    }
    bool wanted = false;
    for (const auto& p : pieces) wanted = wanted || p.seq > after_seq;
    if (!wanted) {
      // Stepped over: a page in place must not hold it.
      if (page.count > 0) leave_place();
      pos += len;
      continue;
    }
    if (page.count > 0 && bytes + len > max_bytes) {
      page.more = true;
      break;
    }
    bytes += len;
    if (as_stored && in_place) {
      if (page.count++ == 0) kept_from = pos;
      buf.set(pos + len - 1, ',');
      kept_to = pos + len;
      if (known_to && pos + len <= *known_to) rising_to = *known_to;
      pos += len;
      continue;
    }
    leave_place();
    for (const auto& p : pieces) {
      if (p.seq <= after_seq) continue;
      if (page.count++ > 0) page.events += ',';
      if (as_stored) {
        page.events += p.text;
        continue;
      }
      QZ_TRY(auto value, json::parse(p.text, Event::kLineMaxDepth));
      rewritten.clear();
      json::append_dump(rewritten, value);
      page.events += rewritten;
    }
    pos += len;
  }
  if (!page.more && start != 0 && pos == start) return read_page(after_seq, std::nullopt, max_bytes, uncached);
  if (in_place && kept_to > kept_from) page.events = buf.take(kept_from, kept_to - 1);
  // Noting what was checked is only a saving for later pages: a busy file is not waited for.
  if (!checked.empty() && lock_events()) {
    for (const auto& run : checked) shared_->written.add(file, run);
    events_lock.unlock();
  }
  page.next_offset = pos;
  return page;
}

}  // namespace qz::core::eventlog

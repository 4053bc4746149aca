#include "core/eventlog/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "core/eventlog/durable.hpp"
#include "core/eventlog/log.hpp"
#include "core/eventlog/scan_rules.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::core::eventlog {

namespace {

// The end state of opening for appends with a private open: exactly 0600. A file its owner may not write
// is not made writable here.
bool needs_narrowing(unsigned mode) { return (mode & 07777) != 0600 && (mode & S_IWUSR) != 0; }

constexpr std::size_t kIndexBuffer = 64 * 1024;
// A start-up surveys the tail of every chat, on a few threads: a buffer kept by each, large enough for a
// typical tail in one read.
constexpr std::size_t kSurveyBuffer = 256 * 1024;
}  // namespace

// ---- the line rules ---------------------------------------------------------------------------------------

namespace detail {

Result<LineScan::Parsed> LineScan::parse(std::string_view raw, std::uint64_t line_start, std::uint64_t line_end) {
  Parsed out;
  events_.clear();
  std::string_view body = raw;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  const bool trailing = line_end >= region_end_;
  // Named only when something is reported: most lines are not.
  auto path = [&] { return path_.string(); };

  std::string_view text = qz::text::trim(body);
  if (text.empty()) {
    out.blank = true;
    return out;
  }
  // A line the reader takes is UTF-8 throughout (it checks every string it reads, and nothing else may be
  // other than ASCII), so only a line it refuses is looked at again, to tell why.
  auto parsed = Event::parse_line_into(text, events_);
  if (!parsed.ok()) {
    const std::size_t nul = body.find('\0');
    const bool crash = trailing || line_end > synced_end_ || nul != std::string_view::npos;

    // Cuts the line off as crash damage, keeping whole events that stand before a NUL byte.
    auto cut = [&](std::string_view message, const std::string& err) {
      Parsed torn;
      torn.torn = true;
      events_.clear();
      if (nul != std::string_view::npos) {
        std::string_view before = body.substr(0, nul);
        std::string_view kept = qz::text::trim(before);
        if (!kept.empty() && qz::text::first_invalid_utf8(before) == std::string_view::npos) {
          if (Event::parse_line_into(kept, events_).ok()) torn.kept = nul;
        }
      }
      if (!trailing)
        message = "crash damage in event log (a zero-filled hole or a write after the last sync); cutting "
                  "it off with every line after it";
      log::warn(kLogTarget, message,
                {log::kv("path", path()), log::kv("byte_offset", line_start), log::kv("error", err)});
      return torn;
    };

    if (std::size_t bad = qz::text::first_invalid_utf8(body); bad != std::string_view::npos) {
      if (!crash)
        return Error(ErrorKind::parse,
                     fmt::format("corrupt event log at byte {} in {}: invalid UTF-8 in a non-trailing line ({} good "
                                 "event(s) recovered before this point)",
                                 line_start, path(), good_events_));
      return cut("truncated/invalid trailing line in event log (non-UTF-8); recovering up to the last good event",
                 fmt::format("invalid utf-8 sequence from index {}", bad));
    }
    std::string err = parsed.error().to_string();
    if (!crash)
      return Error(ErrorKind::parse,
                   fmt::format("corrupt event log at byte {} in {}: {} (non-trailing line; {} good event(s) "
                               "recovered before this point)",
                               line_start, path(), err, good_events_));
    return cut("truncated/corrupt trailing line in event log; recovering up to the last good event (seq continues "
               "from the last good line)",
               err);
  }
  if (events_.size() > 1) {
    std::size_t count = events_.size();
    log::warn(kLogTarget,
              "event log line holds several events (a crash lost the newline between them); recovered all of them",
              {log::kv("path", path()), log::kv("byte_offset", line_start), log::kv("events", count)});
  }
  return out;
}

}  // namespace detail

// ---- reading lines ----------------------------------------------------------------------------------------

LineReader::LineReader(int fd, std::size_t buffer_size, std::uint64_t limit)
    : fd_(fd), buf_(buffer_size < 16 ? 16 : buffer_size), remaining_(limit) {}

Result<std::string_view> LineReader::next_line() {
  line_.clear();
  for (;;) {
    if (beg_ < end_) {
      const char* start = buf_.data() + beg_;
      const void* nl = std::memchr(start, '\n', end_ - beg_);
      if (nl) {
        std::size_t n = static_cast<const char*>(nl) - start + 1;
        beg_ += n;
        if (line_.empty()) return std::string_view(start, n);  // no copy when the line lies in the buffer
        line_.append(start, n);
        return std::string_view(line_);
      }
      line_.append(start, end_ - beg_);
      beg_ = end_;
    }
    if (eof_ || remaining_ == 0) return std::string_view(line_);
    std::size_t want = buf_.size();
    if (remaining_ < want) want = static_cast<std::size_t>(remaining_);
    ssize_t got;
    do { got = ::read(fd_, buf_.data(), want); } while (got < 0 && errno == EINTR);
    if (got < 0) return Error::from_errno("read", errno);
    if (got == 0) {
      eof_ = true;
      continue;
    }
    beg_ = 0;
    end_ = static_cast<std::size_t>(got);
    remaining_ -= static_cast<std::uint64_t>(got);
  }
}

// ---- scanners ---------------------------------------------------------------------------------------------

Result<ParsedLog> parse_events_file(const std::filesystem::path& path, std::uint64_t synced_len) {
  ParsedLog out;
  QZ_TRY(auto outcome, scan_events_file(path, synced_len, [&](std::uint64_t start, Event&& ev) {
           out.events.push_back(std::move(ev));
           out.offsets.push_back(start);
         }));
  out.good_len = outcome.good_len;
  out.recovered_tail = outcome.recovered_tail;
  return out;
}

Result<ScanOutcome> scan_events_file(const std::filesystem::path& path, std::uint64_t synced_len,
                                     const std::function<void(std::uint64_t, Event&&)>& on_event,
                                     std::optional<ReadyFile>* ready) {
  // The whole file is read straight into one buffer of its size (and more room should it grow meanwhile).
  std::unique_ptr<char[]> buf;
  std::size_t len = 0;
  bool mode_ok = false;
  {
    int fd = sys::open_own_for_reading(path.c_str());
    if (fd < 0) {
      const int err = errno;
      // A log that is not there (or can't even be looked at) is an empty log; one there that won't open is not.
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) return ScanOutcome{};
      return Error::from_errno("open", err).context(fmt::format("reading {}", path.string()));
    }
    sys::Fd h(fd);
    struct stat fst;
    const bool stated = ::fstat(fd, &fst) == 0;
    mode_ok = stated && !needs_narrowing(fst.st_mode);
    std::size_t cap = stated && fst.st_size > 0 ? static_cast<std::size_t>(fst.st_size) + 1 : 65536;
    // A regular file's read comes back short only at its end: no second read to see the end.
    const bool regular = stated && S_ISREG(fst.st_mode);
    buf.reset(new char[cap]);
    for (;;) {
      if (len == cap) {
        std::unique_ptr<char[]> bigger(new char[cap * 2]);
        std::memcpy(bigger.get(), buf.get(), len);
        buf = std::move(bigger);
        cap *= 2;
      }
      const std::size_t want = cap - len;
      ssize_t got = ::read(fd, buf.get() + len, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Error::from_errno("read", errno).context(fmt::format("reading {}", path.string()));
      if (got == 0) break;
      len += static_cast<std::size_t>(got);
      if (regular && static_cast<std::size_t>(got) < want) break;
    }
  }
  const std::string_view data(buf.get(), len);

  detail::LineScan scan(path, data.size(), synced_len);
  std::size_t pos = 0;
  while (pos < data.size()) {
    const char* nl = static_cast<const char*>(std::memchr(data.data() + pos, '\n', data.size() - pos));
    std::size_t end = nl ? static_cast<std::size_t>(nl - data.data()) + 1 : data.size();
    QZ_TRY(auto step, scan.line(data.substr(pos, end - pos), pos, on_event));
    pos = end;
    if (step == detail::LineScan::Step::stop) break;
  }
  const ScanOutcome outcome = scan.outcome();
  if (ready && mode_ok && !outcome.recovered_tail && (data.empty() || data.back() == '\n'))
    ready->emplace(ReadyFile{static_cast<std::uint64_t>(data.size()), false, false});
  return outcome;
}

Result<ScanOutcome> scan_events(LineReader& reader, const std::filesystem::path& path, std::uint64_t limit,
                                const std::function<void(std::uint64_t, Event&&)>& on_event, std::uint64_t synced) {
  detail::LineScan scan(path, limit, synced);
  std::uint64_t pos = 0;
  while (pos < limit) {
    QZ_TRY(auto line, reader.next_line());
    if (line.empty()) break;
    // The region ends at `limit` even when the reader would go on: a line crossing it is cut there.
    if (line.size() > limit - pos) line = line.substr(0, static_cast<std::size_t>(limit - pos));
    QZ_TRY(auto step, scan.line(line, pos, on_event));
    pos += line.size();
    if (step == detail::LineScan::Step::stop) break;
  }
  return scan.outcome();
}

namespace {

// The line feeds of each 64-byte block of `p` as bits (bit k of masks[b] for p[64 * b + k]); true when the
// blocks hold a NUL byte (the masks are then incomplete). One pass finds both, where a memchr per line
// pays a call per line; most blocks hold neither. SSE2 is part of every x86-64 processor.
bool line_feed_masks(const char* p, std::size_t blocks, std::uint64_t* masks) {
#if defined(__x86_64__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  __m128i nul = zero;
  for (std::size_t b = 0; b < blocks; ++b, p += 64) {
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      nul = _mm_or_si128(nul, _mm_cmpeq_epi8(v, zero));
      m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) << (16 * k);
    }
    masks[b] = m;
  }
  return _mm_movemask_epi8(nul) != 0;
#else
  bool nul = false;
  for (std::size_t b = 0; b < blocks; ++b, p += 64) {
    std::uint64_t m = 0;
    for (unsigned k = 0; k < 64; ++k) {
      m |= static_cast<std::uint64_t>(p[k] == '\n') << k;
      nul = nul || p[k] == '\0';
    }
    masks[b] = m;
  }
  return nul;
#endif
}

// Adds the line feeds of p[0, n) to `lfs`; true when a NUL byte is among the bytes. Byte counters summed
// every 255 blocks, and the smallest byte kept (0 only for a NUL): no work per line.
bool count_line_feeds(const char* p, std::size_t n, std::uint64_t& lfs) {
  std::size_t i = 0;
  bool nul_found = false;
#if defined(__x86_64__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  __m128i least[2] = {_mm_set1_epi8(-1), _mm_set1_epi8(-1)};
  auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
  auto add = [&](__m128i counts) {
    const __m128i sums = _mm_sad_epu8(counts, zero);
    lfs += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  };
  // 64 bytes a step on independent registers.
  const std::size_t quads = n - n % 64;
  while (i < quads) {
    __m128i counts[2] = {zero, zero};
    const std::size_t stop = std::min(quads, i + 127 * 64);
    for (; i < stop; i += 64) {
      const __m128i a = load(i), b = load(i + 16), c = load(i + 32), d = load(i + 48);
      counts[0] = _mm_sub_epi8(counts[0], _mm_add_epi8(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, lf)));
      counts[1] = _mm_sub_epi8(counts[1], _mm_add_epi8(_mm_cmpeq_epi8(c, lf), _mm_cmpeq_epi8(d, lf)));
      least[0] = _mm_min_epu8(least[0], _mm_min_epu8(a, b));
      least[1] = _mm_min_epu8(least[1], _mm_min_epu8(c, d));
    }
    add(counts[0]);
    add(counts[1]);
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i v = load(i);
    add(_mm_sub_epi8(zero, _mm_cmpeq_epi8(v, lf)));
    least[0] = _mm_min_epu8(least[0], v);
  }
  nul_found = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(least[0], least[1]), zero)) != 0;
#endif
  for (; i < n; ++i) {
    lfs += p[i] == '\n' ? 1 : 0;
    nul_found = nul_found || p[i] == '\0';
  }
  return nul_found;
}

// White space of a blank line, or the line feed that ends one.
bool blank_or_lf(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads exactly `n` bytes at `at`.
Result<void> pread_all(int fd, char* buf, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t got;
    do { got = ::pread(fd, buf, n, static_cast<off_t>(at)); } while (got < 0 && errno == EINTR);
    if (got < 0) return Error::from_errno("read", errno);
    if (got == 0) return Error(ErrorKind::io, "unexpected end of file");
    buf += got;
    n -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return ok();
}

}  // namespace

Result<LineIndex> index_lines(int fd, std::uint64_t start, std::uint64_t end, std::size_t keep) {
  LineIndex out;
  const auto buf_size = static_cast<std::size_t>(std::min<std::uint64_t>(kIndexBuffer, end - start));
  auto buf = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(buf_size, 1));
  std::array<std::uint64_t, kIndexBuffer / 64> masks;
  std::uint64_t pos = start;  // file offset of buf[0]
  std::uint64_t line_start = start;
  bool blank = true;  // the current line holds only white space so far
  out.starts.reserve(std::min<std::size_t>(2 * keep, 4096));
  auto count = [&](std::uint64_t line_end) {
    // Trimmed by halves: a long range costs no shifting per line.
    if (out.starts.size() >= 2 * keep && keep > 0)
      out.starts.erase(out.starts.begin(), out.starts.end() - static_cast<std::ptrdiff_t>(keep));
    out.starts.push_back(line_start);
    out.last_start = line_start;
    out.last_end = line_end;
  };
  std::size_t n = 0;
  while (pos + n < end) {
    pos += n;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_size, end - pos));
    ssize_t got;
    do { got = ::pread(fd, buf.get(), want, static_cast<off_t>(pos)); } while (got < 0 && errno == EINTR);
    if (got < 0) return Error::from_errno("read", errno);
    if (got == 0) return Error(ErrorKind::io, "unexpected end of file");
    const char* p = buf.get();
    n = static_cast<std::size_t>(got);
    // While the line is blank so far, its bytes from `ws_from` on are looked at until one is not white
    // space; a line of an event is settled by its first byte.
    std::size_t ws_from = 0;
    auto settle = [&](std::size_t upto) {
      for (; blank && ws_from < upto; ++ws_from) {
        const char c = p[ws_from];
        if (c != ' ' && c != '\t' && c != '\r') blank = false;
      }
    };
    auto newline = [&](std::size_t at) {
      settle(at);
      const std::uint64_t line_end = pos + at + 1;
      if (!blank) count(line_end);
      line_start = line_end;
      blank = true;
      ws_from = at + 1;
    };
    const std::size_t blocks = n / 64;
    if (line_feed_masks(p, blocks, masks.data())) {
      out.clean = false;
      return out;
    }
    for (std::size_t b = 0; b < blocks; ++b)
      for (std::uint64_t m = masks[b]; m != 0; m &= m - 1)
        newline(64 * b + static_cast<std::size_t>(__builtin_ctzll(m)));
    std::size_t i = 64 * blocks;
    for (; i < n; ++i) {
      if (p[i] == '\0') {
        out.clean = false;
        return out;
      }
      if (p[i] == '\n') newline(i);
    }
    settle(n);
  }
  if (line_start < end && !blank) count(end);
  if (out.starts.size() > keep)
    out.starts.erase(out.starts.begin(), out.starts.end() - static_cast<std::ptrdiff_t>(keep));
  if (n > 0) {
    // The buffer holds [pos, pos + n), the end of the range.
    out.ends_line = buf[n - 1] == '\n';
    if (out.last_end > out.last_start && out.last_start >= pos)
      out.last_line.emplace(buf.get() + (out.last_start - pos),
                            static_cast<std::size_t>(out.last_end - out.last_start));
  }
  return out;
}

Result<LineSurvey> survey_lines(int fd, std::uint64_t start, std::uint64_t end) {
  LineSurvey out;
  LineIndex& checks = out.checks;
  if (end <= start) return out;
  const std::uint64_t len = end - start;
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(kSurveyBuffer);
  const char* p = buf.get();
  // The first read takes the odd part, so the last one holds a whole buffer before `end`: the last line
  // is found in it without a second read.
  std::uint64_t pos = start;  // file offset of buf[0]
  auto n = static_cast<std::size_t>(len % kSurveyBuffer);
  if (n == 0) n = kSurveyBuffer;
  std::uint64_t lfs = 0;
  bool counted = false;             // a line that counts was seen
  std::uint64_t line_from = start;  // while none was: the start of the line the next byte is in
  for (;;) {
    QZ_TRY_VOID(pread_all(fd, buf.get(), n, pos));
    if (count_line_feeds(p, n, lfs)) {
      checks.clean = false;
      return out;
    }
    if (!counted) {
      std::size_t i = 0;
      while (i < n && blank_or_lf(p[i])) ++i;
      if (const void* lf = ::memrchr(p, '\n', i))
        line_from = pos + static_cast<std::uint64_t>(static_cast<const char*>(lf) - p) + 1;
      if (i < n) {
        counted = true;
        out.first_start = line_from;
      }
    }
    if (pos + n == end) break;
    pos += n;
    n = kSurveyBuffer;
  }
  checks.ends_line = p[n - 1] == '\n';
  out.most_lines = lfs + (checks.ends_line ? 0 : 1);
  if (!counted) return out;
  std::size_t i = n;  // just after the last byte that counts
  while (i > 0 && blank_or_lf(p[i - 1])) --i;
  const void* before = i > 0 ? ::memrchr(p, '\n', i) : nullptr;
  if (i == 0 || (!before && pos != start)) {
    // The last line counted starts before the last buffer (it or the blank lines after it are longer).
    QZ_TRY(checks, index_lines(fd, start, end, 0));
    return out;
  }
  const std::size_t from = before ? static_cast<std::size_t>(static_cast<const char*>(before) - p) + 1 : 0;
  const void* after = std::memchr(p + i, '\n', n - i);
  const std::size_t to = after ? static_cast<std::size_t>(static_cast<const char*>(after) - p) + 1 : n;
  checks.last_start = pos + from;
  checks.last_end = pos + to;
  checks.last_line.emplace(p + from, to - from);
  return out;
}

// ---- repairs ----------------------------------------------------------------------------------------------

Result<void> truncate_file(const std::filesystem::path& path, std::uint64_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return Error::from_errno("open", errno)
        .context(fmt::format("opening {} to truncate recovered tail", path.string()));
  sys::Fd h(fd);
  int rc;
  do { rc = ::ftruncate(fd, static_cast<off_t>(length)); } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return Error::from_errno("ftruncate", errno)
        .context(fmt::format("truncating {} to {} bytes", path.string(), length));
  return detail::sync_fd(fd, path);
}

Result<bool> ensure_trailing_newline(int fd, const std::filesystem::path& path, std::uint64_t size) {
  auto fail = [&](const char* what) {
    return Error::from_errno(what, errno).context(fmt::format("repairing the final newline of {}", path.string()));
  };
  if (size == 0) return false;
  char last = 0;
  ssize_t got;
  do { got = ::pread(fd, &last, 1, static_cast<off_t>(size - 1)); } while (got < 0 && errno == EINTR);
  if (got < 0) return fail("read");
  if (got == 0) {
    errno = EIO;
    return fail("read");
  }
  if (last == '\n') return false;
  // The rare repair opens the file for writing; the check above needs only the reader's descriptor.
  const int wfd = sys::open_retry(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (wfd < 0) return fail("open");
  sys::Fd w(wfd);
  if (auto put = sys::write_all(wfd, "\n"); !put.ok()) {
    errno = put.error().os_error() != 0 ? put.error().os_error() : EIO;
    return fail("write");
  }
  QZ_TRY_VOID(detail::sync_fd(wfd, path));
  return true;
}

Result<void> narrow_mode(int fd, const std::filesystem::path& path, unsigned mode) {
  if (!needs_narrowing(mode)) return ok();
  int rc;
  do { rc = ::fchmod(fd, 0600); } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::from_errno("fchmod", errno).context(fmt::format("setting the mode of {}", path.string()));
  return ok();
}

Result<ReadyFile> ready_for_appends(const std::filesystem::path& path, const sys::FolderAt& from) {
  ReadyFile out;
  auto fail = [&](const char* what) {
    return Error::from_errno(what, errno).context(fmt::format("opening {}", path.string()));
  };
  // One look by name first: an empty file (a chat without raw frames) needs no opening.
  struct stat st;
  const sys::FolderAt::Name at = from.name_of(path);
  if (::fstatat(at.dir, at.name, &st, 0) != 0) {
    if (errno != ENOENT) return fail("stat");
    auto made = sys::open_private(path, O_WRONLY | O_APPEND);
    if (!made.ok()) return std::move(made).error().context(fmt::format("opening {}", path.string()));
    out.created = true;
    return out;
  }
  if (st.st_size == 0 && !needs_narrowing(st.st_mode)) return out;
  const int fd = sys::open_own_for_reading(at);
  if (fd < 0) return fail("open");
  sys::Fd h(fd);
  // The status read by name serves: opening is the only writer of a log's files.
  QZ_TRY_VOID(narrow_mode(fd, path, st.st_mode));
  out.size = static_cast<std::uint64_t>(st.st_size);
  QZ_TRY(out.repaired, ensure_trailing_newline(fd, path, out.size));
  if (out.repaired) ++out.size;
  return out;
}

Result<bool> is_line_boundary(int fd, std::uint64_t offset) {
  if (offset == 0) return true;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::from_errno("fstat", errno);
  if (offset > static_cast<std::uint64_t>(st.st_size)) return false;
  if (::lseek(fd, static_cast<off_t>(offset - 1), SEEK_SET) < 0) return Error::from_errno("lseek", errno);
  char c = 0;
  ssize_t got;
  do { got = ::read(fd, &c, 1); } while (got < 0 && errno == EINTR);
  if (got < 0) return Error::from_errno("read", errno);
  if (got == 0) return Error(ErrorKind::io, "unexpected end of file");
  return c == '\n';
}

}  // namespace qz::core::eventlog

/*
 * Edits rows of cells in place and packs finished rows into a smaller form that can be unpacked
 * again. A cell's mark flag sits in its character word while the marks are in a side list, so code
 * that overwrites cells must also drop their entries. Packing keeps the columns up to used(), as
 * bytes or full words, with pens as runs; cell() and unpack() look the runs up to rebuild cells.
 */
#include "daemon/pty/screen/line.hpp"

#include <algorithm>

namespace qz::pty::screen {
namespace {

// A blank cell whose background is the default shows nothing at all.
bool empty(const Cell& c) { return c.blank() && c.pen.bg().kind == ColorKind::Default; }

}  // namespace

// `to` is capped at the row's width and an empty or reversed range does nothing, so callers may
// pass a generous end.
void Line::erase(std::uint16_t from, std::uint16_t to, Pen pen) {
  to = std::min<std::uint16_t>(to, static_cast<std::uint16_t>(cells.size()));
  if (from >= to) return;
  const Cell blank{0, pen.colors_only()};
  for (std::uint16_t c = from; c < to; ++c) {
    // Marks go first: storing the blank clears the flag and would leave an entry no cell owns.
    if (cells[c].has_marks()) drop_marks(c);
    cells[c] = blank;
  }
}

void Line::drop_marks(std::uint16_t col) {
  cells[col].ch &= ~Cell::kMarks;
  std::erase_if(marks, [col](const Marks& m) { return m.col == col; });
}

const Marks* Line::marks_at(std::uint16_t col) const {
  for (const Marks& m : marks)
    if (m.col == col) return &m;
  return nullptr;
}

void Line::add_mark(std::uint16_t col, char32_t mark) {
  Cell& c = cells[col];
  if (!c.has_marks()) {
    // The flag and its entry are created together with a count of 0; the loop below then fills it,
    // ignoring marks past kMax.
    c.ch |= Cell::kMarks;
    marks.push_back(Marks{col, 0, {}});
  }
  for (Marks& m : marks)
    if (m.col == col && m.count < Marks::kMax) m.cp[m.count++] = mark;
}

void Line::split_at(std::uint16_t col) {
  const auto n = static_cast<std::uint16_t>(cells.size());
  if (col == 0 || col > n) return;
  // A right half left alone at `col`, or a left half left alone at col-1.
  if (col < n && cells[col].spacer()) erase(col, col + 1, cells[col].pen);
  // This test relies on the one before it. With a wide character in columns 4 and 5, a split at 5
  // blanks column 5 first, so column 4 now lacks its right half and is blanked too.
  if (cells[col - 1].wide() && (col == n || !cells[col].spacer())) erase(col - 1, col, cells[col - 1].pen);
}

std::uint16_t Line::used() const {
  auto n = static_cast<std::uint16_t>(cells.size());
  while (n > 0 && empty(cells[n - 1])) --n;
  return n;
}

PackedLine::PackedLine(const Line& line) : size_(line.used()), marks_(line.marks) {
  bool ascii = true;
  // Flags share the word with the character, so one wide or marked cell puts the row in the 32-bit
  // form.
  for (std::uint16_t c = 0; c < size_ && ascii; ++c) ascii = line.cells[c].ch < 0x80;
  if (ascii) {
    ascii_.resize(size_);
    for (std::uint16_t c = 0; c < size_; ++c) ascii_[c] = static_cast<char>(line.cells[c].ch);
  } else {
    chars_.resize(size_);
    for (std::uint16_t c = 0; c < size_; ++c) chars_[c] = line.cells[c].ch;
  }
  for (std::uint16_t c = 0; c < size_; ++c) {
    // Attributes of blanks are reduced to colours, so they do not start needless runs.
    const Pen p = line.cells[c].blank() ? line.cells[c].pen.colors_only() : line.cells[c].pen;
    if (runs_.empty() || !(runs_.back().pen == p)) runs_.push_back(PenRun{c, p});
  }
  runs_.shrink_to_fit();
}

Cell PackedLine::cell(std::uint16_t col) const {
  if (col >= size_) return Cell{};
  // Finds the first run starting after `col`; the one before it covers `col`. With runs at 0 and
  // 3, column 5 uses the run at 3.
  auto it =
      std::upper_bound(runs_.begin(), runs_.end(), col, [](std::uint16_t c, const PenRun& r) { return c < r.start; });
  const Pen pen = it == runs_.begin() ? Pen{} : std::prev(it)->pen;
  const std::uint32_t ch = chars_.empty() ? static_cast<unsigned char>(ascii_[col]) : chars_[col];
  return Cell{ch, pen};
}

Line PackedLine::unpack(std::uint16_t cols) const {
  Line line(cols, Pen{});
  const std::uint16_t n = std::min(size_, cols);
  std::size_t run = 0;
  Pen pen;
  for (std::uint16_t c = 0; c < n; ++c) {
    while (run < runs_.size() && runs_[run].start <= c) pen = runs_[run++].pen;
    line.cells[c] = Cell{chars_.empty() ? static_cast<unsigned char>(ascii_[c]) : chars_[c], pen};
  }
  for (const Marks& m : marks_)
    if (m.col < n) line.marks.push_back(m);
  // A narrower screen may cut a two-column character in half.
  if (n < size_) line.split_at(n);
  return line;
}

std::size_t PackedLine::bytes() const {
  return sizeof(*this) + ascii_.capacity() + chars_.capacity() * sizeof(std::uint32_t) +
         runs_.capacity() * sizeof(PenRun) + marks_.capacity() * sizeof(Marks);
}

}  // namespace qz::pty::screen

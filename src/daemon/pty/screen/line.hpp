#pragma once
// The rows a screen is made of. A row on screen (`Line`) keeps one `Cell` per column so that output is
// written in place; a row in the scrollback (`PackedLine`) no longer changes and keeps only what it shows:
// its characters up to the last one drawn, one byte each while they are ASCII, and its pens as runs.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/pty/screen/cell.hpp"

namespace qz::pty::screen {

// The combining marks of one cell (a cell with Cell::kMarks set has exactly one entry in its row).
struct Marks {
  static constexpr int kMax = 5;  // more marks on one character are dropped
  std::uint16_t col = 0;
  std::uint8_t count = 0;
  std::array<char32_t, kMax> cp{};
};

struct Line {
  std::vector<Cell> cells;
  std::vector<Marks> marks;

  Line() = default;
  Line(std::uint16_t cols, Pen pen) : cells(cols, Cell{0, pen}) {}

  // Sets cells [from, to) blank with `pen`, dropping their marks.
  void erase(std::uint16_t from, std::uint16_t to, Pen pen);
  // A written cell replaces what was there, marks included.
  void drop_marks(std::uint16_t col);
  const Marks* marks_at(std::uint16_t col) const;
  void add_mark(std::uint16_t col, char32_t mark);
  // Clears the halves of two-column characters cut at column `col` (an edge between col-1 and col).
  void split_at(std::uint16_t col);
  // Columns up to the last cell that shows something (a character or a background).
  std::uint16_t used() const;
};

struct PenRun {
  std::uint16_t start;
  Pen pen;
};

class PackedLine {
 public:
  explicit PackedLine(const Line& line);

  std::uint16_t size() const { return size_; }
  Cell cell(std::uint16_t col) const;
  const std::vector<Marks>& marks() const { return marks_; }
  // The row as `cols` cells (blank beyond what was kept).
  Line unpack(std::uint16_t cols) const;
  std::size_t bytes() const;

 private:
  std::uint16_t size_ = 0;
  std::string ascii_;                 // when every kept cell is a plain ASCII character or blank
  std::vector<std::uint32_t> chars_;  // otherwise Cell::ch of each kept cell
  std::vector<PenRun> runs_;
  std::vector<Marks> marks_;
};

}  // namespace qz::pty::screen

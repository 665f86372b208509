// What a pane's terminal shows, for status detection: rows of character cells, the
// cursor, and the window title and agent state that programs announce in escape
// sequences. Agents repaint only the cells that change and use cursor moves in place of
// blanks, so the words a person reads are found on this screen, not in the bytes.
//
// It understands the part of the terminal language that agents' screens use: printing
// with wide characters and line wrap, cursor moves, erases, inserts and deletes, scroll
// regions, the alternate screen and saved cursors. Colours, modes it does not need and
// every other sequence are passed over. Input may be cut anywhere, also inside a character
// or a sequence. Cost is linear in the input, and every count a sequence carries is bounded
// by the screen's size, so hostile output can neither crash it nor make it spin.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zindo::core::status {

class Screen {
 public:
  Screen(int rows, int cols);

  void feed(std::string_view bytes);
  // Keeps what fits, like a terminal without reflow.
  void resize(int rows, int cols);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  int cursor_row() const { return cur_.row; }
  int cursor_col() const { return cur_.col; }
  // The row as UTF-8, blank cells as blanks, trailing blanks dropped.
  std::string row_text(int row) const;
  // The last window title (OSC 0 or 2).
  const std::string& title() const { return title_; }
  // The payload of the last OSC 7501 sequence, e.g. "state=working:app=codex".
  const std::string& agent_state() const { return agent_state_; }
  // Rows written to since the last `clear_dirty` (a reader keeps its copy of the others).
  bool row_dirty(int row) const { return dirty_[static_cast<size_t>(row)] != 0; }
  void clear_dirty() { std::fill(dirty_.begin(), dirty_.end(), 0); }

 private:
  struct Cursor {
    int row = 0;
    int col = 0;
    bool wrap_pending = false;
  };
  // Rows are kept in any order and found through `order`, so a scroll moves row numbers,
  // not cells.
  struct Buffer {
    std::vector<char32_t> cells;
    std::vector<int> order;
    Cursor saved;
    char32_t* row(int r, int cols) { return cells.data() + static_cast<size_t>(order[r]) * cols; }
    const char32_t* row(int r, int cols) const {
      return cells.data() + static_cast<size_t>(order[r]) * cols;
    }
    void assign(int rows, int cols) {
      cells.assign(static_cast<size_t>(rows) * cols, U' ');
      order.resize(static_cast<size_t>(rows));
      for (int r = 0; r < rows; ++r) order[r] = r;
    }
  };
  enum class State : std::uint8_t { Ground, Esc, EscSkip, Csi, Osc, OscEsc, Str, StrEsc };

  char32_t* row_ptr(int row) {
    dirty_[static_cast<size_t>(row)] = 1;
    return grid().row(row, cols_);
  }
  void mark_dirty(int from, int to) {
    std::fill(dirty_.begin() + from, dirty_.begin() + to + 1, 1);
  }
  const char32_t* row_ptr(int row) const { return grid().row(row, cols_); }
  Buffer& grid() { return alt_active_ ? alt_ : main_; }
  const Buffer& grid() const { return alt_active_ ? alt_ : main_; }

  void ground(unsigned char b);
  void print(char32_t c);
  void print_ascii_run(const char* p, size_t n);
  void control(unsigned char b);
  void esc_final(unsigned char b);
  void csi_dispatch(unsigned char final);
  void osc_end();
  void line_feed();
  void reverse_line_feed();
  void scroll_up(int top, int bottom, int n);
  void scroll_down(int top, int bottom, int n);
  void clear_cells(int row, int from, int to);
  void fix_wide_edges(int row, int col);
  void move_to(int row, int col);
  void set_alt(bool on, bool save_cursor);
  void reset();
  int param(size_t i, int fallback) const;

  int rows_;
  int cols_;
  Buffer main_;
  Buffer alt_;
  std::vector<std::uint8_t> dirty_;
  bool alt_active_ = false;
  Cursor cur_;
  int top_ = 0;     // scroll region, inclusive
  int bottom_ = 0;  // inclusive
  bool autowrap_ = true;
  char32_t last_printed_ = 0;

  State state_ = State::Ground;
  // An unfinished UTF-8 character.
  char32_t utf8_cp_ = 0;
  int utf8_need_ = 0;
  int utf8_len_ = 0;
  // The sequence being read.
  std::vector<int> params_;
  bool param_started_ = false;
  bool param_kept_ = false;
  char private_ = 0;
  char intermediate_ = 0;
  std::string osc_;
  bool osc_overflow_ = false;
  std::string title_;
  std::string agent_state_;
};

}  // namespace zindo::core::status

// What a pane's terminal shows, for status detection: rows of character cells, the
// cursor, and the window title and agent state that programs announce in escape
// sequences. Agents repaint only the cells that change and use cursor moves in place of
// blanks, so the words a person reads are found on this screen, not in the bytes.
//
// It understands the part of the terminal language that agents' screens use: printing
// with wide characters and line wrap, cursor moves, erases, inserts and deletes, scroll
// regions, the alternate screen and saved cursors. Colours, modes it does not need and
// every other sequence are passed over. Input may be cut anywhere, also inside a character
// or a sequence. Cost is linear in the input with a small bound per byte whatever the
// screen's size: clears only shorten rows, scrolls only turn a ring of rows, and a repeat
// fills at most a row, so hostile output can neither crash it nor make it spin. Plain lines
// that a flood scrolls out of sight within one feed are counted, not drawn.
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
  bool row_dirty(int row) const {
    return dirty_[static_cast<size_t>(row)] != 0 || (row >= dirty_lo_ && row <= dirty_hi_);
  }
  void clear_dirty() {
    std::fill(dirty_.begin(), dirty_.end(), 0);
    dirty_lo_ = 1;
    dirty_hi_ = 0;
  }

 private:
  struct Cursor {
    int row = 0;
    int col = 0;
    bool wrap_pending = false;
  };
  // Rows are kept in any order and found through slots: slot i holds the row at `index[i]`
  // of `cells`, of which the first `len[i]` cells are written and the rest blank whatever they
  // hold, so a clear to the end of a row only shortens it. The slots of the scroll region
  // form a ring turned by `turn`, so a scroll moves neither cells nor slots.
  struct Buffer {
    std::vector<char32_t> cells;
    std::vector<int> index;
    std::vector<int> len;
    int turn = 0;  // how far the scroll region's ring has turned up
    Cursor saved;
    void assign(int rows, int cols) {
      cells.assign(static_cast<size_t>(rows) * cols, U' ');
      index.resize(static_cast<size_t>(rows));
      for (int r = 0; r < rows; ++r) index[static_cast<size_t>(r)] = r;
      len.assign(static_cast<size_t>(rows), 0);
      turn = 0;
    }
  };
  enum class State : std::uint8_t { Ground, Esc, EscSkip, Csi, Osc, OscEsc, Str, StrEsc };

  // The slot of screen row `row` in `b`.
  size_t slot_index(const Buffer& b, int row) const {
    if (row < top_ || row > bottom_ || b.turn == 0) return static_cast<size_t>(row);
    int i = row + b.turn;
    if (i > bottom_) i -= bottom_ - top_ + 1;
    return static_cast<size_t>(i);
  }
  // The row's cells, to be written: all of them valid, the row marked as changed.
  char32_t* row_ptr(int row);
  void mark_dirty(int from, int to) {
    if (dirty_lo_ > dirty_hi_) {
      dirty_lo_ = from;
      dirty_hi_ = to;
    } else {
      dirty_lo_ = std::min(dirty_lo_, from);
      dirty_hi_ = std::max(dirty_hi_, to);
    }
  }
  // Blanks screen rows `from` to `to`, inclusive, of the current buffer.
  void blank_rows(int from, int to);
  // Puts the scroll region's ring of `b` back in order, before the region changes.
  void unturn(Buffer& b);
  // Turns the slots `from` to `to` of `b` up by `n`: slot from + n comes first.
  void rotate_slots(Buffer& b, int from, int to, int n);
  Buffer& grid() { return alt_active_ ? alt_ : main_; }
  const Buffer& grid() const { return alt_active_ ? alt_ : main_; }

  void ground(unsigned char b);
  void print(char32_t c);
  void print_ascii_run(const char* p, size_t n);
  void print_repeat(char32_t c, int n);
  char32_t* run_cells(int from, int to);
  void end_run(int to);
  void control(unsigned char b);
  void esc_final(unsigned char b);
  void csi_dispatch(unsigned char final);
  void osc_end();
  void line_feed();
  void reverse_line_feed();
  const char* skip_scrolled_out(const char* p, const char* end, const char*& checked);
  void scroll_up(int top, int bottom, int n);
  void scroll_down(int top, int bottom, int n);
  void clear_cells(int row, int from, int to);
  void fix_wide_edges(char32_t* cells, int col);
  void move_to(int row, int col);
  void set_alt(bool on, bool save_cursor);
  void reset();
  int param(size_t i, int fallback) const;

  int rows_;
  int cols_;
  Buffer main_;
  Buffer alt_;
  std::vector<std::uint8_t> dirty_;
  int dirty_lo_ = 1;  // and every row from dirty_lo_ to dirty_hi_, when not empty
  int dirty_hi_ = 0;
  bool alt_active_ = false;
  Cursor cur_;
  int top_ = 0;     // scroll region, inclusive
  int bottom_ = 0;  // inclusive
  bool autowrap_ = true;
  char32_t last_printed_ = 0;
  std::vector<int> scratch_;              // for rotate_slots
  std::vector<const char*> line_starts_;  // for skip_scrolled_out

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

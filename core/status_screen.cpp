/*
 * Keeps a text model of a terminal screen from a stream of bytes: feed() runs a state machine
 * whose state outlives the call, so a sequence or UTF-8 character may be split between two calls.
 * Printable text goes to the print functions, while control bytes and finished sequences move the
 * cursor, erase, scroll or switch between the main and alternate buffers. A screen row reaches its
 * cells through slot_index() and the buffer's index, and only the first `len` cells of a row hold
 * meaning. Scrolling and erasing can therefore change small integers instead of moving text. Both
 * buffers share one cursor and one scroll region, and row_text() reads back the active one.
 */
#include "core/status_screen.hpp"

#include <algorithm>
#include <cstring>

namespace zindo::core::status {
namespace {

constexpr char32_t kBlank = U' ';
// Lies above 0x10FFFF, the highest value ground() lets through, so a decoded character can't be
// mistaken for it.
constexpr char32_t kTail = 0xFFFFFFFF;  // the right half of a wide character
constexpr char32_t kReplacement = 0xFFFD;
constexpr int kMaxRows = 500;
constexpr int kMaxCols = 1000;
// Further parameters are dropped, so the reserve made in the constructor is enough for the parser.
constexpr size_t kMaxParams = 16;
// The cap is applied after each digit, so the largest intermediate value is 65535 * 10 + 9, and
// later sums with a row or column stay well inside int.
constexpr int kMaxParam = 65535;
// A longer string is discarded whole by osc_end() rather than used cut short.
constexpr size_t kMaxOsc = 4096;

struct Range {
  char32_t lo, hi;
};

// Characters that take no cell of their own (combining marks, joiners, variation selectors).
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF}};

// East Asian wide and full-width characters and the emoji drawn two cells wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},  {0x231A, 0x231B}, {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},  {0x25FD, 0x25FE}, {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},  {0x26A1, 0x26A1}, {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},  {0x26D4, 0x26D4}, {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},  {0x26FD, 0x26FD}, {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},  {0x274E, 0x274E}, {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},  {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},  {0x3041, 0x33FF}, {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},  {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},  {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF},
    {0x20000, 0x3FFFD}};

template <size_t N>
bool in(const Range (&table)[N], char32_t c) {
  // The table must be sorted and free of overlaps: the range just before the first one starting
  // above `c` is then the sole candidate. For 0x2616 in kWide that first range is 0x2648, and the
  // one before it ends at 0x2615, so the answer is no.
  const Range* r =
      std::upper_bound(table, table + N, c, [](char32_t v, const Range& x) { return v < x.lo; });
  return r != table && c <= (r - 1)->hi;
}

int char_width(char32_t c) {
  // Neither table starts below 0x300, so ASCII and Latin text skips both searches.
  if (c < 0x300) return 1;
  if (in(kZeroWidth, c)) return 0;
  return in(kWide, c) ? 2 : 1;
}

// Expects a valid code point, as ground() swaps surrogates and values out of range for
// kReplacement before they are stored. For example 0x20AC takes the three-byte branch and gives E2
// 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The first byte from `p` on that is not printable ASCII (0x20 to 0x7E), or `end`; eight
// bytes are looked at a time.
const char* skip_printable(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  for (; end - p >= 8; p += 8) {
    std::uint64_t x;
    // memcpy reads eight bytes without needing `p` to be aligned. Byte order doesn't matter, since
    // the test only asks whether some byte is caught and the loop below finds which.
    std::memcpy(&x, p, 8);
    // A byte below 0x20 borrows into its high bit; one of 0x7F or more has it set once 1 is
    // added. Carries past a byte only follow a byte that is caught itself.
    if ((((x - kOnes * 0x20) & ~x) | ((x + kOnes) | x)) & kHigh) break;
  }
  while (p < end && *p >= 0x20 && *p <= 0x7E) ++p;
  return p;
}

// The lower bound of 1 keeps `rows_ - 1` and `cols_ - 1` valid indices everywhere else.
int clamp_dim(int v, int max) {
  return std::clamp(v, 1, max);
}

}  // namespace

Screen::Screen(int rows, int cols)
    : rows_(clamp_dim(rows, kMaxRows)), cols_(clamp_dim(cols, kMaxCols)) {
  params_.reserve(kMaxParams);
  // Needs rows_ and cols_ set first, as it sizes the buffers and the dirty flags from them.
  reset();
}

// Also run for ESC c. It leaves the parser's state, the title and the agent state as they are.
void Screen::reset() {
  // Every row blank, in whatever order the slots are: no cell is touched.
  for (Buffer* b : {&main_, &alt_}) {
    if (b->cells.size() != static_cast<size_t>(rows_) * cols_) b->assign(rows_, cols_);
    std::fill(b->len.begin(), b->len.end(), 0);
    // A turn counts within the scroll region, which goes back to the full screen below, so it must
    // start from zero again.
    b->turn = 0;
    b->saved = Cursor{};
  }
  if (dirty_.size() != static_cast<size_t>(rows_)) dirty_.assign(static_cast<size_t>(rows_), 0);
  mark_dirty(0, rows_ - 1);
  alt_active_ = false;
  cur_ = Cursor{};
  top_ = 0;
  bottom_ = rows_ - 1;
  autowrap_ = true;
  last_printed_ = 0;
}

// Keeps the top left corner of both buffers and drops what lies outside the new size. Lines are
// not reflowed, and the scroll region goes back to the full screen.
void Screen::resize(int rows, int cols) {
  rows = clamp_dim(rows, kMaxRows);
  cols = clamp_dim(cols, kMaxCols);
  if (rows == rows_ && cols == cols_) return;
  // Reads the old layout through slot_index() and cols_, so rows_, cols_ and the scroll region may
  // change only once both buffers have been remapped.
  auto remap = [&](Buffer& b) {
    Buffer next;
    next.assign(rows, cols);
    const int keep_rows = std::min(rows, rows_);
    const int keep_cols = std::min(cols, cols_);
    for (int r = 0; r < keep_rows; ++r) {
      const size_t i = slot_index(b, r);
      const int len = b.len[i];
      const char32_t* src = b.cells.data() + static_cast<size_t>(b.index[i]) * cols_;
      // Rows are written in screen order, row r to the r-th stretch of cells, which is why the
      // turn can be zero afterwards.
      char32_t* dst = next.cells.data() + static_cast<size_t>(r) * cols;
      const int kept = std::min(len, keep_cols);
      std::copy_n(src, kept, dst);
      next.len[static_cast<size_t>(r)] = kept;
      // A wide character cut in half by the new edge goes.
      if (kept < len && src[kept] == kTail) dst[kept - 1] = kBlank;
    }
    b.cells = std::move(next.cells);
    b.index = std::move(next.index);
    b.len = std::move(next.len);
    b.turn = 0;
    // The saved cursor has to fit the new size too, because leaving the alternate screen restores
    // it without clamping.
    b.saved.row = std::min(b.saved.row, rows - 1);
    b.saved.col = std::min(b.saved.col, cols - 1);
  };
  remap(main_);
  remap(alt_);
  rows_ = rows;
  cols_ = cols;
  dirty_.assign(static_cast<size_t>(rows_), 1);
  top_ = 0;
  bottom_ = rows_ - 1;
  cur_.row = std::min(cur_.row, rows_ - 1);
  cur_.col = std::min(cur_.col, cols_ - 1);
  // The column the cursor waited at may no longer be the last one.
  cur_.wrap_pending = false;
}

// Returns the row as UTF-8 without trailing blanks, and an empty string for a row outside the
// screen. A wide character gives its text once, as its right half is skipped.
std::string Screen::row_text(int row) const {
  std::string out;
  if (row < 0 || row >= rows_) return out;
  const Buffer& b = grid();
  const size_t i = slot_index(b, row);
  const char32_t* cells = b.cells.data() + static_cast<size_t>(b.index[i]) * cols_;
  int end = b.len[i];
  while (end > 0 && (cells[end - 1] == kBlank || cells[end - 1] == kTail)) --end;
  out.reserve(static_cast<size_t>(end));
  for (int c = 0; c < end; ++c)
    if (cells[c] != kTail) append_utf8(out, cells[c]);
  return out;
}

// An explicit 0 counts as missing, so ESC [ 0 A moves up one row just as ESC [ A does.
int Screen::param(size_t i, int fallback) const {
  return i < params_.size() && params_[i] != 0 ? params_[i] : fallback;
}

// Takes zero-based positions and clamps them, so callers may pass sums that run off the screen.
void Screen::move_to(int row, int col) {
  cur_.row = std::clamp(row, 0, rows_ - 1);
  cur_.col = std::clamp(col, 0, cols_ - 1);
  cur_.wrap_pending = false;
}

// Writing over half of a wide character blanks its other half.
void Screen::fix_wide_edges(char32_t* cells, int col) {
  // A tail at `col` means the left half is at `col - 1`; a tail at `col + 1` means `col` is itself
  // a left half. The cell at `col` is left for the caller to overwrite.
  if (cells[col] == kTail && col > 0) cells[col - 1] = kBlank;
  if (col + 1 < cols_ && cells[col + 1] == kTail) cells[col + 1] = kBlank;
}

// Gives write access to a whole row: it marks the row dirty and fills the cells past `len`, which
// may hold old text, with blanks. The pointer belongs to the row's present slot, so fetch it after
// a scroll, not before.
char32_t* Screen::row_ptr(int row) {
  dirty_[static_cast<size_t>(row)] = 1;
  Buffer& b = grid();
  const size_t i = slot_index(b, row);
  char32_t* cells = b.cells.data() + static_cast<size_t>(b.index[i]) * cols_;
  if (b.len[i] < cols_) {
    std::fill(cells + b.len[i], cells + cols_, kBlank);
    b.len[i] = cols_;
  }
  return cells;
}

// Blanks columns `from` up to but not including `to`. When the span reaches the end of the used
// cells only `len` shrinks: clearing 10 to 80 in a row with `len` 80 sets it to 10.
void Screen::clear_cells(int row, int from, int to) {
  from = std::clamp(from, 0, cols_);
  to = std::clamp(to, 0, cols_);
  if (from >= to) return;
  Buffer& b = grid();
  const size_t i = slot_index(b, row);
  int& len = b.len[i];
  if (from >= len) return;  // blank already
  dirty_[static_cast<size_t>(row)] = 1;
  char32_t* cells = b.cells.data() + static_cast<size_t>(b.index[i]) * cols_;
  // The left half stays outside the cleared span, so it must be blanked here or it would stand
  // without its right half.
  if (from > 0 && cells[from] == kTail) cells[from - 1] = kBlank;
  if (to >= len) {
    len = from;
    return;
  }
  // Here the left half is the last cell of the span and is about to go, so its right half goes
  // with it.
  if (cells[to] == kTail) cells[to] = kBlank;
  std::fill(cells + from, cells + to, kBlank);
}

// Takes inclusive screen rows and empties them by setting their `len` to zero, so the cost doesn't
// depend on the width. An empty range, such as the rows below the last one, does nothing.
void Screen::blank_rows(int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, rows_ - 1);
  if (from > to) return;
  mark_dirty(from, to);
  Buffer& b = grid();
  auto blank = [&](int lo, int hi) {  // slots, inclusive
    if (lo <= hi) std::fill(b.len.begin() + lo, b.len.begin() + hi + 1, 0);
  };
  // Rows above the region, the region's ring in at most two pieces, rows below it.
  blank(from, std::min(to, top_ - 1));
  const int lo = std::max(from, top_);
  const int hi = std::min(to, bottom_);
  if (lo <= hi) {
    // With a region of rows 0 to 4 and a turn of 3, rows 1 to 3 sit in slots 4, 0 and 1. `first`
    // is then 4 and `last` 1, so slot 4 and slots 0 to 1 are blanked separately.
    const int first = static_cast<int>(slot_index(b, lo));
    const int last = static_cast<int>(slot_index(b, hi));
    if (first <= last) {
      blank(first, last);
    } else {
      blank(first, bottom_);
      blank(top_, last);
    }
  }
  blank(std::max(from, bottom_ + 1), to);
}

// Rotates the slots `from` to `to` left by `n`: with n = 2, a b c d e becomes c d e a b. The cells
// stay put; index and len must move alike, or a row would take on another row's length.
void Screen::rotate_slots(Buffer& b, int from, int to, int n) {
  const int count = to - from + 1;
  n %= count;
  if (n <= 0) return;
  for (auto* v : {&b.index, &b.len}) {
    int* base = v->data() + from;
    scratch_.assign(base, base + n);
    std::memmove(base, base + n, sizeof(int) * static_cast<size_t>(count - n));
    std::memcpy(base + count - n, scratch_.data(), sizeof(int) * static_cast<size_t>(n));
  }
}

// Puts the region's slots into screen order, so that row and slot numbers agree. It uses top_ and
// bottom_ and must therefore run before they change.
void Screen::unturn(Buffer& b) {
  if (b.turn == 0) return;
  const int turn = b.turn;
  b.turn = 0;
  rotate_slots(b, top_, bottom_, turn);
}

// Moves rows `top` to `bottom` up by `n` and blanks those freed at the bottom. Scrolling the full
// region only advances the turn, whatever its height; a part of it needs the slots in screen order
// first.
void Screen::scroll_up(int top, int bottom, int n) {
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  mark_dirty(top, bottom);
  Buffer& b = grid();
  const int height = bottom_ - top_ + 1;
  if (top == top_ && bottom == bottom_) {
    b.turn = (b.turn + n) % height;
  } else {
    unturn(b);
    rotate_slots(b, top, bottom, n);
  }
  // Must follow the turn or rotation: the slots that left at the top are now the bottom rows and
  // still carry their old length.
  blank_rows(bottom - n + 1, bottom);
}

void Screen::scroll_down(int top, int bottom, int n) {
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  mark_dirty(top, bottom);
  Buffer& b = grid();
  const int height = bottom_ - top_ + 1;
  if (top == top_ && bottom == bottom_) {
    // Adding the height first keeps the value from going negative: height 24, turn 0 and n = 1
    // give 23.
    b.turn = (b.turn + height - n) % height;
  } else {
    unturn(b);
    // A left rotation by the count less `n` is a right rotation by `n`.
    rotate_slots(b, top, bottom, bottom - top + 1 - n);
  }
  blank_rows(top, top + n - 1);
}

// Keeps the column. Only the region's last row scrolls; a cursor below the region stops at the
// screen's last row instead.
void Screen::line_feed() {
  cur_.wrap_pending = false;
  if (cur_.row == bottom_) {
    scroll_up(top_, bottom_, 1);
  } else if (cur_.row < rows_ - 1) {
    ++cur_.row;
  }
}

// At the start of a line on the scroll region's last row, the plain lines ahead (printable
// ASCII, then CR LF) each print from that row and scroll the region at least once, so all
// but the last `height - 1` of them have left the region before the input ends. Those
// are replaced by their scroll, which leaves the screen as drawing them would: the rows they
// pass through are blanked or scrolled away, the cursor is where it was, and the last
// character printed is theirs. Returns where drawing goes on. `checked` is moved past the
// lines looked at, so that no byte is looked at twice whatever the input.
const char* Screen::skip_scrolled_out(const char* p, const char* end, const char*& checked) {
  const int height = bottom_ - top_ + 1;
  // A ring of the latest `height` line starts, enough to find where drawing resumes however many
  // lines are ahead.
  line_starts_.resize(static_cast<size_t>(height));
  auto printable = [](char c) { return c >= 0x20 && c < 0x7F; };
  size_t lines = 0;
  const char* q = p;  // the start of the next line
  for (;;) {
    const char* cr = skip_printable(q, end);
    if (end - cr < 2 || cr[0] != '\r' || cr[1] != '\n') {
      checked = std::max(checked, cr < end ? cr + 1 : end);
      break;
    }
    line_starts_[lines % static_cast<size_t>(height)] = q;
    ++lines;
    q = cr + 2;
  }
  if (lines < static_cast<size_t>(height)) return p;
  // With height 3 and five lines, `gone` is 3: the first three lines are skipped and slot 3 % 3 =
  // 0 holds the start of the fourth. Two lines are left to draw.
  const size_t gone = lines - static_cast<size_t>(height) + 1;
  // When the height is 1 every line goes, and drawing resumes after the last line feed, which the
  // ring doesn't record.
  const char* next = gone == lines ? q : line_starts_[gone % static_cast<size_t>(height)];
  // The last character printed: the end of the last skipped line that was not empty.
  for (const char* t = next - 2; t > p; t -= 2) {
    if (printable(t[-1])) {
      last_printed_ = static_cast<unsigned char>(t[-1]);
      break;
    }
  }
  scroll_up(top_, bottom_, static_cast<int>(std::min<size_t>(gone, static_cast<size_t>(height))));
  return next;
}

void Screen::reverse_line_feed() {
  cur_.wrap_pending = false;
  if (cur_.row == top_) {
    scroll_down(top_, bottom_, 1);
  } else if (cur_.row > 0) {
    --cur_.row;
  }
}

// Writing in the last column leaves the cursor there with a wrap pending, and the wrap happens
// only when another character arrives. A line that exactly fills the row and is followed by CR LF
// thus leaves no empty row. Zero-width characters return before this and can't set off the wrap.
void Screen::print(char32_t c) {
  const int w = char_width(c);
  if (w == 0) return;
  if (cur_.wrap_pending && autowrap_) {
    cur_.col = 0;
    line_feed();
  }
  cur_.wrap_pending = false;
  if (w == 2 && cur_.col == cols_ - 1) {
    if (cols_ < 2) {
      c = kBlank;
    } else if (autowrap_) {
      // A wide character can't be split over two rows, so the last cell stays blank and the
      // character starts the next row.
      clear_cells(cur_.row, cur_.col, cols_);
      cur_.col = 0;
      line_feed();
    } else {
      // With no wrapping, it steps back one column so that both halves fit.
      cur_.col = cols_ - 2;
    }
  }
  const int width = (c == kBlank) ? 1 : w;
  char32_t* cells = row_ptr(cur_.row);
  fix_wide_edges(cells, cur_.col);
  // The second cell may hold the left half of another wide character, whose right half is one
  // further on.
  if (width == 2) fix_wide_edges(cells, cur_.col + 1);
  cells[cur_.col] = c;
  if (width == 2) cells[cur_.col + 1] = kTail;
  last_printed_ = c;
  const int next = cur_.col + width;
  if (next >= cols_) {
    cur_.col = cols_ - 1;
    cur_.wrap_pending = autowrap_;
  } else {
    cur_.col = next;
  }
}

// The cursor row's cells, for a run written over columns `from` to `to` (exclusive): wide
// characters cut by either end lose their other half.
char32_t* Screen::run_cells(int from, int to) {
  // The caller has to fill the whole span afterwards, as the cells inside it are not repaired
  // here.
  char32_t* cells = row_ptr(cur_.row);
  if (from > 0 && cells[from] == kTail) cells[from - 1] = kBlank;
  if (to < cols_ && cells[to] == kTail) cells[to] = kBlank;
  return cells;
}

// The cursor after a run that ended before column `to`.
void Screen::end_run(int to) {
  if (to >= cols_) {
    cur_.col = cols_ - 1;
    cur_.wrap_pending = autowrap_;
  } else {
    cur_.col = to;
  }
}

// Expects printable ASCII, one cell per byte. With 80 columns, a cursor at 70 and 25 bytes, ten
// fill the row, print() wraps and places one, and 14 more follow, leaving the cursor at column 15.
void Screen::print_ascii_run(const char* p, size_t n) {
  while (n > 0) {
    // print() handles the pending wrap, and without autowrap it keeps overwriting the last column.
    if (cur_.wrap_pending || !autowrap_) {
      print(static_cast<unsigned char>(*p));
      ++p;
      --n;
      continue;
    }
    const size_t room = static_cast<size_t>(cols_ - cur_.col);
    const size_t k = std::min(n, room);
    const int from = cur_.col;
    const int to = from + static_cast<int>(k);
    char32_t* cells = run_cells(from, to);
    for (size_t i = 0; i < k; ++i)
      cells[from + static_cast<int>(i)] = static_cast<unsigned char>(p[i]);
    last_printed_ = static_cast<unsigned char>(p[k - 1]);
    p += k;
    n -= k;
    end_run(to);
  }
}

// The last character `n` more times: at most a row's worth of cells, the rest of each row at
// once.
void Screen::print_repeat(char32_t c, int n) {
  const int w = char_width(c);
  if (w == 0) return;
  // The count may be as large as kMaxParam; a wide character on 80 columns is held to 40.
  n = std::min(n, std::max(cols_ / w, 1));
  // Without autowrap the cursor stops at the edge, where a print past the next changes
  // nothing.
  if (!autowrap_) n = std::min(n, (cols_ - cur_.col) / w + 2);
  while (n > 0) {
    // One print() first takes care of a pending wrap or a wide character that doesn't fit, so the
    // fill below always starts from a settled cursor.
    print(c);
    --n;
    const int room = cur_.wrap_pending ? 0 : (cols_ - cur_.col) / w;
    const int k = std::min(n, room);
    if (k == 0) continue;
    const int from = cur_.col;
    const int to = from + k * w;
    char32_t* cells = run_cells(from, to);
    if (w == 1) {
      std::fill(cells + from, cells + to, c);
    } else {
      for (int i = from; i < to; i += 2) {
        cells[i] = c;
        cells[i + 1] = kTail;
      }
    }
    n -= k;
    end_run(to);
  }
}

// Also called in the middle of an escape sequence: a line feed there takes effect and the sequence
// carries on, whereas CAN, SUB and ESC break it off by changing the state.
void Screen::control(unsigned char b) {
  switch (b) {
    case 0x08:
      if (cur_.col > 0) --cur_.col;
      cur_.wrap_pending = false;
      break;
    case 0x09:
      // Goes to the next multiple of eight: column 10 goes to 16, and column 16 to 24. It stops at
      // the last column.
      cur_.col = std::min(cols_ - 1, (cur_.col / 8 + 1) * 8);
      cur_.wrap_pending = false;
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      line_feed();
      break;
    case 0x0D:
      cur_.col = 0;
      cur_.wrap_pending = false;
      break;
    case 0x18:
    case 0x1A:
      state_ = State::Ground;
      break;
    case 0x1B:
      state_ = State::Esc;
      break;
    default:
      break;  // BEL and the rest do nothing to the screen
  }
}

void Screen::ground(unsigned char b) {
  // The bytes E2 82 AC build 0x2, 0x82 and then 0x20AC, which is printed once no more bytes are
  // needed.
  if (utf8_need_ > 0) {
    if ((b & 0xC0) == 0x80) {
      utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3F);
      ++utf8_len_;
      if (--utf8_need_ == 0) {
        const char32_t c = utf8_cp_;
        // Catches characters spelled with more bytes than they need, such as E0 80 80. Two-byte
        // ones can't occur, as C0 and C1 are not accepted as first bytes.
        const bool overlong = (utf8_len_ == 3 && c < 0x800) || (utf8_len_ == 4 && c < 0x10000);
        const bool bad = overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
        print(bad ? kReplacement : c);
      }
      return;
    }
    utf8_need_ = 0;
    print(kReplacement);  // the character broke off; this byte starts afresh
  }
  if (b < 0x20 || b == 0x7F) {
    control(b);
  } else if (b < 0x80) {
    print(b);
  } else if (b >= 0xC2 && b <= 0xDF) {
    utf8_cp_ = b & 0x1F;
    utf8_need_ = 1;
    utf8_len_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_cp_ = b & 0x0F;
    utf8_need_ = 2;
    utf8_len_ = 1;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_cp_ = b & 0x07;
    utf8_need_ = 3;
    utf8_len_ = 1;
  } else {
    print(kReplacement);
  }
}

void Screen::set_alt(bool on, bool save_cursor) {
  // A repeated switch must do nothing, or a second "on" would replace the saved main cursor and
  // clear the alternate screen again.
  if (on == alt_active_) return;
  mark_dirty(0, rows_ - 1);
  if (on) {
    // Shares its place with the cursor that ESC 7 saves on the main screen, so the later of the
    // two wins.
    if (save_cursor) main_.saved = cur_;
    alt_active_ = true;
    std::fill(alt_.len.begin(), alt_.len.end(), 0);
  } else {
    alt_active_ = false;
    if (save_cursor) cur_ = main_.saved;
  }
  cur_.wrap_pending = false;
}

void Screen::esc_final(unsigned char b) {
  state_ = State::Ground;
  switch (b) {
    case '7':
      grid().saved = cur_;
      break;
    case '8':
      cur_ = grid().saved;
      // Clamps the restored position and drops a wrap that was pending when it was saved.
      move_to(cur_.row, cur_.col);
      break;
    case 'D':
      line_feed();
      break;
    case 'E':
      cur_.col = 0;
      line_feed();
      break;
    case 'M':
      reverse_line_feed();
      break;
    case 'c':
      reset();
      break;
    default:
      break;
  }
}

// Runs a completed CSI sequence. Those with a private marker or intermediate byte, other than the
// ? modes, are ignored, so that they aren't taken for the plain command with the same final byte.
void Screen::csi_dispatch(unsigned char final) {
  state_ = State::Ground;
  if (private_ == '?' && intermediate_ == 0 && (final == 'h' || final == 'l')) {
    const bool on = final == 'h';
    for (int mode : params_) {
      if (mode == 1049) set_alt(on, true);
      if (mode == 1047 || mode == 47) set_alt(on, false);
      if (mode == 7) autowrap_ = on;
    }
    return;
  }
  if (private_ != 0 || intermediate_ != 0) return;
  const int n = param(0, 1);
  switch (final) {
    case '@': {  // insert blanks
      // Never more than the cells left in the row, which keeps the ranges below in order.
      const int k = std::min(n, cols_ - cur_.col);
      char32_t* cells = row_ptr(cur_.row);
      fix_wide_edges(cells, cur_.col);
      // The ranges overlap and the text moves right, so it is copied from the right end. With 10
      // columns, cursor 3 and k = 2, cells 3 to 7 go to 5 to 9.
      std::move_backward(cells + cur_.col, cells + cols_ - k, cells + cols_);
      std::fill(cells + cur_.col, cells + cur_.col + k, kBlank);
      // A wide character pushed to the last column has lost its right half.
      if (cells[cols_ - 1] != kTail && char_width(cells[cols_ - 1]) == 2) cells[cols_ - 1] = kBlank;
      cur_.wrap_pending = false;
      break;
    }
    case 'A':
      // The region's top stops the cursor only if it starts at or below it: with top_ at 5, ten up
      // from row 8 ends at 5, but from row 3 at 0.
      move_to(std::max(cur_.row - n, cur_.row >= top_ ? top_ : 0), cur_.col);
      break;
    case 'B':
      move_to(std::min(cur_.row + n, cur_.row <= bottom_ ? bottom_ : rows_ - 1), cur_.col);
      break;
    case 'C':
    case 'a':
      move_to(cur_.row, cur_.col + std::min(n, cols_));
      break;
    case 'D':
      move_to(cur_.row, cur_.col - std::min(n, cols_));
      break;
    case 'E':
      move_to(std::min(cur_.row + n, cur_.row <= bottom_ ? bottom_ : rows_ - 1), 0);
      break;
    case 'F':
      move_to(std::max(cur_.row - n, cur_.row >= top_ ? top_ : 0), 0);
      break;
    case 'G':
    case '`':
      move_to(cur_.row, n - 1);
      break;
    case 'H':
    case 'f':
      move_to(param(0, 1) - 1, param(1, 1) - 1);
      break;
    case 'I':  // n tab stops on, every eighth column
      cur_.col = std::min(cols_ - 1, (cur_.col / 8 + std::min(n, cols_)) * 8);
      cur_.wrap_pending = false;
      break;
    case 'Z':  // n tab stops back
      // Subtracting one first makes a cursor that is on a stop leave it: column 20 goes back to
      // 16, and 16 to 8.
      if (cur_.col > 0) cur_.col = std::max(0, ((cur_.col - 1) / 8 - (std::min(n, cols_) - 1)) * 8);
      cur_.wrap_pending = false;
      break;
    case 'J': {
      const int mode = param(0, 0);
      if (mode == 0) {
        clear_cells(cur_.row, cur_.col, cols_);
        blank_rows(cur_.row + 1, rows_ - 1);
      } else if (mode == 1) {
        blank_rows(0, cur_.row - 1);
        clear_cells(cur_.row, 0, cur_.col + 1);
      } else if (mode == 2) {
        blank_rows(0, rows_ - 1);
      }
      cur_.wrap_pending = false;
      break;
    }
    case 'K': {
      const int mode = param(0, 0);
      if (mode == 0) clear_cells(cur_.row, cur_.col, cols_);
      if (mode == 1) clear_cells(cur_.row, 0, cur_.col + 1);
      if (mode == 2) clear_cells(cur_.row, 0, cols_);
      cur_.wrap_pending = false;
      break;
    }
    case 'L':
      // Inserting lines is scrolling down the part of the region from the cursor's row on; the
      // lines pushed past bottom_ are lost.
      if (cur_.row >= top_ && cur_.row <= bottom_) scroll_down(cur_.row, bottom_, n);
      move_to(cur_.row, 0);
      break;
    case 'M':
      if (cur_.row >= top_ && cur_.row <= bottom_) scroll_up(cur_.row, bottom_, n);
      move_to(cur_.row, 0);
      break;
    case 'P': {  // delete characters
      const int k = std::min(n, cols_ - cur_.col);
      char32_t* cells = row_ptr(cur_.row);
      fix_wide_edges(cells, cur_.col);
      // Its left half is among the deleted cells.
      if (cur_.col + k < cols_ && cells[cur_.col + k] == kTail) cells[cur_.col + k] = kBlank;
      std::move(cells + cur_.col + k, cells + cols_, cells + cur_.col);
      std::fill(cells + cols_ - k, cells + cols_, kBlank);
      cur_.wrap_pending = false;
      break;
    }
    case 'S':
      scroll_up(top_, bottom_, n);
      break;
    case 'T':
      if (params_.size() <= 1) scroll_down(top_, bottom_, n);
      break;
    case 'X': {
      const int k = std::min(n, cols_ - cur_.col);
      clear_cells(cur_.row, cur_.col, cur_.col + k);
      cur_.wrap_pending = false;
      break;
    }
    case 'b':  // repeat the last printed character
      // Zero means that nothing has been printed since the last reset.
      if (last_printed_ != 0) print_repeat(last_printed_, n);
      break;
    case 'd':
      move_to(n - 1, cur_.col);
      break;
    case 'e':
      move_to(cur_.row + std::min(n, rows_), cur_.col);
      break;
    case 'r': {
      const int top = param(0, 1) - 1;
      const int bottom = std::min(param(1, rows_), rows_) - 1;
      // Needs at least two rows; other requests leave the region and the cursor alone.
      if (top < bottom) {
        // Both buffers, the hidden one included, hold turns measured in the old region, which
        // would point to the wrong rows in the new one.
        unturn(main_);
        unturn(alt_);
        top_ = top;
        bottom_ = bottom;
        move_to(0, 0);
      }
      break;
    }
    case 's':
      if (params_.empty()) grid().saved = cur_;
      break;
    case 'u':
      cur_ = grid().saved;
      move_to(cur_.row, cur_.col);
      break;
    default:
      break;
  }
}

void Screen::osc_end() {
  state_ = State::Ground;
  if (osc_overflow_) return;
  // Splits at the first semicolon only, so "2;a;b" sets the title to "a;b".
  const size_t semi = osc_.find(';');
  if (semi == std::string::npos) return;
  const std::string_view code(osc_.data(), semi);
  std::string payload = osc_.substr(semi + 1);
  if (code == "0" || code == "2") {
    title_ = std::move(payload);
  } else if (code == "7501") {
    agent_state_ = std::move(payload);
  }
}

// Each state handles one byte and falls to the `++p` at the end; `continue` is for runs that moved
// `p` themselves or for a byte to be read again in a new state.
void Screen::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  const char* checked = p;  // plain lines before this were looked at for skipping
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    switch (state_) {
      case State::Ground: {
        // A line can start here: a printable byte, or the carriage return of an empty line
        // (not the line feed of the line before).
        if (cur_.col == 0 && cur_.row == bottom_ && !cur_.wrap_pending && autowrap_ &&
            utf8_need_ == 0 && ((b >= 0x20 && b < 0x7F) || b == '\r') && p >= checked &&
            end - p >= 2 * (bottom_ - top_ + 1)) {
          // The size test before this is the least that could pay off: each line takes at least CR
          // LF, so a region of 24 rows needs 48 bytes. `checked` keeps a failed look ahead from
          // being repeated for the same bytes.
          const char* next = skip_scrolled_out(p, end, checked);
          if (next != p) {
            p = next;
            continue;
          }
        }
        // An unfinished UTF-8 character must go through ground(), which prints its replacement
        // before this byte.
        if (b >= 0x20 && b < 0x7F && utf8_need_ == 0) {
          const char* q = p + 1;
          while (q < end && static_cast<unsigned char>(*q) >= 0x20 &&
                 static_cast<unsigned char>(*q) < 0x7F)
            ++q;
          print_ascii_run(p, static_cast<size_t>(q - p));
          p = q;
          continue;
        }
        ground(b);
        break;
      }
      case State::Esc:
        if (b == '[') {
          state_ = State::Csi;
          params_.clear();
          param_started_ = false;
          private_ = 0;
          intermediate_ = 0;
        } else if (b == ']') {
          state_ = State::Osc;
          osc_.clear();
          osc_overflow_ = false;
        } else if (b == 'P' || b == '_' || b == '^' || b == 'X') {
          state_ = State::Str;
        } else if (b >= 0x20 && b <= 0x2F) {
          // The final byte has yet to come and must be swallowed; in ESC ( B the B would otherwise
          // be printed.
          state_ = State::EscSkip;
        } else if (b < 0x20) {
          control(b);
        } else {
          esc_final(b);
        }
        break;
      case State::EscSkip:  // character-set designations and the like
        if (b < 0x20) {
          control(b);
        } else if (b > 0x2F) {
          state_ = State::Ground;
        }
        break;
      case State::Csi:
        if (b >= '0' && b <= '9') {
          if (!param_started_) {
            param_started_ = true;
            param_kept_ = params_.size() < kMaxParams;  // the rest are read and dropped
            if (param_kept_) params_.push_back(0);
          }
          if (param_kept_) params_.back() = std::min(params_.back() * 10 + (b - '0'), kMaxParam);
        } else if (b == ';' || b == ':') {
          // A separator with no digits before it stands for an omitted parameter: "1;;3" gives 1,
          // 0, 3. A trailing one adds nothing, and param() supplies the default.
          if (!param_started_ && params_.size() < kMaxParams) params_.push_back(0);
          param_started_ = false;
        } else if (b >= 0x3C && b <= 0x3F) {
          // A marker counts only at the very start of the sequence, before digits or separators.
          if (params_.empty() && !param_started_ && private_ == 0) private_ = static_cast<char>(b);
        } else if (b >= 0x20 && b <= 0x2F) {
          intermediate_ = static_cast<char>(b);
        } else if (b >= 0x40 && b <= 0x7E) {
          csi_dispatch(b);
        } else if (b < 0x20) {
          control(b);
        } else {
          state_ = State::Ground;
        }
        break;
      case State::Osc:
        if (b == 0x07) {
          osc_end();
        } else if (b == 0x1B) {
          state_ = State::OscEsc;
        } else if (b == 0x18 || b == 0x1A) {
          state_ = State::Ground;
        } else if (b >= 0x20) {
          if (osc_.size() < kMaxOsc)
            osc_.push_back(static_cast<char>(b));
          else
            osc_overflow_ = true;
        }
        break;
      case State::OscEsc:
        // The string ends at the ESC whether or not a backslash follows.
        osc_end();
        if (b != '\\') {
          state_ = State::Esc;
          continue;  // the ESC began something else; look at this byte again
        }
        break;
      case State::Str:
        if (b == 0x1B) {
          state_ = State::StrEsc;
        } else if (b == 0x18 || b == 0x1A) {
          state_ = State::Ground;
        }
        break;
      case State::StrEsc:
        state_ = State::Ground;
        if (b != '\\') {
          state_ = State::Esc;
          continue;
        }
        break;
    }
    ++p;
  }
}

}  // namespace zindo::core::status

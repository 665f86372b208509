#include "core/status_tracker.hpp"

#include <cstring>

#include "core/utf8.hpp"
#include "core/util.hpp"

namespace zindo::core::status {
namespace {

// Bytes at the end of `s` that begin a character whose remaining bytes are missing.
std::size_t incomplete_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t i = 1; i <= 3 && i <= n; ++i) {
    const auto c = static_cast<unsigned char>(s[n - i]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t need = 1;
    if ((c & 0xE0) == 0xC0)
      need = 2;
    else if ((c & 0xF0) == 0xE0)
      need = 3;
    else if ((c & 0xF8) == 0xF0)
      need = 4;
    return need > i ? i : 0;
  }
  return 0;
}

}  // namespace

Tracker::Tracker(std::string_view kind, int rows, int cols)
    : detector_(detector_for(kind)), screen_(rows, cols) {}

void Tracker::append_capped(std::string_view text) {
  if (line_.size() >= kLineMax || text.empty()) return;
  const std::size_t room = kLineMax - line_.size();
  if (text.size() <= room) {
    line_.append(text);
    return;
  }
  // The character that crosses the limit is kept whole.
  std::size_t take = room;
  while (take < text.size() && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) ++take;
  line_.append(text.substr(0, take));
}

void Tracker::resize(int rows, int cols) {
  if (rows == screen_.rows() && cols == screen_.cols()) return;
  screen_.resize(rows, cols);
  resized_ = true;
}

std::vector<AgentStatus> Tracker::feed(std::string_view bytes, Clock::time_point now) {
  if (detector_->reads_screen()) screen_.feed(bytes);
  if (resized_) {
    resized_ = false;
    redraw_until_ = now + kRedrawFor;
  }
  const bool redraw = redraw_until_ && now < *redraw_until_;

  // A character split between two batches is decoded whole with the second one.
  std::string joined;
  std::string_view whole = bytes;
  if (!carry_.empty()) {
    joined = carry_ + std::string(bytes);
    whole = joined;
  }
  const std::size_t tail = incomplete_tail(whole);
  const std::string_view body = whole.substr(0, whole.size() - tail);
  std::string repaired;
  std::string_view text = body;
  if (!is_valid_utf8(body)) {
    repaired = utf8_lossy(body);
    text = repaired;
  }
  std::string carry(whole.substr(whole.size() - tail));

  // Every result with whether it came from a marker line.
  std::vector<std::pair<AgentStatus, bool>> found;
  auto line_result = [&](std::string_view line) {
    if (auto m = marker_status(line))
      found.emplace_back(*m, true);
    else if (auto s = detector_->detect_line(line))
      found.emplace_back(*s, false);
  };
  // Lines the detector cannot answer for are passed over; a marker line begins with a
  // brace, which is among the leads of every detector (detector_for wraps each in a
  // SentinelDetector).
  const LineLeads leads = detector_->line_leads(text);
  std::string_view rest = text;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    // A line wholly inside this batch is read where it lies, without a copy.
    const std::string_view piece = rest.substr(0, nl);
    if (line_.empty() && piece.size() <= kLineMax) {
      if (leads.may_answer(piece)) line_result(piece);
    } else {
      append_capped(piece);
      line_result(line_);
    }
    line_.clear();
    rest.remove_prefix(nl + 1);
  }
  append_capped(rest);
  line_result(line_);
  if (auto s = detector_->detect_batch(text)) found.emplace_back(*s, false);
  carry_ = std::move(carry);

  // The screen is read again only where it changed.
  auto seen = verdict_;
  if (refresh_screen_text(text_, screen_)) seen = detector_->detect_screen(text_);
  const bool changed = seen != verdict_;
  verdict_ = seen;
  std::vector<AgentStatus> out;
  for (const auto& [s, marker] : found) {
    if (!marker && redraw && s == AgentStatus::Working) {
      if (working_mark_) working_mark_ = now;
      continue;
    }
    if (marker || !seen) out.push_back(s);
  }
  if (!seen) {
    reported_.reset();
    pending_since_.reset();
  } else if (seen == reported_) {
    pending_since_.reset();  // a flicker that reverted in time
  } else if (reported_ != AgentStatus::Working) {
    // A screen's first verdict, and any change but the end of work, is believed at once.
    pending_since_.reset();
    reported_ = seen;
    out.push_back(*seen);
  } else if (changed || !pending_since_) {
    pending_since_ = now;
  }
  if (auto s = settle(now)) out.push_back(*s);
  for (AgentStatus s : out)
    if (s == AgentStatus::Working) working_mark_ = now;
  return out;
}

std::optional<AgentStatus> Tracker::settle(Clock::time_point now) {
  if (!pending_since_ || now - *pending_since_ < kSettle) return std::nullopt;
  pending_since_.reset();
  reported_ = verdict_;
  if (verdict_ == AgentStatus::Working) working_mark_ = now;
  return verdict_;
}

std::optional<Tracker::Clock::time_point> Tracker::settle_due() const {
  if (!pending_since_) return std::nullopt;
  return *pending_since_ + kSettle;
}

std::optional<AgentStatus> Tracker::tick(Clock::time_point now, AgentStatus current) {
  if (!working_mark_) return std::nullopt;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - *working_mark_) < kIdleAfter)
    return std::nullopt;
  if (current == AgentStatus::Working && verdict_ == AgentStatus::Working) {
    working_mark_ = now;  // the screen still shows work
    return std::nullopt;
  }
  working_mark_.reset();
  if (current == AgentStatus::Working) return AgentStatus::Idle;
  return std::nullopt;
}

}  // namespace zindo::core::status

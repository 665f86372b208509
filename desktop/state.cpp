/*
 * Keeps the newest terminal output of a pane in a fixed circular buffer, and hashes pane
 * identifiers with a per-process seed. Reads and writes split in two where the data wraps past the
 * end of the storage.
 */
#include "desktop/state.hpp"

#include <algorithm>
#include <random>

namespace zindo::desktop {

void OutputRing::push(std::span<const std::uint8_t> bytes) {
  const std::size_t keep = std::min(bytes.size(), kCapacity);
  if (keep == 0) return;
  const auto* src = bytes.data() + (bytes.size() - keep);
  // Dropping the oldest bytes first keeps fill_ within the capacity: at head_ 0 and fill_ 131000,
  // 100 new bytes drop 28, then 72 land at the end and 28 at the start.
  if (fill_ + keep > kCapacity) {
    const std::size_t drop = fill_ + keep - kCapacity;
    head_ = (head_ + drop) % kCapacity;
    fill_ -= drop;
  }
  std::size_t tail = (head_ + fill_) % kCapacity;
  const std::size_t first = std::min(keep, kCapacity - tail);
  std::copy_n(src, first, buf_.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy_n(src + first, keep - first, buf_.begin());
  fill_ += keep;
}

std::vector<std::uint8_t> OutputRing::snapshot_bytes() const {
  std::vector<std::uint8_t> out(fill_);
  const std::size_t first = std::min(fill_, kCapacity - head_);
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
  std::copy_n(buf_.begin(), fill_ - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  return out;
}

std::size_t SeededHash::operator()(std::string_view s) const noexcept {
  static const std::size_t seed = [] {
    std::random_device rd;
    return (static_cast<std::size_t>(rd()) << 32) ^ rd();
  }();
  return std::hash<std::string_view>{}(s) ^ (seed + 0x9e3779b97f4a7c15ull);
}

}  // namespace zindo::desktop

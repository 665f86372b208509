// Splits a fuzz input into text fields at NUL bytes; missing fields are empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zindo::fuzz {

template <std::size_t N>
std::array<std::string_view, N> fields(const uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N && !rest.empty(); ++i) {
    std::size_t nul = i + 1 < N ? rest.find('\0') : std::string_view::npos;
    out[i] = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  return out;
}

}  // namespace zindo::fuzz

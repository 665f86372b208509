#include "desktop/clipboard_image.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "core/text.hpp"
#include "core/util.hpp"

namespace zindo::desktop {

std::string sanitize_image_ext(std::string_view ext) {
  ext = core::trim_ascii(ext);
  if (ext.empty()) return "png";
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string e(ext);
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (e == "jpeg") return "jpg";
  if (e == "tiff") return "tif";
  static constexpr std::array<std::string_view, 10> kPass = {"png", "jpg",  "gif",  "bmp",  "tif",
                                                             "svg", "webp", "heic", "heif", "avif"};
  for (auto p : kPass)
    if (e == p) return e;
  return "png";
}

std::string next_image_name(const std::filesystem::path& folder, std::string_view ext) {
  std::uint64_t largest = 0;
  bool any = false;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("img-")) continue;
    std::size_t n = 4;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
    std::uint32_t value = 0;
    auto [p, err] = std::from_chars(name.data() + 4, name.data() + n, value);
    if (n == 4 || err != std::errc() || p != name.data() + n) continue;
    if (!any || value > largest) largest = value;
    any = true;
  }
  const std::uint64_t next = any ? largest + 1 : 1;
  return "img-" + std::to_string(next) + "." + std::string(ext);
}

}  // namespace zindo::desktop

// Image file naming shared by pasted-image staging and the prompt queue: the normalised
// extension of an image and the next free numbered name in a folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zindo::desktop {

// Trimmed, leading dots removed, ASCII lower-cased; jpeg becomes jpg and tiff tif; png, jpg,
// gif, bmp, tif, svg, webp, heic, heif and avif pass; anything else (the empty text too) is
// png.
std::string sanitize_image_ext(std::string_view ext);

// "img-<n>.<ext>", n one more than the largest number of the folder's "img-<digits>" names,
// 1 when there is none or the folder cannot be listed.
std::string next_image_name(const std::filesystem::path& folder, std::string_view ext);

}  // namespace zindo::desktop

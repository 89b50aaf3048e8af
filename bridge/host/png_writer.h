#pragma once
// Writes one BGRA frame as an 8-bit RGBA PNG file.
#include <cstdint>
#include <string>
#include <vector>

namespace tamsel_host {

// `bgra` holds width * height * 4 bytes, rows top to bottom. Returns an empty text on success,
// otherwise what went wrong.
std::string write_bgra_png(const std::string& path, int width, int height, const std::vector<uint8_t>& bgra);

}  // namespace tamsel_host

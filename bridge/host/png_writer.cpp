/*
 * Checks the frame's size, then streams it row by row through libpng into a file. Two owners
 * release the file and the libpng structures on return. A libpng error jumps back to the setjmp
 * point, so both owners must exist before it.
 */
#include "png_writer.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace tamsel_host {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Owns the libpng write and info structures.
struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWrite() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

}  // namespace

std::string write_bgra_png(const std::string& path, int width, int height, const std::vector<uint8_t>& bgra) {
  // Widening before multiplying keeps the product out of int; a 2 x 2 frame needs exactly 16
  // bytes.
  if (width <= 0 || height <= 0 || bgra.size() != static_cast<size_t>(width) * height * 4) {
    return "frame is not BGRA of its caps' size";
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return "cannot open " + path;
  // Declared after the file, so it is destroyed first, while the stream that libpng holds is still
  // open.
  PngWrite write;
  write.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (write.png == nullptr) return "png_create_write_struct failed";
  write.info = png_create_info_struct(write.png);
  if (write.info == nullptr) return "png_create_info_struct failed";
  // libpng reports errors by longjmp; nothing with a destructor is created past this point.
  if (setjmp(png_jmpbuf(write.png))) return "libpng failed while writing " + path;
  png_init_io(write.png, file.get());
  png_set_IHDR(write.png, write.info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(write.png, write.info);
  // The header above declares RGBA; this makes libpng swap blue and red as it writes each row.
  png_set_bgr(write.png);
  for (int row = 0; row < height; ++row) {
    png_write_row(write.png, const_cast<png_bytep>(bgra.data() + static_cast<size_t>(row) * width * 4));
  }
  png_write_end(write.png, nullptr);
  return {};
}

}  // namespace tamsel_host

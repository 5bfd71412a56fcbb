/*
 * Decodes a PNG from memory into straight RGBA with libpng's simplified API, returning an error
 * for unreadable data or a side outside 1 to kMaxImageSide.
 */
#include "ui/image.h"

#include <png.h>

namespace tendra {

Result<DecodedImage> DecodePNG(std::span<const uint8_t> png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    Error err = Errorf("unreadable PNG: {}", img.message);
    png_image_free(&img);
    return err;
  }
  // Checked before the buffer is allocated, which bounds it at 8192 x 8192 x 4 bytes, 256 MiB.
  if (img.width == 0 || img.height == 0 || img.width > kMaxImageSide || img.height > kMaxImageSide) {
    png_image_free(&img);
    return NewError("PNG size out of range");
  }
  img.format = PNG_FORMAT_RGBA;
  DecodedImage out;
  out.W = static_cast<int>(img.width);
  out.H = static_cast<int>(img.height);
  out.RGBA.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.RGBA.data(), 0, nullptr)) {
    Error err = Errorf("unreadable PNG: {}", img.message);
    png_image_free(&img);
    return err;
  }
  return out;
}

}  // namespace tendra

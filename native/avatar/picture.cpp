/*
 * Zeroes every byte of a caller-owned 8-bit picture, making it black.
 */
#include "picture.h"

#include <cstring>

namespace vorlane_avatar {

void blank_picture(uint8_t* pixels, std::size_t n) { std::memset(pixels, 0, n); }

}  // namespace vorlane_avatar

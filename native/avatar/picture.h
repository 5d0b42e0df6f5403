// Picture work of the live-streaming facade: blank (black) pictures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane_avatar {

// Sets the n bytes of an interleaved 8-bit picture to 0 (black).
void blank_picture(uint8_t* pixels, std::size_t n);

}  // namespace vorlane_avatar

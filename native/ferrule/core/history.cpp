// The latent history shift.
#include "history.h"

#include <cstring>

#include "constants.h"

namespace ferrule {

// Drops each channel's oldest slot and appends the new latent at the end. memmove is needed
// because the kept slots overlap their destination.
void shift_history(float* hist, const float* lat) {
  for (long c = 0; c < LC; ++c) {
    float* ch = hist + c * CTX * PLANE;
    std::memmove(ch, ch + PLANE, (CTX - 1) * PLANE * sizeof(float));
    std::memcpy(ch + (CTX - 1) * PLANE, lat + c * PLANE, PLANE * sizeof(float));
  }
}

}  // namespace ferrule

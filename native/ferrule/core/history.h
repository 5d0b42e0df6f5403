// The latent history (LC channels, each CTX slots of one PLANE, slot 0 the oldest) advanced
// in place by one latent.
#pragma once

namespace ferrule {

// Moves slots 1..CTX-1 of every channel to 0..CTX-2 and writes latent channel c (PLANE values
// at lat + c * PLANE) into slot CTX-1. lat must not lie inside the history.
void shift_history(float* hist, const float* lat);

}  // namespace ferrule

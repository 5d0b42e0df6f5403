// Render host constants shared by every subsystem of the module.
#pragma once

#include <cstddef>

namespace ferrule {

// SR / SPF = 16000 / 800 = 20, the same value as FPS.
inline constexpr long SR = 16000;
inline constexpr long SPF = 800;
inline constexpr long SPC = 25600;
inline constexpr long FPS = 20;
inline constexpr long WIN_SAMPLES = 44000;
inline constexpr long TEMPO_SAMPLES = 35200;
inline constexpr long CHUNK0_LAT = 6;
inline constexpr long STEADY_LAT = 8;
inline constexpr long STEADY_PX = 32;
inline constexpr long PRESENT_DELAY_FRAMES = 1;
inline constexpr long LC = 16;
inline constexpr long LH = 90;
inline constexpr long LW = 52;
inline constexpr long CTX = 16;
inline constexpr long NA = 16;
inline constexpr long CA = 384;
inline constexpr long FH = 720;
inline constexpr long FW = 416;
// 90 * 52 = 4680 floats per plane; a decoder record in dec_inputs.cpp copies LC * PLANE = 16 *
// 4680 floats per latent.
inline constexpr long PLANE = LH * LW;
// 720 * 416 = 299520 pixels.
inline constexpr long HWPX = FH * FW;
// 36 * 4680 = 168480.
inline constexpr long FRAME36 = 36 * PLANE;
inline constexpr long SR_WSOLA_SEGMENT = 1312;
inline constexpr long SR_WSOLA_OVERLAP = 192;
inline constexpr long SR_WSOLA_SEARCH = 235;



}  // namespace ferrule

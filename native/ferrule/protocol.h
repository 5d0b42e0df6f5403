// The step protocol between the render host and its parent: request words, frame records,
// end markers, and the serving loop that answers one request after another.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ferrule {
namespace py = pybind11;

// ---- Wire format (plain C++) -------------------------------------------------------------

inline constexpr std::uint32_t FLUSH_WORD = 0xFFFFFFFFu;
inline constexpr std::uint32_t RESET_WORD = 0xFFFFFFFEu;
inline constexpr std::uint32_t MAX_STEP_SAMPLES = 16777216u;  // 0x01000000, a valid count
inline constexpr std::size_t RECORD_HEADER_BYTES = 4;

enum class StepKind { Flush, Reset, Audio, Desync };

// What a step word asks for. Audio covers 0 to MAX_STEP_SAMPLES samples.
StepKind classify_step(std::uint32_t word);

// Little-endian u32 of four bytes as they arrived.
std::uint32_t decode_u32le(const unsigned char* p);

// The four bytes of a signed 32-bit little-endian value.
void encode_i32le(std::int32_t v, unsigned char* out);

// The presentation index as it goes on the wire, or nothing when it does not fit a signed
// 32-bit value (a wrapped value could even read as the end marker).
std::optional<std::int32_t> wire_index(long long idx);

// The periodic throughput line. Never fails: a zero wall time gives "fps=inf".
std::string rtf_line(double rtf, long long chunks, double wall);

// ---- Python-facing operations (need the GIL) ---------------------------------------------

// Reads exactly n bytes from `in` (a buffered byte stream) into dst. False when the input
// ends first; the partial bytes are then meaningless to the caller.
bool read_exact_into(const py::object& in, char* dst, std::size_t n);

// read_exact(n): n bytes from the module's _IN as bytes, or None at end of input.
py::object read_exact(std::size_t n);

// write_frame(idx, rgb): the index record word, then the frame bytes as they are, to _OUT.
void write_frame(py::handle idx, py::handle rgb);

// emit(frames): every (idx, rgb) record in order, then one flush if there was any.
void emit(py::handle frames);

// _serve(renderer, nm): the READY line, then requests until end of input (0) or desync (1).
int serve(py::object renderer, py::object nm);

}  // namespace ferrule

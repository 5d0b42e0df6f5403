// Module attributes for the shared constants, in their fixed order.
#include "bindings.h"
#include "constants.h"

namespace ferrule {

void bind_constants(py::module_& m) {
  m.attr("SR") = SR;
  m.attr("SPF") = SPF;
  m.attr("SPC") = SPC;
  m.attr("FPS") = FPS;
  m.attr("WIN_SAMPLES") = WIN_SAMPLES;
  m.attr("TEMPO_SAMPLES") = TEMPO_SAMPLES;
  m.attr("CHUNK0_LAT") = CHUNK0_LAT;
  m.attr("STEADY_LAT") = STEADY_LAT;
  m.attr("STEADY_PX") = STEADY_PX;
  m.attr("PRESENT_DELAY_FRAMES") = PRESENT_DELAY_FRAMES;
  m.attr("LC") = LC;
  m.attr("LH") = LH;
  m.attr("LW") = LW;
  m.attr("CTX") = CTX;
  m.attr("NA") = NA;
  m.attr("CA") = CA;
  m.attr("FH") = FH;
  m.attr("FW") = FW;
  // The three derived sizes are computed from the module values set just before them.
  m.attr("PLANE") = m.attr("LH").cast<long>() * m.attr("LW").cast<long>();
  m.attr("HWPX") = m.attr("FH").cast<long>() * m.attr("FW").cast<long>();
  m.attr("FRAME36") = 36 * m.attr("PLANE").cast<long>();
}

}  // namespace ferrule

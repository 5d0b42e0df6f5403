// The Python face of vorlane._marlow2._ferrule: the load sequence, one step after another.
// Each step's names are created by the binding file of the subsystem that owns them, so the
// module's attributes appear in the same order as the sequence below.
#include "bindings.h"

namespace ferrule {

PYBIND11_MODULE(_ferrule, m) {
  bind_imports(m);
  bind_sed_search(m);
  bind_color_defs(m);
  bind_streams(m);
  bind_elog(m);
  bind_constants(m);
  bind_wsola(m);
  bind_chain(m);
  bind_dec_inputs(m);
  bind_rgb(m);
  bind_pcm_store(m);
  bind_renderer(m);
  bind_protocol_io(m);
  bind_bundle_access(m);
  bind_staging(m);
  bind_cpu(m);
  bind_load_bundle(m);
  bind_main(m);
  bind_load_color_correct(m);
  bind_run(m);
  bind_serve(m);
  // The program entry is the render_stream_ferrule launcher, which calls main(sys.argv):
  // an extension module is never loaded as __main__.
}

}  // namespace ferrule

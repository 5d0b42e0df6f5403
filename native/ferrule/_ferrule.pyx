# cython: language_level=3
"""The marlow-2 render host: loads one avatar bundle of LiteRT models and turns 16 kHz float32
speech, sent in steps on standard input, into numbered 416 x 720 RGB888 frames on standard
output. Run as the program `render_stream_ferrule render-stream <bundle>`.

The module loads in one straight pass, in the order below; every name is created where the
pass reaches it. The pixel, sample, schedule and wire-format work lives in the C++ cores under
core/; this face holds what follows Python's own rules.
"""
import atexit
import hashlib
import json
import os
import struct
import sys
import threading
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor
from concurrent.futures import wait as _futures_wait

import numpy as np

include "cores.pxi"
include "names.pxi"
include "sed.pxi"
include "color.pxi"
include "streams.pxi"
include "constants.pxi"
include "wsola.pxi"
include "chain.pxi"
include "dec_inputs.pxi"
include "rgb.pxi"
include "pcm_store.pxi"
include "lean.pxi"
include "renderer.pxi"
include "records.pxi"
include "bundle_access.pxi"
include "q8gd.pxi"
include "staging.pxi"
include "shared_enc.pxi"
include "cpu.pxi"
include "load_bundle.pxi"
include "program.pxi"
# The program entry is the render_stream_ferrule launcher, which calls main(sys.argv): an
# extension module is never loaded as __main__.

# The constructor and the avatar's state.


def _init(self, *, input_buffer_size=0, output_buffer_size=6,
          output_size=_DEFAULT_OUTPUT_SIZE, num_threads=0):
    """A stream without a model; `create` builds one and loads its model."""
    from collections import deque

    self._num_threads = num_threads
    self._output_size = output_size  # (width, height) of composed pictures; None: streaming
    self._fixture = None
    self._runtime = None
    self._model_path = None
    self._loop = None  # the event loop of the avatar's streams, once one has started
    self._holds_sigint = False  # it keeps the avatar's SIGINT handler in place (interrupts.pxi)
    self._sigint_loop = None  # the event loop it took that handler on, while it holds it
    self._in_queue = _InputQueue(maxsize=input_buffer_size)
    self._out_queue = _Queue(maxsize=output_buffer_size)
    self._producer_task = None
    self._running = False
    self._stop_event = asyncio.Event()
    self._interrupt_event = asyncio.Event()
    self._audio_queued = None
    self._sync_pend = deque()
    # An output item that a closed iteration had taken: the next iteration hands it out.
    self._out_kept = deque()
    self._cuts = 0  # barge-ins so far: a frame taken before the last one was cut
    self._stream_pushed = 0
    self._engine_executor = None
    self._playout = None
    self._emitter_task = None
    self._playout_reset = False
    self._held = None  # m2 streams: the pictures held between the engine and the clock
    self._message_buf = None  # the producer's buffer of the message in hand
    self._model_change = None  # a future that set_model completes when its change has ended
    self._stopping = None  # a future that stop() completes when it has ended
    self._loading = None  # the load of that change while it runs in its thread
    self._ends = 0  # shutdowns and clean-ups so far: a change they overtook lets its model go

"""PCM store addressed by absolute sample offsets: growth, compaction, shrink, counters, checks."""
import numpy as np
import pytest

KEYS = ["live_samples", "backing_bytes", "peak_backing_bytes", "input_samples_copied", "retained_samples_moved",
        "aliased_samples_snapshotted", "allocations", "absolute_base", "absolute_fed"]
FIELDS = ["start", "end", "base", "fed", "appended_samples", "moved_samples", "allocations",
          "aliased_samples_snapshotted", "peak_capacity"]


def ramp(a, b):
    """Samples whose value is their absolute offset."""
    return np.arange(a, b, dtype=np.float32)


def state(s):
    return {f: getattr(s, f) for f in FIELDS} | {"capacity": len(s.storage), "live": s.live.copy()}


def assert_state(s, before):
    now = state(s)
    assert np.array_equal(now.pop("live"), before["live"])
    assert now == {k: v for k, v in before.items() if k != "live"}


def check_invariants(s):
    assert 0 <= s.start <= s.end <= len(s.storage)
    assert s.fed == s.base + (s.end - s.start) == s.appended_samples
    assert np.array_equal(s.live, ramp(s.base, s.fed))


@pytest.fixture
def store(ferrule):
    return ferrule._SlidingPCM()


def test_new_store(ferrule, store):
    assert store.minimum_capacity == 51200
    assert list(store.counters().items()) == [(k, 0) for k in KEYS]
    assert store.live.shape == (0,) and store.live.dtype == np.float32
    assert store.storage.shape == (0,) and store.storage.dtype == np.float32
    assert all(getattr(store, f) == 0 for f in FIELDS)
    assert ferrule._SlidingPCM(minimum_capacity=800).minimum_capacity == 800


def test_growth_from_empty(ferrule, store):
    store.append(ramp(0, 800))
    assert store.counters() == dict(zip(KEYS, [800, 204800, 204800, 800, 0, 0, 1, 0, 800]))
    assert len(store.storage) == 51200 and store.peak_capacity == 51200
    big = ferrule._SlidingPCM()
    big.append(ramp(0, 60000))
    assert len(big.storage) == 60000 and big.allocations == 1
    check_invariants(big)


def test_exact_fill_then_doubling(store):
    for i in range(64):
        store.append(ramp(800 * i, 800 * (i + 1)))
    assert (len(store.storage), store.allocations, store.moved_samples) == (51200, 1, 0)
    store.append(ramp(51200, 52000))
    assert (len(store.storage), store.allocations, store.moved_samples) == (102400, 2, 51200)
    assert store.counters()["peak_backing_bytes"] == 409600
    check_invariants(store)


def test_compaction(store):
    store.append(ramp(0, 51200))
    store.discard_before(25600)
    assert (store.start, store.end, len(store.storage)) == (25600, 51200, 51200)
    store.append(ramp(51200, 52000))
    assert (store.start, store.end, len(store.storage)) == (0, 26400, 51200)
    assert store.counters()["retained_samples_moved"] == 25600 and store.allocations == 1
    check_invariants(store)


def test_shrink(store):
    for a, b in [(0, 51200), (51200, 102400), (102400, 128000)]:
        store.append(ramp(a, b))
    assert (len(store.storage), store.end - store.start) == (204800, 128000)
    moved = store.moved_samples
    store.discard_before(108000)
    assert len(store.storage) == 51200 and store.allocations == 4
    assert store.moved_samples == moved + 20000
    assert store.counters()["peak_backing_bytes"] == 819200
    check_invariants(store)


def test_no_shrink_at_minimum_or_above_a_quarter(ferrule, store):
    store.append(ramp(0, 51200))
    store.discard_before(51200)
    assert len(store.storage) == 51200 and store.allocations == 1

    s = ferrule._SlidingPCM()
    for i in range(65):
        s.append(ramp(800 * i, 800 * (i + 1)))
    assert len(s.storage) == 102400
    s.discard_before(52000 - 25601)
    assert len(s.storage) == 102400 and s.allocations == 2
    s.discard_before(52000 - 25600)
    assert len(s.storage) == 51200 and s.allocations == 3
    check_invariants(s)


def test_discard_clamps(store):
    store.append(ramp(0, 800))
    store.discard_before(100000)
    assert (store.base, store.fed, store.end - store.start) == (800, 800, 0)
    store.append(ramp(800, 1600))
    check_invariants(store)
    before = state(store)
    store.discard_before(800)
    store.discard_before(0)
    assert_state(store, before)
    store.discard_before(2**70)  # any int is an offset
    assert (store.base, store.fed) == (1600, 1600)


@pytest.mark.parametrize("bad", [-1, True, 3.0, np.int64(5), "5", None])
def test_discard_type_checks(store, bad):
    store.append(ramp(0, 900))
    before = state(store)
    with pytest.raises(ValueError, match="^nonnegative absolute sample offset required$"):
        store.discard_before(bad)
    assert_state(store, before)


@pytest.mark.parametrize("bad", [0, -5, True, 3.0, np.int64(5), "5"])
def test_constructor_type_checks(ferrule, bad):
    with pytest.raises(ValueError, match="^positive capacity required$"):
        ferrule._SlidingPCM(bad)


@pytest.mark.parametrize("pcm", [[], np.zeros(0), np.zeros((0, 3)), np.zeros((4, 0), np.int16)])
def test_empty_input_changes_nothing(store, pcm):
    store.append(pcm)
    assert list(store.counters().values()) == [0] * 9 and len(store.storage) == 0
    store.append(ramp(0, 10))
    before = state(store)
    store.append(pcm)
    assert_state(store, before)


@pytest.mark.parametrize("pcm", [1.0, np.float32(2), np.zeros((2, 3)), [[1.0]]])
def test_not_one_dimensional(store, pcm):
    store.append(ramp(0, 10))
    before = state(store)
    with pytest.raises(ValueError, match="^one-dimensional PCM required$"):
        store.append(pcm)
    assert_state(store, before)


def test_unconvertible_input_gives_numpy_error(store):
    with pytest.raises(ValueError) as want:
        np.asarray(["x"], dtype=np.float32)
    with pytest.raises(ValueError) as got:
        store.append(["x"])
    assert str(got.value) == str(want.value)
    assert store.fed == 0


def test_input_forms(store):
    store.append([0, 1, 2])  # converted to float32
    store.append(np.arange(3, 6, dtype=np.float64))
    src = np.zeros(90, np.float32)
    src[::3] = ramp(6, 36)
    store.append(src[::3])  # strided
    descending = ramp(36, 50)[::-1].copy()
    store.append(descending[::-1])  # negative stride
    check_invariants(store)


def test_live_is_a_view(store):
    store.append(ramp(0, 1000))
    store.discard_before(300)
    live = store.live
    assert np.shares_memory(live, store.storage)
    assert live.base is store.storage and store.storage is store.storage
    store.storage[store.start] = -1.0  # the storage is the store's own writable array
    assert store.live[0] == -1.0
    with pytest.raises(AttributeError):
        store.live = np.zeros(3, np.float32)


def test_old_view_survives_reallocation(store):
    store.append(ramp(0, 51200))
    old = store.live
    store.append(ramp(51200, 52000))  # growth: a new array
    assert not np.may_share_memory(old, store.storage)
    assert np.array_equal(old, ramp(0, 51200))
    store.append(old[:100])  # not aliased any more
    assert store.aliased_samples_snapshotted == 0
    assert np.array_equal(store.live[-100:], ramp(0, 100))


def test_appending_own_live_view(store):
    store.append(ramp(0, 800))
    store.append(store.live)
    assert store.counters()["aliased_samples_snapshotted"] == 800
    assert np.array_equal(store.live, np.concatenate([ramp(0, 800), ramp(0, 800)]))


def test_aliased_inputs_while_growing_and_compacting(store):
    store.append(ramp(0, 51200))
    store.append(store.live[::-2])  # strided alias that forces growth
    assert store.aliased_samples_snapshotted == 25600
    assert np.array_equal(store.live[51200:], ramp(0, 51200)[::-2])
    store.discard_before(30000)
    # address overlap is enough: a stretch of discarded storage counts as aliased
    stale = store.storage[: store.start][-10:]
    assert np.may_share_memory(stale, store.storage)
    expect = stale.copy()
    store.append(stale)
    assert store.aliased_samples_snapshotted == 25610
    assert np.array_equal(store.live[-10:], expect)


def test_allocate(store):
    store.append(ramp(0, 900))
    store.discard_before(100)
    store._allocate(1000)
    assert (len(store.storage), store.start, store.end, store.allocations) == (1000, 0, 800, 2)
    assert store.moved_samples == 800 and store.peak_capacity == 51200
    check_invariants(store)
    before = state(store)
    with pytest.raises(ValueError):
        store._allocate(799)
    assert_state(store, before)


def test_growth_failure_leaves_the_store_unchanged(ferrule):
    s = ferrule._SlidingPCM(10**30)
    assert s.minimum_capacity == 10**30
    with pytest.raises(MemoryError):
        s.append(ramp(0, 10))
    assert list(s.counters().values()) == [0] * 9


class ModelStore:
    """Plain rendering of the store's rules."""

    def __init__(self, minimum=51200):
        self.minimum, self.cap, self.start, self.end, self.base = minimum, 0, 0, 0, 0
        self.moved = self.allocations = self.peak = 0

    def _allocate(self, cap):
        self.moved += self.end - self.start
        self.cap, self.end, self.start = cap, self.end - self.start, 0
        self.allocations += 1
        self.peak = max(self.peak, cap)

    def append(self, n):
        live = self.end - self.start
        if self.cap - self.end < n:
            if self.cap >= live + n:
                self.moved += live
                self.start, self.end = 0, live
            else:
                self._allocate(max(live + n, 2 * self.cap, self.minimum))
        self.end += n

    def discard_before(self, a):
        drop = min(self.end - self.start, max(0, a - self.base))
        self.start += drop
        self.base += drop
        live = self.end - self.start
        if self.cap > self.minimum and live <= self.cap // 4:
            self._allocate(max(self.minimum, 2 * live))


@pytest.mark.parametrize("seed", range(4))
def test_random_operations_follow_the_rules(ferrule, seed):
    rng = np.random.default_rng(seed)
    s, model, fed = ferrule._SlidingPCM(4000), ModelStore(4000), 0
    for _ in range(400):
        if rng.random() < 0.55:
            n = int(rng.choice([0, 1, 800, 3000, 9000]))
            s.append(ramp(fed, fed + n))
            model.append(n) if n else None
            fed += n
        else:
            a = int(s.base + rng.integers(-500, s.fed - s.base + 500 + 1))
            a = max(a, 0)
            s.discard_before(a)
            model.discard_before(a)
        assert (len(s.storage), s.start, s.end, s.base) == (model.cap, model.start, model.end, model.base)
        assert (s.moved_samples, s.allocations, s.peak_capacity) == (model.moved, model.allocations, model.peak)
        check_invariants(s)


def test_views_outlive_the_store(ferrule):
    s = ferrule._SlidingPCM()
    s.append(ramp(0, 5000))
    live, storage = s.live, s.storage
    del s
    assert np.array_equal(live, ramp(0, 5000)) and len(storage) == 51200

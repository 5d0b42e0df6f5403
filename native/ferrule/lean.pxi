# The program's own way through a chunk: the LiteRT signatures are invoked directly on their
# tensors. Decoder inputs are laid out in the input tensor, the history is shifted inside the
# step input tensor, and each decoder batch is converted straight from its output tensor
# before the next invoke (a tensor's memory is valid until the next invoke of its signature).
# Same bytes as the chain's own operations, without the runners' copies of every tensor.
from cpython.buffer cimport PyBuffer_IsContiguous
from libc.string cimport memcpy

cdef enum:
    FRAME_PIXELS = 720 * 416


cdef class _Signature:
    """One signature of a LitertChain, invoked directly: its interpreter, subgraph and the
    tensor indices of its inputs and its "output_0"."""
    cdef object wrapper
    cdef int sub
    cdef dict inputs
    cdef int output

    def __cinit__(self, runner, names):
        self.wrapper = runner._interpreter_wrapper
        self.sub = runner._subgraph_index
        self.inputs = dict(runner._inputs)
        if sorted(self.inputs) != sorted(names):
            raise ValueError("the signature's inputs differ")
        self.output = dict(runner._outputs)["output_0"]
        self.wrapper.AllocateTensors(self.sub)

    cdef float* tensor(self, int index, Py_ssize_t count) except NULL:
        """The float32 memory of a tensor of `count` values, valid until it is reallocated."""
        cdef Py_buffer b
        view = self.wrapper.tensor(self.wrapper, index, self.sub)
        PyObject_GetBuffer(view, &b, PyBUF_RECORDS)
        try:
            if b.itemsize != 4 or b.format[len(b.format) - 1] != c'f' or b.len != count * 4 or \
                    not PyBuffer_IsContiguous(&b, b"C"):
                raise ValueError("tensor layout differs")
            return <float*>b.buf
        finally:
            PyBuffer_Release(&b)

    cdef float* input(self, name, Py_ssize_t count) except NULL:
        return self.tensor(self.inputs[name], count)

    cdef float* result(self, Py_ssize_t count) except NULL:
        return self.tensor(self.output, count)

    cdef invoke(self):
        self.wrapper.Invoke(self.sub)


cdef class _LeanChain:
    """The five signatures of one LitertChain, when every tensor has the layout of the chain's
    contract; built once per serving."""
    cdef _Signature enc, tok, step, dec16, dec8
    cdef object hist_key, atok_key
    cdef Py_ssize_t feats

    def __cinit__(self, chain):
        self.enc = _Signature(chain.enc, ["args_0"])
        self.tok = _Signature(chain.tok, ["args_0"])
        self.hist_key, self.atok_key = chain._hist_key, chain._atok_key
        self.step = _Signature(chain.step, [self.hist_key, self.atok_key])
        self.dec16 = _Signature(chain.dec16, ["args_0"])
        self.dec8 = _Signature(chain.dec8, ["args_0"])
        self.feats = self.enc.wrapper.tensor(self.enc.wrapper, self.enc.output, self.enc.sub).size
        # Every tensor the chunk touches, checked once here and again at every use.
        self.enc.input("args_0", c_TEMPO_SAMPLES)
        self.tok.input("args_0", self.feats)
        self.tok.result(14 * c_NA * c_CA)
        self.step.input(self.hist_key, c_LC * c_CTX * c_PLANE)
        self.step.input(self.atok_key, c_NA * c_CA)
        self.step.result(c_LC * c_PLANE)
        for sig, rows in ((self.dec16, 16), (self.dec8, 8)):
            (<_Signature>sig).input("args_0", rows * DEC_RECORD)
            (<_Signature>sig).result(rows * 3 * FRAME_PIXELS)


def _lean_chain_of(chain):
    """The direct way through `chain`, or None when it is not the module's own LitertChain on
    runners and tensors of the expected layout (it is then driven through its operations)."""
    if type(chain) is not LitertChain:
        return None
    try:
        return _LeanChain(chain)
    except (AttributeError, KeyError, TypeError, ValueError):
        return None

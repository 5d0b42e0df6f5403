# Extension types are entered into the module's namespace before its body runs; each is moved
# to the place of the load sequence where it is defined, so the names keep their load order.
def _defined_here(name):
    g = globals()
    g[name] = g.pop(name)

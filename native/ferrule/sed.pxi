# The optional base-verification module shared_enc_dep: first looked for in the "tools"
# directory three levels above this module, then beside it.
_SED = None
_SED_WHY = ""


def _find_shared_enc_dep():
    global _SED, _SED_WHY
    here = os.path.dirname(os.path.abspath(__file__))
    for cand in (os.path.abspath(os.path.join(here, "..", "..", "..", "tools")), here):
        if cand not in sys.path:
            sys.path.insert(0, cand)
        try:
            import shared_enc_dep
        except ImportError as e:
            _SED_WHY = str(e)
            _SED = None
            continue
        _SED = shared_enc_dep
        _SED_WHY = cand
        return


_find_shared_enc_dep()

"""The marlow-2 render host (native module ``_ferrule``) and its client (``_client``)."""

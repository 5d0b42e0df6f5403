"""The engine of "calder2-unified" avatars (module ``engine``)."""

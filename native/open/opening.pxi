# open(): path checks, engine choice and the conversion of lower-layer errors.

"""vorlane: speech in, talking-head video of an avatar out."""

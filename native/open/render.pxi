# Avatar, its render loop, the render clock, statistics and the short-render check.

"""olmar modules built for the x86-64-v4 micro-architecture level."""

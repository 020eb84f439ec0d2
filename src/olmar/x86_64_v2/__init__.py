"""olmar modules built for the x86-64-v2 micro-architecture level."""

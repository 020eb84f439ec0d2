"""olmar modules built for the x86-64-v3 micro-architecture level."""

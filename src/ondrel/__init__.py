"""Streaming anomaly detectors implemented in C++."""

from .ondrel import *  # noqa: F401,F403
from .ondrel import __all__, __version__  # noqa: F401

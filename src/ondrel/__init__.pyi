# Types of the package ondrel: every public name of its extension module, re-exported.
from .ondrel import *
from .ondrel import __all__ as __all__, __version__ as __version__

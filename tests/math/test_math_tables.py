"""The math's tables and constants are what scripts/math_tables.py writes from MPFR, and the
properties its fast paths rely on hold for every row (the script asserts them)."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_tables_and_constants_are_what_the_script_writes():
    script = ROOT / "scripts" / "math_tables.py"
    result = subprocess.run([sys.executable, str(script), "--check"], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr

"""The math's tables and constants are what scripts/math_tables.py writes from MPFR, and the
properties its fast paths rely on hold for every row (the script asserts those of the sums, this
file those of the quick estimates' error bounds)."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import gmpy2
from gmpy2 import mpfr

ROOT = Path(__file__).resolve().parents[2]


def test_tables_and_constants_are_what_the_script_writes():
    script = ROOT / "scripts" / "math_tables.py"
    result = subprocess.run([sys.executable, str(script), "--check"], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def table_rows():
    """The rows of log's table as scripts/math_tables.py computes them: (r, -log r's two parts),
    with -log 2 from kLogRaiseFrom on."""
    spec = importlib.util.spec_from_file_location("math_tables", ROOT / "scripts" / "math_tables.py")
    module = importlib.util.module_from_spec(spec)
    context = gmpy2.get_context()
    try:
        spec.loader.exec_module(module)  # sets the global precision to 400 bits
        return module, [row[:3] for row in module.log_rows()]
    finally:
        gmpy2.set_context(context)


def test_the_log_rows_keep_z_small_against_the_result():
    # The quick estimates' bounds count their roundings in units of z^2 and turn them into a
    # relative error with these (estimates.hpp): x = 2^e m, m in row i's [1 + i/256, 1 + (i+1)/256),
    # z = r m - 1, and log x = k log 2 + log(m) (- log 2 from kLogRaiseFrom on, where k = e + 1).
    module, rows = table_rows()
    with gmpy2.context(gmpy2.get_context(), precision=200):
        ln2 = gmpy2.log(mpfr(2))
        for i, (r, hi, lo) in enumerate(rows):
            ends = [1 + mpfr(i) / 256, 1 + mpfr(i + 1) / 256]
            z = [abs(r * m - 1) for m in ends]  # z is linear in m: its largest at an end
            assert max(z) < mpfr(2) ** -7.775, i
            # log x for k = 0: monotonic in m, nonzero but at m = 1 (row 0) and m = 2 (the last).
            result = [abs(gmpy2.log(m) - (ln2 if i >= module.LOG_RAISE_FROM else 0)) for m in ends]
            assert max(result) < 0.3467, i  # so for k != 0, |log x| >= |k| log 2 - 0.3467
            if hi == 0 and lo == 0:
                # log x = log1p(z), at least |z| (1 - |z|/2) in magnitude.
                assert max(z) / (1 - max(z) / 2) <= mpfr(2) ** -7.99, i
            else:
                assert min(result) >= mpfr(2) ** -8.003, i
                assert max(z) ** 2 <= mpfr(2) ** -7.99 * min(result), i

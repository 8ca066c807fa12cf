#!/usr/bin/env python3
"""Writes src/common/math/tables.cpp and constants.hpp: the tables and constants of the correctly
rounded math.

Every value is computed with MPFR (gmpy2) at 400 bits and rounded to nearest once, so the table
is the definition it states, written out as exact hexadecimal literals (never evaluated by the
compiler). Run it from the repository root: python3 scripts/math_tables.py [--check]. With
--check it only compares the committed file with what it would write.
"""
import sys
from pathlib import Path

import gmpy2
from gmpy2 import mpfr

gmpy2.get_context().precision = 400
HERE = Path(__file__).resolve().parent.parent / "src/common/math"
OUT = HERE / "tables.cpp"
CONSTANTS = HERE / "constants.hpp"

# log's table: 256 intervals of the mantissa [1, 2); past sqrt(2) the exponent is raised by one.
LOG_ENTRIES = 256
LOG_RAISE_FROM = 106  # 1 + 106/256 = 1.4140625, the first interval starting at or past sqrt(2)
EXP_ENTRIES = 128


def d(x):
    """x rounded to the nearest double (ties to even)."""
    return float(gmpy2.mpfr(x, 53))


def split(x, parts):
    """x as a sum of `parts` doubles, each the nearest double to what the others leave."""
    out = []
    rest = mpfr(x)
    for _ in range(parts):
        v = d(rest)
        out.append(v)
        rest = rest - v
    return out


def truncated(x, bits):
    """x with only its leading `bits` significant bits (toward zero)."""
    e, m = gmpy2.frexp(mpfr(x))
    scaled = gmpy2.mpz(gmpy2.floor(m * 2**bits))
    return float(mpfr(scaled) * mpfr(2) ** (e - bits))


def on_grid(x, exponent):
    """x as hi + lo with hi the nearest multiple of 2^exponent and lo the double nearest the rest."""
    step = mpfr(2) ** exponent
    hi = float(gmpy2.rint(mpfr(x) / step) * step)
    return hi, d(mpfr(x) - hi)


def hexf(v):
    return float.hex(v)


def limbs(x):
    """x = sum(limb[i] * 2**(64*i - 256)) * 2**e with the top bit of limb[3] set: (limbs, e)."""
    e, m = gmpy2.frexp(mpfr(x))  # m in [0.5, 1)
    n = int(gmpy2.floor(m * mpfr(2) ** 256))
    return [(n >> (64 * i)) & (2**64 - 1) for i in range(4)], int(e)


def log_rows():
    rows = []
    ln2 = gmpy2.log(mpfr(2))
    for i in range(LOG_ENTRIES):
        if i == 0:
            r = 1.0
        elif i == LOG_ENTRIES - 1:
            r = 0.5
        else:
            c = 1 + (mpfr(i) + 0.5) / LOG_ENTRIES
            r = float(gmpy2.rint(256 / c)) / 256  # eight fraction bits: r m - 1 is exact
        t = -gmpy2.log(mpfr(r)) if r != 1.0 else mpfr(0)
        if i >= LOG_RAISE_FROM:
            t -= ln2
        # What the fast path relies on: |z| = |r m - 1| < 2^-7 over the interval (so that z,
        # a multiple of 2^-60, is a double), and |-log r| above |log1p z| where it is not 0 (the
        # order of a fast sum).
        low_end, high_end = 1 + mpfr(i) / LOG_ENTRIES, 1 + mpfr(i + 1) / LOG_ENTRIES
        z_max = max(abs(r * low_end - 1), abs(r * high_end - 1))
        assert z_max < mpfr(2) ** -7, (i, float(z_max))
        assert t == 0 or abs(t) > abs(gmpy2.log1p(z_max)) * 1.01, (i, float(t), float(z_max))
        # The high parts are multiples of 2^-42, like k log 2's exact part for every k, so that
        # their sum is exact: the low parts carry 2^-43 and more.
        hi, lo = on_grid(t, -42)
        hi2, lo2 = on_grid(t / ln2, -42)
        rows.append((r, hi, lo, hi2, lo2))
    return rows


def exp_rows():
    return [tuple(split(mpfr(2) ** (mpfr(j) / EXP_ENTRIES), 2)) for j in range(EXP_ENTRIES)]


def render():
    ln2 = gmpy2.log(mpfr(2))
    # ln2/128 in three parts; the first two with 35 significant bits, so k * part is exact for
    # |k| < 2^18, every k that exp's reduction makes before overflow or underflow.
    c1 = truncated(ln2 / EXP_ENTRIES, 35)
    c2 = truncated(ln2 / EXP_ENTRIES - c1, 35)
    c3 = d(ln2 / EXP_ENTRIES - c1 - c2)
    ln2_hi, ln2_lo = split(ln2, 2)
    inv_ln2_hi, inv_ln2_lo = split(1 / ln2, 2)
    ln2_e1 = truncated(ln2, 42)  # e * ln2_e1 exact for |e| < 2^11
    ln2_e2 = d(ln2 - ln2_e1)
    wide_ln2, wide_ln2_e = limbs(ln2)
    wide_inv_ln2, wide_inv_ln2_e = limbs(1 / ln2)

    head = []
    h = head.append
    h("// The constants of the correctly rounded math: written by scripts/math_tables.py from MPFR at")
    h("// 400 bits, each value rounded to nearest once; do not edit by hand.")
    h("#pragma once")
    h("")
    h("namespace ondrel::math::detail {")
    h("")
    h(f"inline constexpr double kLn2Hi = {hexf(ln2_hi)};  ///< log 2 as two doubles")
    h(f"inline constexpr double kLn2Lo = {hexf(ln2_lo)};")
    h(f"inline constexpr double kInvLn2Hi = {hexf(inv_ln2_hi)};  ///< 1 / log 2 as two doubles")
    h(f"inline constexpr double kInvLn2Lo = {hexf(inv_ln2_lo)};")
    h("/// log 2 = kLn2Exact (42 significant bits, so that e kLn2Exact is exact) + kLn2Rest")
    h(f"inline constexpr double kLn2Exact = {hexf(ln2_e1)};")
    h(f"inline constexpr double kLn2Rest = {hexf(ln2_e2)};")
    h("/// log 2 / 128 in three parts, the first two of 35 significant bits")
    h(f"inline constexpr double kLn2By128[3] = {{{hexf(c1)}, {hexf(c2)}, {hexf(c3)}}};")
    h(f"inline constexpr double kInvLn2By128 = {hexf(d(EXP_ENTRIES / ln2))};  ///< 128 / log 2")
    h("")
    h("}  // namespace ondrel::math::detail")

    out = []
    w = out.append
    w("// The tables and wide constants of the correctly rounded math: written by")
    w("// scripts/math_tables.py from MPFR at 400 bits, each value rounded to nearest once; do not")
    w("// edit by hand.")
    w('#include "common/math/tables.hpp"')
    w("")
    w("namespace ondrel::math::detail {")
    w("")
    lw = ", ".join(f"0x{x:016x}" for x in wide_ln2)
    w(f"const WideConstant kWideLn2 = {{{{{lw}}}, {wide_ln2_e}}};")
    lw = ", ".join(f"0x{x:016x}" for x in wide_inv_ln2)
    w(f"const WideConstant kWideInvLn2 = {{{{{lw}}}, {wide_inv_ln2_e}}};")
    w("")
    rows = log_rows()
    w("const LogEntry kLogTable[kLogEntries] = {")
    for r, hi, lo, _, _ in rows:
        w(f"    {{{hexf(r)}, {hexf(hi)}, {hexf(lo)}}},")
    w("};")
    w("")
    w("const Log2Entry kLog2Table[kLogEntries] = {")
    for _, _, _, hi2, lo2 in rows:
        w(f"    {{{hexf(hi2)}, {hexf(lo2)}}},")
    w("};")
    w("")
    w("const ExpEntry kExpTable[kExpEntries] = {")
    for hi, lo in exp_rows():
        w(f"    {{{hexf(hi)}, {hexf(lo)}}},")
    w("};")
    w("")
    w("}  // namespace ondrel::math::detail")
    return "\n".join(head) + "\n", "\n".join(out) + "\n"


def main():
    constants, tables = render()
    if "--check" in sys.argv[1:]:
        for path, text in ((CONSTANTS, constants), (OUT, tables)):
            if path.read_text() != text:
                sys.exit(f"{path} differs from what scripts/math_tables.py writes")
            print(f"{path} is current")
        return
    CONSTANTS.write_text(constants)
    OUT.write_text(tables)
    print(f"wrote {CONSTANTS} and {OUT}")


if __name__ == "__main__":
    main()

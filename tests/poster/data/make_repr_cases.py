#!/usr/bin/env python3
"""Writes repr_cases.txt: doubles (as 16 hex digits of their bits) and Python's repr of
each, which is json.dumps' text for a float. The encoder test reads the file; run this
again only to change the cases (fixed seed, so the output is stable)."""
import math
import random
import struct

random.seed(20261218)


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


cases = []
# Uniform bit patterns: every exponent, subnormals included.
while len(cases) < 1500:
    x = from_bits(random.getrandbits(64))
    if math.isfinite(x):
        cases.append(x)
# Prices, quantities and ratios as feeds carry them.
for _ in range(600):
    cases.append(round(random.uniform(-1e6, 1e6), random.randint(0, 6)))
    cases.append(random.random() * 10 ** random.randint(-12, 20))
# Around the layout switches (1e-4, 1e16) and the integer limits (2^53, 2^63).
for e in (-5, -4, 15, 16, 17):
    p = 10.0 ** e
    cases += [p, math.nextafter(p, 0), math.nextafter(p, math.inf), -p]
for b in (2 ** 53, 2 ** 54, 2 ** 63, 2 ** 64):
    for d in (-3, -2, -1, 0, 1, 2, 3):
        cases.append(float(b + d * (1 << max(0, b.bit_length() - 53))))
cases += [5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1, 0.2, 0.3, 1 / 3]

with open("repr_cases.txt", "w") as f:
    for x in cases:
        f.write(f"{bits(x):016x} {repr(x)}\n")

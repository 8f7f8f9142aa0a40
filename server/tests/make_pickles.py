#!/usr/bin/python3
"""Prints one line per (protocol, value): the protocol, the pickle in hex and
"=" and str() of the value as UTF-8 hex, for every protocol this Python writes; the
last field is "refused" when the pickle rebuilds the value by calling a class
(bytes before protocol 3, sets before 4, bytearray before 5)."""
import pickle
import pickletools

CALLS = {"GLOBAL", "STACK_GLOBAL", "REDUCE", "BUILD", "INST", "OBJ", "NEWOBJ", "NEWOBJ_EX"}

big = 2 ** 200 + 12345
shared = [1, 2]
values = [
    True, False, None, 0, 1, -1, 255, 256, 65535, 65536, 2 ** 31 - 1, -(2 ** 31), 2 ** 31, -(2 ** 31) - 1,
    2 ** 63, -(2 ** 64), big, -big, 10 ** 40,
    "", "2", "hello", "it's", 'say "hi"', "ünïcödé ✓ 𝄞", "back\\slash", "line\nbreak", "x" * 300,
    1.5, -0.25, 1e16, 1e-5, 100000.0, 3.141592653589793,
    b"", b"\x00ab'", [], [1, "a", None], (), (1,), (1, 2, 3, 4), {"k": [True, False]},
    [shared, shared], {1, 2}, frozenset({3}), bytearray(b"z"),
]
for protocol in range(0, pickle.HIGHEST_PROTOCOL + 1):
    for value in values:
        data = pickle.dumps(value, protocol=protocol)
        calls = any(op.name in CALLS for op, _, _ in pickletools.genops(data))
        print(protocol, data.hex(), "refused" if calls else "=" + str(value).encode("utf-8").hex())

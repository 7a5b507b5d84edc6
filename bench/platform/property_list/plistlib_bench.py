#!/usr/bin/env python3
"""Python's plistlib writing the property list that property_list_bench.cpp writes.

The structure, sizes and contents match MakeList() there; the rate is output bytes per second of
the best of several runs, for comparison with the C++ writer's figure. Run: python3 plistlib_bench.py
"""
import plistlib
import time

ITEMS = 880


def make_list():
    root = {}
    for i in range(ITEMS):
        payload = bytes((i * 31 + j * 17) & 0xFF for j in range(160))
        root["item-%05d" % i] = {
            "title": 'Tom & Jerry <episode %d> "special"\r\nsecond line' % i,
            "notes": "Caf\u00e9 & cr\u00e8me <b>br\u00fbl\u00e9e</b> \u2014 %d > %d, tabs\tand text that "
                     "needs no escaping at all, for a while longer" % (i, i - 1),
            "payload": payload,
            "id": i * 7919 - (1 << 40),
            "size": (1 << 63) - 1 - i,
            "enabled": i % 3 == 0,
            "tags": ["tag-%d" % (i % 7), "shared & common", "<%d>" % i],
            "meta": {
                "created": 1700000000 + i,
                "owner": "user <%d@example.com>" % i,
                "nested": {"depth": i % 5, "flag": i % 2 == 1, "ratio-ish": -i},
            },
        }
    return root


def main():
    root = make_list()
    out = plistlib.dumps(root, fmt=plistlib.FMT_XML, sort_keys=True)
    best = float("inf")
    for _ in range(10):
        start = time.perf_counter()
        plistlib.dumps(root, fmt=plistlib.FMT_XML, sort_keys=True)
        best = min(best, time.perf_counter() - start)
    print("plistlib: %d bytes in %.2f ms: %.1f MB/s" % (len(out), best * 1e3, len(out) / best / 1e6))


if __name__ == "__main__":
    main()

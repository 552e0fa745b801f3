#!/usr/bin/env python3
"""Writes the manual of one build from the one source.

    strip_manual.py PLATFORM SOURCE OUTPUT

The source marks what holds for one platform only with
<!-- only NAME --> ... <!-- end only -->; blocks of another platform are left out,
and the marks themselves are dropped.
"""
import re
import sys


def main():
    platform, source, output = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    # A mark on a line of its own goes with its line end.
    block = re.compile(r"<!-- only (\w+) -->\n?(.*?)<!-- end only -->\n?", re.S)
    text = block.sub(lambda m: m.group(2) if m.group(1) == platform else "", text)
    if "<!-- only " in text or "<!-- end only -->" in text:
        sys.exit("strip_manual: unbalanced marks in " + source)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()

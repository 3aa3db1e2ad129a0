#!/usr/bin/env python3
"""The server's folders are layers: a file includes from its own folder and the ones below it,
never from one above or beside it on the same level, so no circle can form between them."""
import os
import re
import sys

# Lower numbers sit below. Folders on one level do not include each other.
LAYERS = {
    "base": 0,
    "encode": 1,
    "sound": 1,
    "notices": 1,
    "sinks": 2,
    "pipeline": 3,
    "keys": 3,
    "session": 4,
    "": 5,  # main.cpp
}


def main(root):
    wrong = []
    for folder, _, files in os.walk(root):
        here = os.path.relpath(folder, root)
        here = "" if here == "." else here
        if here not in LAYERS:
            wrong.append(f"{here}/: a folder the layers do not place; add it to {__file__}")
            continue
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for target in re.findall(r'#include "([a-z_]+)/[^"]+"', f.read()):
                    if target in LAYERS and target != here and LAYERS[target] >= LAYERS[here]:
                        wrong.append(f"{os.path.relpath(path, root)} includes from {target}/, which is not below it")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

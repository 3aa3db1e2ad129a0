#!/usr/bin/env python3
"""End-to-end recordings: real programs run through `vorna run` on the Xvfb that with-xvfb.sh
started, the hotkey typed through XTEST by vorna-xkey, the files judged by ffprobe and ffmpeg.

    e2e.py --build BUILD_DIR --case NAME     run one case (ctest runs each on its own Xvfb)
    e2e.py --list [--i386]                   print the case names (with the 32-bit ones)

Each case gets a fresh HOME whose .vorna/conf points OUTPUT at a directory of its own, so the
recordings of cases running side by side never meet. A failing case keeps that directory and
says where it is. The cases live in cases_*.py, one file per area, each with a CASES table;
files.py (a file's judges), programs.py (the Case, programs under `vorna run`, the control socket),
sound.py and compositor.py hold what they share.
"""

import argparse
import glob
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from files import Failure, Skip  # noqa: E402
from programs import Case  # noqa: E402

# What a skipped case exits with; ctest counts it as skipped (SKIP_RETURN_CODE).
SKIPPED = 77


def all_cases():
    cases = {}
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "cases_*.py"))):
        module = importlib.import_module(os.path.basename(path)[:-3])
        for name, run in module.CASES.items():
            if name in cases:
                raise SystemExit("e2e.py: the case %s is in two files" % name)
            cases[name] = run
    return cases


def is_i386(name):
    return name.startswith("i386-")


def main():
    cases = all_cases()
    parser = argparse.ArgumentParser(description="Vorna's end-to-end recordings")
    parser.add_argument("--build", help="the build directory")
    parser.add_argument("--case", choices=sorted(cases), help="the case to run")
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--i386", action="store_true", help="with --list: the 32-bit cases too")
    args = parser.parse_args()
    if args.list:
        print(";".join(c for c in cases if args.i386 or not is_i386(c)))
        return 0
    if not args.build or not args.case:
        parser.error("--build and --case are needed")
    if not os.environ.get("DISPLAY"):
        print("e2e.py: no DISPLAY; run it under tests/support/with-xvfb.sh", file=sys.stderr)
        return 2
    case = Case(os.path.abspath(args.build))
    ok = False
    try:
        cases[args.case](case)
        ok = True
    except Skip as e:
        ok = True
        print("skipped %s: %s" % (args.case, e))
        return SKIPPED
    except Failure as e:
        print("FAILED %s: %s" % (args.case, e))
    finally:
        case.close(ok)
    if ok:
        print("passed %s" % args.case)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

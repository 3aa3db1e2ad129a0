#!/usr/bin/env python3
"""End-to-end recordings: real programs run through `vorna run` on the Xvfb that with-xvfb.sh
started, the hotkey typed through XTEST by vorna-xkey, the files judged by ffprobe and ffmpeg.

    e2e.py --build BUILD_DIR --case NAME     run one case (ctest runs each on its own Xvfb)
    e2e.py --list [--i386]                   print the case names (with the 32-bit ones)
    e2e.py --list --alone [--i386]           print those that take the whole machine

Each case gets a fresh HOME whose .vorna/conf points OUTPUT at a directory of its own, so the
recordings of cases running side by side never meet. A failing case keeps that directory and
says where it is. The cases live in cases_*.py, one file per area, each with a CASES table;
files.py (a file's judges), programs.py (the Case, programs under `vorna run`, the control socket),
sound.py and compositor.py hold what they share.

Cases run two at a time on a two-core machine. Those that judge time closely (a beep against its
white frame within tens of milliseconds, exact frame times, how soon a request is answered or a
sign shows) would fail when another case takes a core from them: a file's ALONE set names them,
and ctest gives them the whole machine.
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
    """{name: case} and the names of the cases that run alone."""
    cases, alone = {}, set()
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "cases_*.py"))):
        module = importlib.import_module(os.path.basename(path)[:-3])
        for name, run in module.CASES.items():
            if name in cases:
                raise SystemExit("e2e.py: the case %s is in two files" % name)
            cases[name] = run
        unknown = set(getattr(module, "ALONE", ())) - set(module.CASES)
        if unknown:
            raise SystemExit("e2e.py: %s runs alone cases it does not have: %s"
                             % (os.path.basename(path), sorted(unknown)))
        alone |= set(getattr(module, "ALONE", ()))
    return cases, alone


def is_i386(name):
    return name.startswith("i386-")


def main():
    cases, alone = all_cases()
    parser = argparse.ArgumentParser(description="Vorna's end-to-end recordings")
    parser.add_argument("--build", help="the build directory")
    parser.add_argument("--case", choices=sorted(cases), help="the case to run")
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--i386", action="store_true", help="with --list: the 32-bit cases too")
    parser.add_argument("--alone", action="store_true",
                        help="with --list: only the cases that must not share the machine")
    args = parser.parse_args()
    if args.list:
        print(";".join(c for c in cases if (args.i386 or not is_i386(c)) and (c in alone or not args.alone)))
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

#!/usr/bin/env bash
# libvorna.so exports exactly its five names, needs the capture client and libc and nothing else
# (it goes into the program), and takes Xlib from the program it is loaded into.
set -euo pipefail
lib=$1

expected=$'logMessage\nupdateConfiguration\nvornaCoreCapture\nvornaCoreEvent\nvornaGlobal'
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported names differ:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

# A sanitizer build adds its runtimes, which are no part of what ships.
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -Ev '^lib(a|ub)san\.so' | sort)
if [ "$needed" != $'libc.so.6\nlibmivo.so.0' ]; then
  echo "NEEDED should be libmivo.so.0 and libc.so.6 alone, is:"; echo "$needed"; exit 1
fi
echo "exports and NEEDED entries as expected"

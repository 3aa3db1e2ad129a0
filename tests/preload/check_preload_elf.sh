#!/usr/bin/env bash
# check_preload_elf.sh LIBRARY EXPORTS: the preload layer exports exactly the hooks its tables
# list (EXPORTS, one a line) and needs only libc, so nothing of ours but the hooks reaches the
# program's global scope.
set -euo pipefail
lib=$1
exports_list=$2
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
wanted=$(sed '/^$/d' "$exports_list" | sort)
if [ "$(wc -l <<<"$wanted")" -lt 20 ]; then
  echo "$exports_list lists too few hooks; the hook tables were not read"
  exit 1
fi
status=0
if [ "$exported" != "$wanted" ]; then
  echo "exports differ (< exported, > expected):"
  diff <(echo "$exported") <(echo "$wanted") || true
  status=1
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "libc.so.6" ]; then
  echo "NEEDED should be libc.so.6 alone, is:"
  echo "$needed"
  status=1
fi
exit $status

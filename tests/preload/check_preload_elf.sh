#!/usr/bin/env bash
# check_preload_elf.sh LIBRARY EXPORTS [FEWEST]: an in-process layer (the preload layer, the
# Vulkan layer) exports exactly the names EXPORTS lists, one a line, and needs only libc, so
# nothing of ours but its entries reaches the program. A list of fewer than FEWEST names (20,
# the preload's hooks) means it was not made right.
set -euo pipefail
lib=$1
exports_list=$2
fewest=${3:-20}
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
wanted=$(sed '/^$/d' "$exports_list" | sort)
if [ "$(wc -l <<<"$wanted")" -lt "$fewest" ]; then
  echo "$exports_list lists fewer than $fewest names; it was not made right"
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

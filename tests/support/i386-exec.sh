#!/usr/bin/env bash
# i386-exec.sh PROBE: makes sure this machine runs i386 programs, PROBE being a tiny one. Kernels
# built or booted without 32-bit execution refuse them ("Exec format error"); there the i386 tests
# run under qemu's user-mode emulation, through a binfmt_misc entry registered here. Flag F opens
# the interpreter now, so it works inside containers and namespaces that lack /usr/bin too.
set -u
probe=$1
if "$probe" 2>/dev/null; then
  echo "i386 programs run natively"
  exit 0
fi
qemu=/usr/bin/qemu-i386-static
binfmt=/proc/sys/fs/binfmt_misc
[ -x "$qemu" ] || { echo "i386 programs do not run here and $qemu is missing (package qemu-user-static)"; exit 1; }
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" || { echo "couldn't mount binfmt_misc on $binfmt"; exit 1; }
fi
if [ ! -e "$binfmt/vorna-i386" ]; then
  # An ELF header of class 32, little-endian, machine 3 (i386), type 2 or 3 (executable or PIE).
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf ':vorna-i386:M::%s:%s:%s:F' "$magic" "$mask" "$qemu" >"$binfmt/register" ||
    { echo "couldn't register $qemu for i386 programs in $binfmt/register"; exit 1; }
fi
if "$probe"; then
  echo "i386 programs run under $qemu"
  exit 0
fi
echo "i386 programs run neither natively nor under $qemu"
exit 1

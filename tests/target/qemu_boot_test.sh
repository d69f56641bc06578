#!/usr/bin/env bash
# The target image on an emulated Cortex-M4: QEMU's netduinoplus2 (an
# STM32F405 with USART1 at the same address as ours) runs wexra-bridge.elf
# from its vector table. What the virtual board cannot check is checked here,
# on the real ARM binary: the reset handler's .data copy and .bss zeroing (RAM
# is filled with a pattern before reset runs), the C library's start-up, and
# printf through fputc to USART1 (the banner on QEMU's first serial port).
#
# QEMU models no RCC: the clock set-up would wait for ever for the PLL, so
# gdb steps over SystemInit (breaks at it and returns). The run stops at the
# radio's construction, the first step after the banner.
# Usage: qemu_boot_test.sh ELF. Exit 77 (skipped) only when a tool is missing.
set -euo pipefail
elf=$1
for tool in qemu-system-arm gdb-multiarch; do
  command -v "$tool" >/dev/null || { echo "$tool not installed"; exit 77; }
done
if [ ! -f "$elf" ]; then
  echo "no target image at $elf: build the target first (cmake --preset target && cmake --build --preset target)"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
serial=$work/serial.out
: >"$serial"
# Enough of the pattern for all of RAM the image uses.
head -c 131072 /dev/zero | tr '\0' '\245' >"$work/pattern.bin"

cat >"$work/boot.gdb" <<GDB
set confirm off
set pagination off
# gdb gives up on a reply after remotetimeout (2 s by default) and then reads
# the late reply as the answer to its next request: a QEMU that a loaded
# machine leaves unscheduled that long would fail the run. The run as a whole
# is bounded by the timeout around gdb instead.
set remotetimeout 110
target remote | exec qemu-system-arm -M netduinoplus2 -nographic -monitor none -S -gdb stdio \
  -serial file:$serial -kernel $elf
# At reset, before the first instruction: RAM full of 0xA5.
restore $work/pattern.bin binary 0x20000000 0 (unsigned)&_ebss - 0x20000000
printf "reset at %#x, stack top %#x\n", \$pc, \$sp
break SystemInit
break main
break radio_wexra_inst_init
continue
return
continue
# main: .data must be the image's, no pattern word left in .bss.
compare-sections .data
find /w &_sbss, (unsigned)&_ebss - 4, 0xa5a5a5a5
if \$numfound > 0
  printf "FAIL: .bss not zeroed by the reset handler\n"
  kill
  quit 1
end
continue
printf "stopped at the radio's construction, after the banner\n"
# QEMU may be gone before gdb hears back from the kill: not a failure.
python
try:
    gdb.execute("kill")
except gdb.error:
    pass
end
quit 0
GDB

set +e
timeout 120 gdb-multiarch -q -batch -nx -x "$work/boot.gdb" "$elf" >"$work/gdb.out" 2>&1
rc=$?
set -e
cat "$work/gdb.out"
echo "serial: $(od -c "$serial" | head -5)"
[ "$rc" -eq 0 ] || { echo "gdb/QEMU run failed ($rc)"; exit 1; }
grep -q "Breakpoint 3, .*radio_wexra_inst_init" "$work/gdb.out" || { echo "never reached the radio's construction"; exit 1; }
grep -q "MIS-MATCHED" "$work/gdb.out" && { echo ".data differs from the image"; exit 1; }
if [ "$(cat "$serial")" != "$(printf ' Start to work!\r\n')" ]; then
  echo "the banner is not what came out of USART1"
  exit 1
fi
echo "target image: vector table, reset handler, start-up and printf to USART1 work on a Cortex-M4"

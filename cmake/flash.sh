#!/usr/bin/env bash
# The target build's `flash` target: writes the image to the board through an
# ST-LINK on its SWD pins, with openocd (program, verify, reset) or, without
# it, stlink-tools' st-flash (write the .bin at 0x08000000, reset). The tools
# are looked for each time the target is built, so one installed after the
# build was configured is found. Usage: flash.sh ELF BIN
set -u
elf=$1
bin=$2
if command -v openocd >/dev/null 2>&1; then
  echo "flash: writing $elf through ST-LINK with openocd"
  exec openocd -f interface/stlink.cfg -f target/stm32f4x.cfg \
    -c "program $elf verify reset exit"
fi
if command -v st-flash >/dev/null 2>&1; then
  echo "flash: writing $bin through ST-LINK with st-flash"
  exec st-flash --reset write "$bin" 0x08000000
fi
echo "flash: neither openocd nor st-flash is installed; install one of them" \
  "(apt-get install openocd, or apt-get install stlink-tools) and build the flash target again" >&2
exit 1

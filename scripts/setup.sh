#!/usr/bin/env bash
# Makes a Debian 12 machine ready for one of the two commands, installing only
# the packages that command needs and that are missing; quiet and quick when
# nothing is missing. Run as root.
#   setup.sh main   the main job (scripts/run.sh): the host compiler and the
#                   virtual board's libraries
#   setup.sh test   the test command (scripts/test.sh, CI): the main job's and
#                   the rest (the default)
set -euo pipefail
job=${1:-test}

# The main job: configure, build and run wexra-sim (the ARM engine's Unicorn
# and Capstone among them). About 120 MB of downloads, 600 MB installed on a
# bare Debian 12.
main_packages=(
  cmake ninja-build g++ gcc make
  libcli11-dev nlohmann-json3-dev libboost-context-dev
  libunicorn-dev libcapstone-dev pkg-config  # pkg-config: how the build finds the ARM engine's two
)
# The rest of the test command: the target toolchain, the test and benchmark
# libraries, format and lint, the fuzz targets (clang-14 with libFuzzer), the
# terminal test, trace decoding and debugging the target image. Some 400 MB
# of downloads more, about 2 GB installed (the ARM
# newlib alone 1.5 GB).
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
  clang-format clang-tidy cppcheck python3  # python3: the lint cache's keys
  clang-14 libclang-rt-14-dev
  tmux sigrok-cli gdb-multiarch
)

case $job in
  main) packages=("${main_packages[@]}") what="the main job" ;;
  test) packages=("${main_packages[@]}" "${test_packages[@]}") what="the test command" ;;
  *) echo "setup: usage: setup.sh [main|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: $what needs these packages, not installed: ${missing[*]}; run this script as root" \
    "(bash scripts/setup.sh $job)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "setup: $what needs ${#missing[@]} packages not installed: ${missing[*]}"
echo "setup: reading the package lists (apt-get update)"
apt-get update
# What apt is about to fetch, with the packages these pull in.
bytes=$(apt-get install -y --no-install-recommends --print-uris -qq "${missing[@]}" \
  | awk '{ s += $3 } END { printf "%d", s }')
echo "setup: installing them and what they need: about $(( (bytes + 500000) / 1000000 )) MB to download"
apt-get install -y --no-install-recommends "${missing[@]}"
echo "setup: done"

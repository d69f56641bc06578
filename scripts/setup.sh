#!/usr/bin/env bash
# Makes a Debian 12 machine ready to build and test wexra-bridge: installs
# only the packages that are missing. Quiet and quick when nothing is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ gcc make
  libgtest-dev libgmock-dev libbenchmark-dev
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
  clang-format clang-tidy cppcheck python3  # python3: the lint cache's keys
  clang-14 libclang-rt-14-dev  # the fuzz targets (libFuzzer, ASan, UBSan)
  libcli11-dev nlohmann-json3-dev libboost-context-dev
  libunicorn-dev libcapstone-dev  # the ARM engine: the target image on the virtual board
  # terminal test, trace decoding, debugging the target image
  tmux sigrok-cli gdb-multiarch
)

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
  echo "setup: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# Flags shared by every target of the project.

# Firmware code: the same flags on both builds (plus the CPU flags of the
# toolchain file on target).
add_library(wexra_firmware_options INTERFACE)
target_compile_options(wexra_firmware_options INTERFACE
  -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -Wno-volatile>
  -ffunction-sections -fdata-sections)

# Host-only code (virtual board, tools, tests): modern C++, exceptions allowed.
add_library(wexra_host_options INTERFACE)
target_compile_options(wexra_host_options INTERFACE -Wall -Wextra -Werror)

option(WEXRA_SANITIZE "Build host code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(WEXRA_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  set(_wexra_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_wexra_san})
  add_link_options(${_wexra_san})
endif()

# The fuzz build (clang): everything with both sanitizers; the firmware (and
# only the firmware: its coverage is what guides the fuzzers, and the models'
# would cost more than half of the run time) also with libFuzzer's coverage
# instrumentation. The fuzz targets link libFuzzer itself.
option(WEXRA_FUZZ "Build the libFuzzer targets (clang) instead of the tests" OFF)
if(WEXRA_FUZZ AND NOT CMAKE_CROSSCOMPILING)
  # UBSan without its function-type check (g++'s UBSan of the host preset has
  # none either): every call across the image's C bus seam fails the quick
  # type comparison, and the name comparison behind it took a quarter of the
  # world fuzzers' time.
  set(_wexra_fuzz_san -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${_wexra_fuzz_san} -Wno-unknown-warning-option)
  add_link_options(${_wexra_fuzz_san})
  target_compile_options(wexra_firmware_options INTERFACE -fsanitize=fuzzer-no-link
    -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignore.txt)
  # The same code as the g++ build: its warning names and clang's equivalents
  # (after -Wall, which would turn them on again).
  set(_wexra_fuzz_w -Wno-unknown-warning-option -Wno-deprecated-volatile -Wno-unused-private-field)
  target_compile_options(wexra_firmware_options INTERFACE ${_wexra_fuzz_w})
  target_compile_options(wexra_host_options INTERFACE ${_wexra_fuzz_w})
endif()

if(NOT CMAKE_CROSSCOMPILING)
  # Firmware objects end up in a shared image loaded once per virtual board.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

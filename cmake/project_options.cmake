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

if(NOT CMAKE_CROSSCOMPILING)
  # Firmware objects end up in a shared image loaded once per virtual board.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

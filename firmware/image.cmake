# The target image: every firmware layer plus the start-up, linked with our
# own linker script into wexra-bridge.elf, with .hex, .bin, a map file and the
# memory usage. Included by firmware/CMakeLists.txt; the host build has no image
# of this kind.
if(NOT WEXRA_TARGET_BUILD)
  return()
endif()

# Per-function stack usage and call graph of every firmware object, for the
# worst-case stack report.
target_compile_options(wexra_firmware_options INTERFACE -fstack-usage -fcallgraph-info=su)

set(_wexra_startup_dir ${CMAKE_CURRENT_SOURCE_DIR}/startup)
set(_wexra_ld ${_wexra_startup_dir}/stm32f411re.ld)
file(GLOB _wexra_startup_sources CONFIGURE_DEPENDS ${_wexra_startup_dir}/*.cpp)

# Layers are static archives. The board layer goes in whole: its handlers
# (faults, interrupts) are referenced only by name from the vector table,
# where weak aliases would otherwise keep the archive members out. The group
# makes the order of the layers irrelevant.
set(_wexra_archives)
set(_wexra_all_written ON)
foreach(_layer IN LISTS WEXRA_FW_LAYERS)
  get_target_property(_type ${_layer} TYPE)
  if(NOT _type STREQUAL "STATIC_LIBRARY")
    set(_wexra_all_written OFF)  # a layer without sources yet
    continue()
  endif()
  if(_layer STREQUAL "wexra_fw_board")
    list(APPEND _wexra_archives -Wl,--whole-archive $<TARGET_FILE:${_layer}> -Wl,--no-whole-archive)
  else()
    list(APPEND _wexra_archives $<TARGET_FILE:${_layer}>)
  endif()
endforeach()

# Until every layer has its sources the image cannot link (main, the bridge):
# it stays out of `all` and builds only when asked for.
if(_wexra_all_written)
  add_executable(wexra-bridge.elf ${_wexra_startup_sources})
else()
  add_executable(wexra-bridge.elf EXCLUDE_FROM_ALL ${_wexra_startup_sources})
endif()
foreach(_layer IN LISTS WEXRA_FW_LAYERS)
  add_dependencies(wexra-bridge.elf ${_layer})
endforeach()

set(_wexra_out $<TARGET_FILE_DIR:wexra-bridge.elf>/wexra-bridge)
target_link_libraries(wexra-bridge.elf PRIVATE wexra_fw_includes wexra_firmware_options
  -Wl,--start-group ${_wexra_archives} -Wl,--end-group)
target_link_options(wexra-bridge.elf PRIVATE
  -T${_wexra_ld}
  -Wl,-Map=${_wexra_out}.map
  -Wl,--gc-sections
  -Wl,--print-memory-usage
  -Wl,--no-warn-rwx-segments
  -u _printf_float)
set_target_properties(wexra-bridge.elf PROPERTIES LINK_DEPENDS ${_wexra_ld})

add_custom_command(TARGET wexra-bridge.elf POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:wexra-bridge.elf> ${_wexra_out}.hex
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:wexra-bridge.elf> ${_wexra_out}.bin
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:wexra-bridge.elf>
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/wexra-bridge.hex ${CMAKE_CURRENT_BINARY_DIR}/wexra-bridge.bin
  COMMENT "wexra-bridge: .hex, .bin and size")

# Size and worst-case stack report (tools/stack_report): the tool is a host
# program, so this cross build compiles its two sources with the host's g++
# (a custom command, no second CMake project), runs it after every link and
# fails the build when the worst case does not fit the 4 KiB stack. Report:
# build/target/wexra-bridge.report.txt.
find_program(WEXRA_HOST_CXX NAMES g++ c++ REQUIRED)
set(_wexra_sr_dir ${PROJECT_SOURCE_DIR}/tools/stack_report)
set(_wexra_sr_exe ${CMAKE_BINARY_DIR}/tools/stack_report-host)
add_custom_command(OUTPUT ${_wexra_sr_exe}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
  COMMAND ${WEXRA_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -Wno-maybe-uninitialized
          -I${_wexra_sr_dir} ${_wexra_sr_dir}/stack_report.cpp ${_wexra_sr_dir}/main.cpp -o ${_wexra_sr_exe}
  DEPENDS ${_wexra_sr_dir}/stack_report.cpp ${_wexra_sr_dir}/main.cpp ${_wexra_sr_dir}/stack_report.h
  COMMENT "stack_report (host compiler)")
add_custom_target(wexra_stack_report_host DEPENDS ${_wexra_sr_exe})
set(_wexra_report ${CMAKE_BINARY_DIR}/wexra-bridge.report.txt)
add_custom_command(OUTPUT ${_wexra_report}
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:wexra-bridge.elf> > ${CMAKE_BINARY_DIR}/wexra-bridge.size.txt
  COMMAND ${_wexra_sr_exe} --limit 4096 --output ${_wexra_report}
          --size-output ${CMAKE_BINARY_DIR}/wexra-bridge.size.txt ${CMAKE_BINARY_DIR}/firmware
          ${CMAKE_BINARY_DIR}/platform
  DEPENDS wexra-bridge.elf ${_wexra_sr_exe}
  BYPRODUCTS ${CMAKE_BINARY_DIR}/wexra-bridge.size.txt
  COMMENT "wexra-bridge: size and worst-case stack report")
if(_wexra_all_written)
  add_custom_target(wexra_bridge_report ALL DEPENDS ${_wexra_report})
else()
  add_custom_target(wexra_bridge_report DEPENDS ${_wexra_report})
endif()

# `cmake --build --preset target --target flash`: writes the image to the
# board through an ST-LINK with openocd or else st-flash, looked for when the
# target is built (cmake/flash.sh); with neither it says what to install and
# fails.
add_custom_target(flash
  COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/flash.sh $<TARGET_FILE:wexra-bridge.elf>
          ${_wexra_out}.bin
  DEPENDS wexra-bridge.elf
  USES_TERMINAL
  VERBATIM)

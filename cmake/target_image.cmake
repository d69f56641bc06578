# The target image for the virtual board's ARM engine: the host build builds
# it too, through the target preset (the same directory and settings as
# `cmake --preset target`), when the ARM toolchain is there. The ARM engine
# finds it at WEXRA_TARGET_ELF_PATH (or wherever `--image` / the
# WEXRA_TARGET_IMAGE environment variable says).
set(WEXRA_TARGET_ELF_PATH ${PROJECT_SOURCE_DIR}/build/target/firmware/wexra-bridge.elf)
find_program(WEXRA_ARM_GXX arm-none-eabi-g++)
if(WEXRA_ARM_GXX AND NOT WEXRA_FUZZ)
  add_custom_target(
    wexra_target_image ALL
    COMMAND ${CMAKE_COMMAND} --preset target > ${CMAKE_BINARY_DIR}/target-image-configure.log
    COMMAND ${CMAKE_COMMAND} --build --preset target --target wexra-bridge.elf
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    BYPRODUCTS ${WEXRA_TARGET_ELF_PATH}
    COMMENT "target image (arm-none-eabi) for the ARM engine"
    USES_TERMINAL)
else()
  message(STATUS "no arm-none-eabi-g++: the ARM engine needs a target image named with --image")
endif()

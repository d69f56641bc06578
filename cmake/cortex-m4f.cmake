# STM32F411: Cortex-M4 with single-precision FPU, hard-float ABI, newlib-nano.
set(WEXRA_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${WEXRA_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${WEXRA_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${WEXRA_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${WEXRA_CPU_FLAGS} --specs=nano.specs --specs=nosys.specs -Wl,--gc-sections")
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-Os")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os")

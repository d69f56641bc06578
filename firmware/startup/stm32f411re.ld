/* Linker script of the STM32F411RE (LQFP64): 512 KiB flash at 0x08000000,
 * 128 KiB RAM at 0x20000000. RAM holds, from its bottom: the one 4 KiB stack
 * shared by main and every interrupt handler, the initialised statics, the
 * zeroed statics, and the no-init RAM that a system reset keeps (the fault
 * record). The stack sits at the very bottom so that an overflow runs off
 * the RAM into the reserved space below it and faults, instead of
 * overwriting the statics. There is no heap. */

ENTRY(Reset_Handler)

STACK_SIZE = 0x1000;

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

SECTIONS
{
  /* The core fetches the stack pointer and the reset vector from flash offset 0. */
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.glue_7)
    *(.glue_7t)
    *(.eh_frame)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } > FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM :
  {
    __exidx_start = .;
    *(.ARM.exidx*)
    __exidx_end = .;
  } > FLASH

  .preinit_array :
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } > FLASH
  .init_array :
  {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } > FLASH
  .fini_array :
  {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } > FLASH

  /* The stack, first in RAM; it grows down from _estack towards 0x20000000. */
  .stack (NOLOAD) :
  {
    _sstack = .;
    . = . + STACK_SIZE;
    _estack = .;
  } > RAM

  /* Initialised statics: run from RAM, stored in flash right after the code. */
  _sidata = LOADADDR(.data);
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } > RAM

  /* Kept over a system reset: neither filled nor zeroed by the start-up. */
  .noinit (NOLOAD) :
  {
    . = ALIGN(4);
    _snoinit = .;
    *(.noinit)
    *(.noinit*)
    . = ALIGN(4);
    _enoinit = .;
  } > RAM

  /* Nothing may be placed after the statics: no heap. */
  PROVIDE(end = _enoinit);
  PROVIDE(_end = _enoinit);

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH), "the vector table must start the flash")
ASSERT(SIZEOF(.isr_vector) == 102 * 4, "the vector table must hold all 102 words of the STM32F411")
ASSERT(_sidata + SIZEOF(.data) <= ORIGIN(FLASH) + LENGTH(FLASH), "flash overflow: code and initialised data do not fit")
ASSERT(_enoinit <= ORIGIN(RAM) + LENGTH(RAM), "RAM overflow: the 4 KiB stack and the statics do not fit")
ASSERT(_estack - _sstack == STACK_SIZE, "the stack must be exactly 4 KiB")
ASSERT(_sstack == ORIGIN(RAM), "the stack must start the RAM, so that an overflow faults")
ASSERT(_sdata >= _estack, "the statics must lie above the stack")
ASSERT((_estack & 7) == 0, "the initial stack pointer must be 8-byte aligned")

/// The MCU's 96-bit unique device ID (the electronic signature at 0x1FFF7A10).
#pragma once

#include <cstdint>

/// The three words of the ID, lowest address first.
void board_unique_id_get(std::uint32_t p_uid[3]);

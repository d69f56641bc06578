// The 96-bit unique ID, read word by word from the device signature.
#include "unique_id.h"

#include "stm32f4xx.h"

void board_unique_id_get(std::uint32_t p_uid[3]) {
    for (unsigned i = 0; i < 3; ++i) {
        p_uid[i] = UID->U_ID[i];
    }
}

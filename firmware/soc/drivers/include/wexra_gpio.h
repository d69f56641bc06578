/// The transceiver module's control lines: NSEL (PA6), SDN (PA7), PA5, nIRQ (PC4).
#pragma once

#include <cstdint>

/// Outputs in their initial levels: NSEL high, SDN high (chip held in shutdown), PA5 low. Returns
/// 0.
int wexra_pin_init(void);
/// 1 drives NSEL high, 0 low; any other value changes nothing.
void wexra_sel_pin_set(std::uint8_t val);
/// 1 drives SDN high (shutdown), 0 low; any other value changes nothing.
void wexra_sdn_pin_set(std::uint8_t val);
/// 1 when nIRQ is high, 0 when it is low.
std::uint8_t wexra_irq_pin_get(void);

/// Console UART (USART1, 115200 8N1) and its character-time-out packet receiver.
#pragma once

#include <cstdint>

typedef void (*uart_rx_callback_t)(void *p_arg);

/// The receiver record, filled by the receive interrupt, emptied by the poll.
typedef struct uart {
    std::uint32_t baud_rate;
    std::uint16_t charater_timeout;
    std::uint16_t buf_size;
    std::uint8_t p_buf[256];
    std::uint16_t bytes_cnt;
    std::uint8_t time_out;
    uart_rx_callback_t pfn_rx_callback;
} uart_t;

/// Receive errors USART1 flagged since start, one count per flag the receive
/// handler found set. The bytes that did arrive go on as they were taken.
typedef struct uart_errors {
    std::uint32_t overrun;  ///< bytes lost behind an unread one (one count, however many)
    std::uint32_t framing;  ///< a byte whose stop bit was low (a break, a wrong rate)
    std::uint32_t noise;    ///< a byte whose samples of a bit disagreed
    std::uint32_t dropped;  ///< bytes that came with the packet and the hold area full
} uart_errors_t;

/// Bytes the receive handler dropped because the packet buffer and the hold
/// area behind it were both full (the count uart_errors_get reports as
/// `dropped`), where a debugger or the virtual board reads it.
extern volatile std::uint32_t __g_uart_dropped;

void uart_init(void);
/// 0 when a packet was delivered into `p_buf` (room for 256 bytes) with its length in `*p_size`,
/// else -1.
int uart_recv_pkt(std::uint8_t *p_buf, std::uint16_t *p_size);
/// A consistent copy of the receive error counts.
void uart_errors_get(uart_errors_t *p_errors);
/// All receive errors so far (the four counts added).
std::uint32_t uart_error_count(void);
/// Write one byte and wait until the transmit data register is empty again.
void uart_byte_send(std::uint16_t Data);

extern "C" void USART1_IRQHandler(void);

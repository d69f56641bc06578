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
/// Queue one byte for the line. Waits only while the transmit queue is full
/// (it then moves the oldest byte to the line itself), so it may be called
/// from any context.
void uart_byte_send(std::uint16_t Data);

/// Capacity of the transmit queue: the bytes the USART1 interrupt writes out
/// in the background (several received radio packets).
inline constexpr std::uint16_t UART_TX_QUEUE_SIZE = 1024;
/// Queue up to `n` bytes for the line and return at once: the USART1
/// interrupt writes them out. Returns how many were queued (all of them when
/// `uart_tx_space()` said so before; the rest is not queued).
std::uint16_t uart_write(const std::uint8_t *p_buf, std::uint16_t n);
/// Room left in the transmit queue, in bytes.
std::uint16_t uart_tx_space(void);
/// Bytes still to go out (queued, not yet handed to the USART).
std::uint16_t uart_tx_pending(void);

/// Bytes the receiver holds (the open packet and any behind it); no lock, so
/// a byte arriving during the look may be left for the next.
std::uint16_t uart_rx_waiting(void);
/// Quiet the part-wise poll needs after the last byte before it hands out
/// the rest of a burst: the same 25 ms as the packet poll's five 5 ms polls.
inline constexpr std::uint32_t UART_QUIET_US = 25000;
/// The part-wise poll, which never pauses: when more than `max` bytes wait,
/// the first `max` of them now (`*p_last` false); when 1 to `max` bytes wait
/// and the line has been quiet for UART_QUIET_US, all of them (`*p_last`
/// true, the burst's end). 0 when bytes were delivered into `p_buf` (room for
/// `max`, at most 256) with their count in `*p_size`, else -1.
int uart_recv_part(std::uint8_t *p_buf, std::uint16_t max, std::uint16_t *p_size, bool *p_last);

extern "C" void USART1_IRQHandler(void);

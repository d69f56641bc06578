// Console UART on USART1 (PA9 TX, PA10 RX, 115200 8N1) and its packet
// receiver: the receive interrupt gathers bytes, the thread's poll hands them
// out as one packet once the line has stayed quiet for five polls (or, the
// part-wise poll, in parts as they fill and the rest after 25 ms of quiet).
// Transmission runs from the same interrupt out of a queue: writers only
// queue, and the handler hands the USART a byte each time its data register
// is empty.
#include "uart.h"

#include <cstdio>

#include "int.h"
#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_nvic.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_usart.h"
#include "timer.h"

namespace {

constexpr std::uint8_t kQuietPolls = 5;  // quiet polls before an open packet is delivered
constexpr std::uint16_t kPollPauseMs = 5;
constexpr std::uint16_t kBufSize = sizeof(uart_t::p_buf);
static_assert(kBufSize == 256);

uart_t __g_uart_dev = {
    9600,      // baud_rate: nominal only, the line runs at what uart_init programs
    0,         // charater_timeout: not read; the handler reloads with kQuietPolls
    kBufSize,  // buf_size
    {},        // p_buf
    0,         // bytes_cnt
    0,         // time_out
    nullptr,   // pfn_rx_callback: never called
};

// Bytes that arrive while p_buf is full. Such a byte ends the full packet (it
// is delivered at the next poll) and waits here to begin the next packet at
// position 0. Only when this area is full as well is a byte dropped (and
// counted); that needs 512 bytes without a poll, which the bridge loop never
// leaves.
std::uint8_t __g_uart_hold[kBufSize];
std::uint16_t __g_uart_hold_cnt;

// Receive errors the handler found flagged; read by uart_errors_get.
uart_errors_t __g_uart_errors;

// Set by the handler on every byte it keeps, cleared by the poll before its
// pause: a byte that arrived during the pause has reloaded the quiet count,
// and the poll must not count that pause against the new count.
bool __g_uart_reloaded;

// tick_us when the handler kept the last byte: the part-wise poll's quiet is
// the wrap-safe difference from it.
std::uint32_t __g_uart_last_rx_us;

// The transmit queue: writers (thread code, and a handler that prints) add
// at the tail under the critical section; the USART1 handler takes from the
// head. One slot stays empty, so head == tail means empty.
constexpr std::uint16_t kTxSize = UART_TX_QUEUE_SIZE;
static_assert((kTxSize & (kTxSize - 1U)) == 0, "the indices wrap by masking");
std::uint8_t __g_uart_tx[kTxSize];
volatile std::uint16_t __g_uart_tx_head;  // next byte the handler sends
volatile std::uint16_t __g_uart_tx_tail;  // next free slot

std::uint16_t __uart_tx_used(void) {
    return static_cast<std::uint16_t>((__g_uart_tx_tail - __g_uart_tx_head) & (kTxSize - 1U));
}

// Hands the next queued byte to the USART; with the queue then empty, the
// empty-register interrupt goes off (and CR1 is read back, so that the write
// has reached the peripheral before the handler returns and the request it
// withdrew cannot bring it back). Interrupts masked or in the handler.
void __uart_tx_next(void) {
    const std::uint16_t head = __g_uart_tx_head;
    if (head != __g_uart_tx_tail) {
        USART_SendData(USART1, __g_uart_tx[head]);
        __g_uart_tx_head = static_cast<std::uint16_t>((head + 1U) & (kTxSize - 1U));
    }
    if (__g_uart_tx_head == __g_uart_tx_tail) {
        USART_ITConfig(USART1, USART_IT_TXE, DISABLE);
        (void)USART1->CR1;
    }
}

// Queues one byte under the critical section; false when the queue is full.
bool __uart_tx_put(std::uint8_t byte) {
    const std::uint32_t key = cpu_lock();
    const std::uint16_t tail = __g_uart_tx_tail;
    const auto next = static_cast<std::uint16_t>((tail + 1U) & (kTxSize - 1U));
    const bool room = next != __g_uart_tx_head;
    if (room) {
        __g_uart_tx[tail] = byte;
        __g_uart_tx_tail = next;
        USART_ITConfig(USART1, USART_IT_TXE, ENABLE);
    }
    cpu_unlock(key);
    return room;
}

// A writer that found the queue full moves the oldest byte to the line
// itself once the data register is empty: in a handler that the USART1
// interrupt cannot pre-empt the queue would otherwise never drain.
void __uart_tx_put_wait(std::uint8_t byte) {
    while (!__uart_tx_put(byte)) {
        const std::uint32_t key = cpu_lock();
        if (USART_GetFlagStatus(USART1, USART_FLAG_TXE) == SET) {
            __uart_tx_next();
        }
        cpu_unlock(key);
    }
}

}  // namespace

volatile std::uint32_t __g_uart_dropped = 0;

void uart_init(void) {
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOA, ENABLE);
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_USART1, ENABLE);

    GPIO_InitTypeDef gpio{};
    gpio.GPIO_Pin = GPIO_Pin_9 | GPIO_Pin_10;
    gpio.GPIO_Mode = GPIO_Mode_AF;
    gpio.GPIO_Speed = GPIO_Speed_50MHz;
    gpio.GPIO_OType = GPIO_OType_PP;
    gpio.GPIO_PuPd = GPIO_PuPd_UP;
    GPIO_Init(GPIOA, &gpio);

    GPIO_PinAFConfig(GPIOA, GPIO_PinSource9, GPIO_AF_USART1);
    GPIO_PinAFConfig(GPIOA, GPIO_PinSource10, GPIO_AF_USART1);

    USART_InitTypeDef usart{};
    usart.USART_BaudRate = 115200;
    usart.USART_WordLength = USART_WordLength_8b;
    usart.USART_StopBits = USART_StopBits_1;
    usart.USART_Parity = USART_Parity_No;
    usart.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    usart.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    USART_Init(USART1, &usart);

    USART_Cmd(USART1, ENABLE);
    USART_ITConfig(USART1, USART_IT_RXNE, ENABLE);

    NVIC_InitTypeDef nvic{};
    nvic.NVIC_IRQChannel = USART1_IRQn;
    // Above the radio line (1): a full FIFO read over SPI takes about 0.7 ms,
    // some 8 character times (86.8 us each), and USART1 holds one byte.
    nvic.NVIC_IRQChannelPreemptionPriority = 0;
    nvic.NVIC_IRQChannelSubPriority = 2;
    nvic.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&nvic);
}

extern "C" void USART1_IRQHandler(void) {
    // The status register is read once: the data register read below ends
    // the sequence that clears exactly the error flags this read showed, so
    // no flag is cleared without being counted. A flag raised after this
    // read stays set and brings the handler back.
    const std::uint32_t sr = USART1->SR;
    // Transmit first: the data register is empty and the queue has bytes
    // (the request is enabled only then). Writing DR clears TXE.
    if ((sr & USART_FLAG_TXE) != 0U && (USART1->CR1 & USART_CR1_TXEIE) != 0U) {
        __uart_tx_next();
    }
    const bool byte_waits = (sr & USART_FLAG_RXNE) != 0U;
    const bool overrun = (sr & USART_FLAG_ORE) != 0U;
    if (!byte_waits && !overrun) {
        return;  // framing and noise come only with a byte
    }
    if (overrun) {
        // The byte in the data register is good; the ones after it are lost.
        ++__g_uart_errors.overrun;
    }
    if ((sr & USART_FLAG_FE) != 0U) {
        ++__g_uart_errors.framing;  // the byte goes on as it was taken
    }
    if ((sr & USART_FLAG_NE) != 0U) {
        ++__g_uart_errors.noise;
    }
    const auto byte = static_cast<std::uint8_t>(USART_ReceiveData(USART1) & 0xFFU);
    if (!byte_waits) {
        return;  // an overrun flagged after its byte was read: nothing new
    }
    uart_t &dev = __g_uart_dev;
    if (dev.bytes_cnt < dev.buf_size) {
        dev.p_buf[dev.bytes_cnt] = byte;
        dev.bytes_cnt = static_cast<std::uint16_t>(dev.bytes_cnt + 1U);
        dev.time_out = kQuietPolls;
        __g_uart_reloaded = true;
        __g_uart_last_rx_us = tick_us;
    } else if (__g_uart_hold_cnt < kBufSize) {
        // The full packet is complete: deliver it at the next poll.
        __g_uart_hold[__g_uart_hold_cnt] = byte;
        __g_uart_hold_cnt = static_cast<std::uint16_t>(__g_uart_hold_cnt + 1U);
        dev.time_out = 0;
        __g_uart_last_rx_us = tick_us;
    } else {
        __g_uart_dropped = __g_uart_dropped + 1U;  // nowhere to keep it
    }
    // No RXNE clear here: the data register read above cleared it, and a
    // byte that lands after that read sets it again, to be served next.
}

int uart_recv_pkt(std::uint8_t *p_buf, std::uint16_t *p_size) {
    uart_t &dev = __g_uart_dev;

    // No packet open: nothing to count down, nothing to take, and no need to
    // hold the receive off for that (one 16-bit load; a byte that lands just
    // after it opens a packet for the next poll).
    if (__atomic_load_n(&dev.bytes_cnt, __ATOMIC_RELAXED) == 0) {
        return -1;
    }
    std::uint32_t key = cpu_lock();
    if (dev.bytes_cnt == 0) {
        cpu_unlock(key);
        return -1;
    }
    if (dev.time_out != 0) {
        __g_uart_reloaded = false;
        cpu_unlock(key);
        // The pause runs with interrupts open: the tick must advance, and
        // bytes keep arriving.
        delay_ms(kPollPauseMs);
        key = cpu_lock();
        if (!__g_uart_reloaded && dev.time_out != 0) {
            dev.time_out = static_cast<std::uint8_t>(dev.time_out - 1U);
        }
        cpu_unlock(key);
        return -1;
    }

    // Quiet long enough: take the packet out in one piece.
    const std::uint16_t n = dev.bytes_cnt;
    for (std::uint16_t i = 0; i < n; ++i) {
        p_buf[i] = dev.p_buf[i];
    }
    *p_size = n;
    dev.bytes_cnt = 0;
    if (__g_uart_hold_cnt != 0) {
        // Bytes that came after a full packet open the next one.
        for (std::uint16_t i = 0; i < __g_uart_hold_cnt; ++i) {
            dev.p_buf[i] = __g_uart_hold[i];
        }
        dev.bytes_cnt = __g_uart_hold_cnt;
        dev.time_out = kQuietPolls;
        __g_uart_hold_cnt = 0;
    }
    cpu_unlock(key);
    return 0;
}

int uart_recv_part(std::uint8_t *p_buf, std::uint16_t max, std::uint16_t *p_size, bool *p_last) {
    uart_t &dev = __g_uart_dev;
    if (max == 0 || max > kBufSize || __atomic_load_n(&dev.bytes_cnt, __ATOMIC_RELAXED) == 0) {
        return -1;
    }
    const std::uint32_t key = cpu_lock();
    const std::uint16_t have = dev.bytes_cnt;
    const std::uint16_t held = __g_uart_hold_cnt;
    const bool quiet = tick_us - __g_uart_last_rx_us >= UART_QUIET_US;
    if (have == 0 || (have + held <= max && !quiet)) {
        cpu_unlock(key);
        return -1;
    }
    // A full part, or the burst's rest. Bytes behind the part (and the hold
    // area's) move up to position 0, in order.
    const std::uint16_t n = have + held > max ? max : have;
    for (std::uint16_t i = 0; i < n; ++i) {
        p_buf[i] = dev.p_buf[i];
    }
    std::uint16_t left = 0;
    for (std::uint16_t i = n; i < have; ++i) {
        dev.p_buf[left++] = dev.p_buf[i];
    }
    std::uint16_t moved = 0;
    while (moved < held && left < dev.buf_size) {
        dev.p_buf[left++] = __g_uart_hold[moved++];
    }
    for (std::uint16_t i = moved; i < held; ++i) {
        __g_uart_hold[i - moved] = __g_uart_hold[i];
    }
    __g_uart_hold_cnt = static_cast<std::uint16_t>(held - moved);
    dev.bytes_cnt = left;
    dev.time_out = left != 0 ? kQuietPolls : 0;
    *p_size = n;
    *p_last = left == 0 && quiet;
    cpu_unlock(key);
    return 0;
}

std::uint16_t uart_rx_waiting(void) {
    // Two 16-bit loads, no lock: a byte that lands between them is counted
    // at the next look.
    return static_cast<std::uint16_t>(__atomic_load_n(&__g_uart_dev.bytes_cnt, __ATOMIC_RELAXED) +
                                      __atomic_load_n(&__g_uart_hold_cnt, __ATOMIC_RELAXED));
}

void uart_errors_get(uart_errors_t *p_errors) {
    const std::uint32_t key = cpu_lock();
    *p_errors = __g_uart_errors;
    p_errors->dropped = __g_uart_dropped;
    cpu_unlock(key);
}

std::uint32_t uart_error_count(void) {
    uart_errors_t e;
    uart_errors_get(&e);
    return e.overrun + e.framing + e.noise + e.dropped;
}

void uart_byte_send(std::uint16_t Data) {
    __uart_tx_put_wait(static_cast<std::uint8_t>(Data & 0xFFU));
}

std::uint16_t uart_write(const std::uint8_t *p_buf, std::uint16_t n) {
    const std::uint32_t key = cpu_lock();
    std::uint16_t tail = __g_uart_tx_tail;
    std::uint16_t done = 0;
    while (done < n) {
        const auto next = static_cast<std::uint16_t>((tail + 1U) & (kTxSize - 1U));
        if (next == __g_uart_tx_head) {
            break;
        }
        __g_uart_tx[tail] = p_buf[done++];
        tail = next;
    }
    if (done != 0) {
        __g_uart_tx_tail = tail;
        USART_ITConfig(USART1, USART_IT_TXE, ENABLE);
    }
    cpu_unlock(key);
    return done;
}

std::uint16_t uart_tx_space(void) {
    return static_cast<std::uint16_t>(kTxSize - 1U - __uart_tx_used());
}

std::uint16_t uart_tx_pending(void) {
    return __uart_tx_used();
}

extern "C" int fputc(int ch, FILE *p) {
    (void)p;
    // Behind everything queued before, so that text and packets never mix;
    // and, as formatted output always did, the character is on its way to
    // the line before it returns (the banner is out before the radio starts
    // up): the queue is drained, by the interrupt or, where that cannot run,
    // by this wait itself.
    __uart_tx_put_wait(static_cast<std::uint8_t>(ch & 0xFF));
    while (__uart_tx_used() != 0) {
        const std::uint32_t key = cpu_lock();
        if (__uart_tx_used() != 0 && USART_GetFlagStatus(USART1, USART_FLAG_TXE) == SET) {
            __uart_tx_next();
        }
        cpu_unlock(key);
    }
    return ch;
}

// Console UART on USART1 (PA9 TX, PA10 RX, 115200 8N1) and its packet
// receiver: the receive interrupt gathers bytes, the thread's poll hands them
// out as one packet once the line has stayed quiet for five polls.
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
    } else if (__g_uart_hold_cnt < kBufSize) {
        // The full packet is complete: deliver it at the next poll.
        __g_uart_hold[__g_uart_hold_cnt] = byte;
        __g_uart_hold_cnt = static_cast<std::uint16_t>(__g_uart_hold_cnt + 1U);
        dev.time_out = 0;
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
    USART_SendData(USART1, Data);
    while (USART_GetFlagStatus(USART1, USART_FLAG_TXE) != SET) {
    }
}

extern "C" int fputc(int ch, FILE *p) {
    (void)p;
    // Everything written before must have left the line completely.
    while (USART_GetFlagStatus(USART1, USART_FLAG_TC) == RESET) {
    }
    USART_SendData(USART1, static_cast<std::uint16_t>(ch));
    return ch;
}

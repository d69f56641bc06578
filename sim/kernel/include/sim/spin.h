// The CPU's hint for one turn of a spin loop between threads.
#pragma once

namespace sim {

/// A short pause in a spin loop: lets the other hardware thread of the core
/// run and saves power while a flag set by another thread is awaited.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace sim

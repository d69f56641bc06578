// Linked into the firmware image of the fuzz build (the world targets' boards
// only; the chip target links the firmware's libraries, not the image).
//
// The compiler's comparison and indirect-call hooks feed libFuzzer's table of
// recent comparisons and its value profile. In a world target they run in a
// forked child whose memory is dropped with it: the fuzzer never sees what
// they record, yet they cost a fifth of every input's time (the firmware's
// 1 us tick runs a handful of comparisons a thousand times per virtual ms).
// The image's own definitions, bound inside it (-Bsymbolic, not exported),
// take the calls instead of libFuzzer's. The edge counters, which the child
// hands back, are not affected.
#include <cstdint>

extern "C" {
void __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
void __sanitizer_cov_trace_cmp2(std::uint16_t, std::uint16_t) {}
void __sanitizer_cov_trace_cmp4(std::uint32_t, std::uint32_t) {}
void __sanitizer_cov_trace_cmp8(std::uint64_t, std::uint64_t) {}
void __sanitizer_cov_trace_const_cmp1(std::uint8_t, std::uint8_t) {}
void __sanitizer_cov_trace_const_cmp2(std::uint16_t, std::uint16_t) {}
void __sanitizer_cov_trace_const_cmp4(std::uint32_t, std::uint32_t) {}
void __sanitizer_cov_trace_const_cmp8(std::uint64_t, std::uint64_t) {}
void __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t *) {}
void __sanitizer_cov_trace_div4(std::uint32_t) {}
void __sanitizer_cov_trace_div8(std::uint64_t) {}
void __sanitizer_cov_trace_gep(std::uintptr_t) {}
void __sanitizer_cov_trace_pc_indir(std::uintptr_t) {}
}

/// Forced into every firmware source of the host build (compiler option
/// -include). On target, newlib's printf ends in the firmware's fputc; on host
/// the C library's printf would write to the simulator's own stdout instead.
/// So on host the firmware's printf and fputc are renamed to the image's own
/// versions: printf formats and hands each character to the firmware's fputc,
/// which writes to the virtual USART1. The C library itself is left alone.
#pragma once

// Both C and C++ views of stdio come first: <cstdio> #undefs printf-like
// macros when it is first included, and its include guard keeps a later
// include in the firmware from undoing the renames below.
#include <stdio.h>  // NOLINT(modernize-deprecated-headers)
#ifdef __cplusplus
#include <cstdio>
#endif

#ifdef __cplusplus
extern "C" {
#endif
int wexra_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int wexra_fputc(int ch, FILE *f);
#ifdef __cplusplus
}
#endif

#define printf wexra_printf
#define fputc wexra_fputc

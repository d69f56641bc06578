// Host printf of the firmware image: formats into a buffer and hands every
// character to the firmware's fputc (renamed wexra_fputc on host), exactly the
// path newlib takes on target.
#include <cstdarg>
#include <cstdio>

#include "wexra_host_retarget.h"

extern "C" int wexra_printf(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n =
        std::vsnprintf(buf, sizeof buf, fmt, ap);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
    if (n < 0) {
        return n;
    }
    const int shown = n < static_cast<int>(sizeof buf) ? n : static_cast<int>(sizeof buf) - 1;
    for (int i = 0; i < shown; ++i) {
        wexra_fputc(static_cast<unsigned char>(buf[i]), stdout);
    }
    return n;
}

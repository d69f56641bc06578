// The system calls newlib-nano needs on this bare-metal board. Output goes to
// the console UART through the firmware's fputc, one character at a time;
// there is no heap, no file system and no input through the C library.
//
// One exception to "nothing allocates": newlib-nano's stdio takes the FILE
// records of stdin, stdout and stderr from the C library's allocator at the
// first printf (and writes through them unchecked), and its floating-point
// conversion (%f) takes its big-number buffers from it too, stopping the
// system through assert when it gets none. Those requests are made once and
// then kept and recycled by newlib itself, so they are served from a fixed
// pool of their own that is never given back. A stdio buffer (1 KiB) is
// refused, so the console stays unbuffered and every character reaches fputc
// at once; so is every request once the pool is used up. _sbrk refuses always:
// no heap grows.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cortex_m4.h"

struct _reent;

namespace {

constexpr std::size_t kPoolBytes = 2048;
constexpr std::size_t kLargestRequest = 512;  // the FILE records (428) fit, a stdio buffer does not
constexpr std::size_t kAlign = 8;
alignas(kAlign) unsigned char g_libc_pool[kPoolBytes];
std::size_t g_libc_pool_used;

void *pool_take(struct _reent *r, std::size_t n) {
    const std::size_t rounded = (n + kAlign - 1U) & ~(kAlign - 1U);
    if (rounded < n || rounded > kLargestRequest || rounded > kPoolBytes - g_libc_pool_used) {
        (void)r;
        errno = ENOMEM;
        return nullptr;
    }
    void *p = &g_libc_pool[g_libc_pool_used];
    g_libc_pool_used += rounded;
    return p;
}

}  // namespace

extern "C" {

void *_malloc_r(struct _reent *r, std::size_t n) {
    return pool_take(r, n);
}

void *_calloc_r(struct _reent *r, std::size_t count, std::size_t size) {
    if (size != 0U && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = pool_take(r, count * size);
    if (p != nullptr) {
        std::memset(p, 0, count * size);
    }
    return p;
}

void _free_r(struct _reent *r, void *p) {
    (void)r;
    (void)p;  // never given back: newlib keeps and reuses what it took
}

void *_realloc_r(struct _reent *r, void *p, std::size_t n) {
    (void)r;
    (void)p;
    (void)n;
    errno = ENOMEM;  // not needed by anything the firmware uses
    return nullptr;
}

int _write(int fd, const char *buf, int len) {
    (void)fd;  // stdout and stderr both go to the console
    for (int i = 0; i < len; ++i) {
        fputc(static_cast<unsigned char>(buf[i]), stdout);
    }
    return len;
}

// Nothing in the firmware allocates: every request for heap is refused.
void *_sbrk(std::ptrdiff_t incr) {
    (void)incr;
    errno = ENOMEM;
    return reinterpret_cast<void *>(-1);  // NOLINT(performance-no-int-to-ptr)
}

int _read(int fd, char *buf, int len) {
    (void)fd;
    (void)buf;
    (void)len;
    return 0;  // end of file: input reaches the firmware through its own receiver
}

int _close(int fd) {
    (void)fd;
    errno = EBADF;
    return -1;
}

int _fstat(int fd, struct stat *st) {
    (void)fd;
    st->st_mode = S_IFCHR;  // the console, a character device
    return 0;
}

int _isatty(int fd) {
    (void)fd;
    return 1;
}

int _lseek(int fd, int offset, int whence) {
    (void)fd;
    (void)offset;
    (void)whence;
    return 0;
}

int _getpid(void) {
    return 1;
}

int _kill(int pid, int sig) {
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}

[[noreturn]] void _exit(int status) {
    (void)status;
    for (;;) {
        __NOP();
    }
}

}  // extern "C"

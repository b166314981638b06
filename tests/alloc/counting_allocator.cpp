/*
 * Takes the place of the C heap functions: each definition passes its call to glibc through a
 * __libc_ name and, while recording is on, notes the outcome in one static window. A test calls
 * start(), runs the code to be measured, then reads the counts and block tables from what stop()
 * returns. The tables are fixed arrays, so noting a block never leads back into malloc. Window and
 * flag are plain variables, so the counted calls should come from one thread.
 */
#include "counting_allocator.h"

#include <cerrno>
#include <cstdlib>

// glibc's own entry points, which the definitions below hand on to.
extern "C" {
void *__libc_malloc(size_t size) noexcept;
void *__libc_calloc(size_t n, size_t size) noexcept;
void *__libc_realloc(void *p, size_t size) noexcept;
void __libc_free(void *p) noexcept;
void *__libc_memalign(size_t alignment, size_t size) noexcept;
}

namespace callhome_alloc {

namespace {

Window window;
bool recording = false;

void note_alloc(void *p, size_t size)
{
    if (!recording || p == nullptr) {
        return;
    }
    // The count runs on past the tables: the 257th block gets n = 256, adds to overflow and leaves
    // no entry, which is why loops over the tables stop at both bounds.
    const size_t n = window.allocations++;
    if (n >= kMaxTracked) {
        ++window.overflow;
        return;
    }
    window.block[n] = p;
    window.size[n] = size;
    window.live[n] = true;
}

void note_free(void *p)
{
    if (!recording || p == nullptr) {
        return;
    }
    ++window.frees;
    // The live test matters because glibc reuses addresses: an earlier entry, already freed, may
    // hold the same pointer. A block from before the window still counts in frees, though it has
    // no entry.
    for (size_t i = 0; i < window.allocations && i < kMaxTracked; ++i) {
        if (window.live[i] && window.block[i] == p) {
            window.live[i] = false;
            return;
        }
    }
}

} // namespace

size_t Window::live_count() const
{
    size_t n = 0;
    for (size_t i = 0; i < allocations && i < kMaxTracked; ++i) {
        n += live[i] ? 1 : 0;
    }
    return n;
}

bool Window::is_live(const void *p, size_t *bytes) const
{
    for (size_t i = 0; i < allocations && i < kMaxTracked; ++i) {
        if (live[i] && block[i] == p) {
            *bytes = size[i];
            return true;
        }
    }
    return false;
}

void start()
{
    window = Window{};
    recording = true;
}

const Window &stop()
{
    recording = false;
    return window;
}

} // namespace callhome_alloc

using callhome_alloc::note_alloc;
using callhome_alloc::note_free;

extern "C" {

void *malloc(size_t size) noexcept
{
    void *p = __libc_malloc(size);
    note_alloc(p, size);
    return p;
}

void *calloc(size_t n, size_t size) noexcept
{
    void *p = __libc_calloc(n, size);
    // The product is used only when p is non-null, and calloc fails when n * size would overflow.
    note_alloc(p, n * size);
    return p;
}

void *realloc(void *old, size_t size) noexcept
{
    if (old == nullptr) {
        return malloc(size);
    }
    if (size == 0) {
        free(old);
        return nullptr;
    }
    void *p = __libc_realloc(old, size);
    if (callhome_alloc::recording && p != nullptr) {
        ++callhome_alloc::window.reallocations;
    }
    return p;
}

void free(void *p) noexcept
{
    note_free(p);
    __libc_free(p);
}

void *memalign(size_t alignment, size_t size) noexcept
{
    void *p = __libc_memalign(alignment, size);
    note_alloc(p, size);
    return p;
}

void *aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
    // An alignment of 24 fails here, since 24 & 23 is 16. A failed call leaves *out untouched.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void *p = memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

} // extern "C"

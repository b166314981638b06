// Heap allocations counted between two markers.
//
// The test executable defines malloc, calloc, realloc, free and the aligned
// forms itself and hands each call on to the C library. GLib allocates
// through them (with G_SLICE=always-malloc, list elements too), so every
// g_malloc, g_malloc0, g_strdup, g_list_prepend and g_free made by the
// library between start() and stop() is seen. Nothing is recorded outside
// the window, and recording itself allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace callhome_alloc {

// Largest number of blocks one window keeps track of.
inline constexpr size_t kMaxTracked = 256;

struct Window {
    size_t allocations = 0;   // blocks handed out (malloc, calloc, aligned, realloc of null)
    size_t frees = 0;         // blocks given back (free of non-null, realloc to 0)
    size_t reallocations = 0; // resizes of a block
    size_t overflow = 0;      // blocks beyond kMaxTracked, not tracked
    // Blocks handed out in the window, in order, with their sizes; live
    // until freed in the window.
    void *block[kMaxTracked] = {};
    size_t size[kMaxTracked] = {};
    bool live[kMaxTracked] = {};

    // Blocks handed out in the window and not freed in it.
    size_t live_count() const;
    // Size of the n-th block handed out in the window (0 = first).
    size_t size_of(size_t n) const { return size[n]; }
    // True when `p` was handed out in the window and is still live; its
    // size goes to *bytes.
    bool is_live(const void *p, size_t *bytes) const;
};

// Opens a fresh window.
void start();
// Closes it; what it saw stays readable until the next start().
const Window &stop();

} // namespace callhome_alloc

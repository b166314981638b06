/*
 * Builds, measures, serializes and frees GLib lists whose elements each own a heap-allocated pair
 * of strings. A caller first measures the list, allocates that many bytes, then encodes into them,
 * so the list must not change in between.
 */
#include "nv_list.h"

#include <string.h>

#include "wire.h"

namespace callhome {

callhome_nv_pair *nv_pair_new(const char *name, const char *value)
{
    auto *pair = static_cast<callhome_nv_pair *>(g_malloc0(sizeof(callhome_nv_pair)));
    pair->name = g_strdup(name);
    pair->value = g_strdup(value);
    return pair;
}

uint32_t callhome_nv_list_size(const GList *list)
{
    uint32_t size = 4;
    for (const GList *l = list; l != nullptr; l = l->next) {
        const auto *pair = static_cast<const callhome_nv_pair *>(l->data);
        // The 2 covers both terminators: a single pair "ab" and "c" gives 4 + 2 + 1 + 2 = 9 bytes.
        size += static_cast<uint32_t>(strlen(pair->name) + strlen(pair->value) + 2);
    }
    return size;
}

uint8_t *callhome_nv_list_encode(const GList *list, uint8_t *at)
{
    // The count precedes the pairs but is taken on the walk that writes
    // them, so the list is walked once.
    ByteWriter out(at);
    out.skip(4);
    uint32_t count = 0;
    for (const GList *l = list; l != nullptr; l = l->next, ++count) {
        const auto *pair = static_cast<const callhome_nv_pair *>(l->data);
        out.put_cstr(pair->name);
        out.put_cstr(pair->value);
    }
    // Fills the four bytes skipped at the start; an empty list encodes as just a zero count.
    store_u32_be(at, count);
    return out.position();
}

void callhome_nv_list_free(GList *list)
{
    for (GList *l = list; l != nullptr; l = l->next) {
        auto *pair = static_cast<callhome_nv_pair *>(l->data);
        g_free(pair->name);
        g_free(pair->value);
        g_free(pair);
    }
    g_list_free(list);
}

} // namespace callhome

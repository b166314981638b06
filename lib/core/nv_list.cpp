/*
 * Creates and frees the name/value pairs kept in GLib lists, each owning its two texts.
 */
#include "nv_list.h"

namespace callhome {

callhome_nv_pair *nv_pair_new(const char *name, const char *value)
{
    auto *pair = static_cast<callhome_nv_pair *>(g_malloc0(sizeof(callhome_nv_pair)));
    pair->name = g_strdup(name);
    pair->value = g_strdup(value);
    return pair;
}

void callhome_nv_list_free(GList *list)
{
    // g_list_free releases only the links, so the pairs must go first.
    for (GList *l = list; l != nullptr; l = l->next) {
        auto *pair = static_cast<callhome_nv_pair *>(l->data);
        g_free(pair->name);
        g_free(pair->value);
        g_free(pair);
    }
    g_list_free(list);
}

} // namespace callhome

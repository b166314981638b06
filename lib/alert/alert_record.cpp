// Alert records: creation, details, FRU holders, encoding and release.
#include "alert_record.h"

#include <string.h>

#include <glib.h>

#include "core/nv_list.h"
#include "core/payload.h"

namespace callhome {

PayloadShape alert_payload_shape(const callhome_info *info)
{
    // The name is bounded by its field even when a caller filled the
    // record's name without a terminator.
    return PayloadShape{info->name, kAlertNameField, true, info->fru_list, info->info_list};
}

namespace {

// Prepends a copy of name/value to `*list` and returns the new front. With a
// missing text nothing is stored: a null text would only crash a later
// encoding, far from the call that caused it.
GList *prepend_pair(GList **list, const char *name, const char *value)
{
    if (name == nullptr || value == nullptr) {
        return *list;
    }
    *list = g_list_prepend(*list, nv_pair_new(name, value));
    return *list;
}

} // namespace

void fru_info_free(fru_info *fru)
{
    callhome_nv_list_free(fru->nv_list);
    g_free(fru);
}

namespace {

callhome_info *info_initialize(const char *name)
{
    auto *info = static_cast<callhome_info *>(g_malloc0(sizeof(callhome_info)));
    // A longer name is cut to what the field holds with its terminator; the
    // cleared record supplies the terminator.
    memcpy(info->name, name, strnlen(name, kAlertNameMax));
    return info;
}

GList *add_info(callhome_info *info, const char *name, const char *value)
{
    if (info == nullptr) {
        return nullptr;
    }
    return prepend_pair(&info->info_list, name, value);
}

fru_info *fru_initialize() { return static_cast<fru_info *>(g_malloc0(sizeof(fru_info))); }

GList *fru_add(fru_info *fru, const char *name, const char *value)
{
    if (fru == nullptr) {
        return nullptr;
    }
    return prepend_pair(&fru->nv_list, name, value);
}

GList *add_fru(callhome_info *info, fru_info *fru)
{
    info->fru_list = g_list_prepend(info->fru_list, fru);
    return info->fru_list;
}

uint8_t *info_build(const callhome_info *info, uint8_t **buf_out, uint32_t *len_out)
{
    return encode_payload(alert_payload_shape(info), buf_out, len_out);
}

void info_free(callhome_info *info)
{
    if (info == nullptr) {
        return;
    }
    callhome_nv_list_free(info->info_list);
    for (GList *l = info->fru_list; l != nullptr; l = l->next) {
        fru_info_free(static_cast<fru_info *>(l->data));
    }
    g_list_free(info->fru_list);
    g_free(info);
}

} // namespace
} // namespace callhome

extern "C" {

callhome_info *callhome_info_initialize(const char *name)
{
    return callhome::info_initialize(name);
}

GList *callhome_add_info(callhome_info *info, const char *name, const char *value)
{
    return callhome::add_info(info, name, value);
}

fru_info *fru_info_initialize(void) { return callhome::fru_initialize(); }

GList *fru_add_info(fru_info *fru, const char *name, const char *value)
{
    return callhome::fru_add(fru, name, value);
}

GList *callhome_add_fru_info(callhome_info *info, fru_info *fru)
{
    return callhome::add_fru(info, fru);
}

uint8_t *callhome_info_build_vesk(const callhome_info *info, uint8_t **buf_out, uint32_t *len_out)
{
    return callhome::info_build(info, buf_out, len_out);
}

void callhome_info_free(callhome_info *info) { callhome::info_free(info); }

} // extern "C"

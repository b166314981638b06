// The public header used from C++ on its own: it compiles without anything
// else included first, its types have C layout, and the library links.
#include "callhome.h"

#include <cstddef>
#include <type_traits>

static_assert(std::is_standard_layout_v<callhome_info>);
static_assert(std::is_trivially_copyable_v<callhome_reply>);
static_assert(sizeof(callhome_reply) == 2052);
static_assert(offsetof(callhome_reply, text) == 4);
static_assert(sizeof(callhome_info::name) == 64);
static_assert(std::is_same_v<decltype(&callhome_clear_config), int32_t (*)(int32_t)>);
static_assert(std::is_same_v<call_home_privacy_cb, void (*)(uint16_t)>);

int main()
{
    callhome_cmi_data_byteorder_convert();
    return 0;
}

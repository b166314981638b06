// `callhome clear-config`.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "callhome.h"
#include "commands.h"
#include "explain.h"
#include "options.h"
#include "output.h"

namespace callhome_cli {

// Sends a single clear-config message and reports the send's result; begin_operation() has to come
// before the send, or a failure left from earlier could be explained as this one's.
int cmd_clear_config(int argc, char **argv)
{
    Parser p("clear-config", "", "Asks the service to clear its configuration (no reply).",
             "Prints the send's result.");
    if (auto rc = p.parse(argc, argv, 0, 0)) {
        return *rc;
    }
    begin_operation();
    int32_t r = callhome_clear_config(-1);
    Output out("clear-config");
    json_object_set_int_member(out.obj(), "result", r);
    // Results other than -1 are printed and still exit with kOk.
    return r == -1 ? explain_transport_failure(out.obj(), Attempt{}) : kOk;
}

} // namespace callhome_cli

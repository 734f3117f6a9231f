// `morvane.edit`: the local editor server of `morvane edit`, for one config file.
#include "modules/edit/edit.h"

#include "core/function/module_init.h"

using namespace morvane;

MORVANE_MODULE(edit, m) {
    m.attr("create_app") = edit::make_create_app();
    m.attr("serve") = edit::make_serve();
}

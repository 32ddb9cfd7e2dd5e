// The data-control protocol's interface tables, which wayland-scanner writes at build time from
// wayland_data_control.xml; its header comes first so that the tables keep external linkage.
#include "wlr-data-control-unstable-v1-client-protocol.h"
// clang-format off
#include "wlr-data-control-unstable-v1-protocol.c"
// clang-format on

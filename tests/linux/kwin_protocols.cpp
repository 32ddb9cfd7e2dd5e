// KWin's fake-input protocol tables, made by wayland-scanner at build time from the XML of
// Debian's plasma-wayland-protocols; the header first keeps the tables' linkage external.
#include "fake-input-client-protocol.h"
// clang-format off
#include "fake-input-protocol.c"
// clang-format on

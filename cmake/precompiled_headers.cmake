# Precompiled headers for clang builds (the fuzz preset). There the JSON library and the standard
# headers take most of a unit's time and a precompiled header saves a third to three quarters of
# it. gcc's precompiled header of the same headers is 140 MB with debug information: loading it
# costs each unit about what it saves, and gcc then warns in library code it otherwise keeps quiet
# about, so gcc builds go without. Only library headers go in, never the program's own, so an
# edit of a program header rebuilds no more than before.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(WENDROVA_PCH_DEFAULT ON)
else()
  set(WENDROVA_PCH_DEFAULT OFF)
endif()
option(WENDROVA_PCH "Build with precompiled headers (clang)" ${WENDROVA_PCH_DEFAULT})

set(WENDROVA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future> <limits>
  <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <system_error> <thread>
  <utility> <vector>
  <nlohmann/json.hpp>)

if(WENDROVA_PCH AND CCACHE_PROGRAM)
  # ccache reuses a unit built on a precompiled header only when the header carries no time
  # stamp and ccache may overlook its defines and time macros.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${WENDROVA_CCACHE_ENV}
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CCACHE_PROGRAM})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  endif()
endif()

# wendrova_precompile_headers(<target>): <target> gets its own precompiled header.
function(wendrova_precompile_headers target)
  if(WENDROVA_PCH)
    target_precompile_headers(${target} PRIVATE ${WENDROVA_PCH_HEADERS})
  endif()
endfunction()

# wendrova_reuse_precompiled_headers(<target> <from>): <target>, built with the same flags as
# <from>, takes the precompiled header of <from>.
function(wendrova_reuse_precompiled_headers target from)
  if(WENDROVA_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

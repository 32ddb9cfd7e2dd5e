#!/usr/bin/env python3
"""Checks that only the operating system's backends include its headers.

Outside the folders of OS_BACKENDS no file of src/, tests/ or the stand-in (tools/standin/) may
include a POSIX, Linux or Linux desktop header (unistd.h, sys/..., X11/..., gtk/..., ...):
everything else builds for any system, and a new system is only a new backend folder. A new
backend folder that calls the system is added to OS_BACKENDS. Prints each refused include and
exits 1 when there is one.

    tools/check_os_headers.py [REPOSITORY_DIR]
"""

import pathlib
import re

import source_includes

# The folders that are checked, and those of them that call the operating system: a backend and
# the POSIX layer below it, the tests of those and of the Linux desktop, the tests' own helper
# for processes, the environment and connections, and the stand-in's one socket call.
CHECKED = ["src", "tests", "tools/standin"]
OS_BACKENDS = [
    "src/platform/linux", "src/platform/posix", "tests/linux", "tests/platform", "tests/support",
    "tools/standin/connection_posix.cpp",
]

# Headers of POSIX, of the Linux kernel and C library, and of the Linux desktop's libraries.
# A name ending in "/" stands for every header below that folder.
OS_HEADERS = [
    # POSIX
    "aio.h", "arpa/", "cpio.h", "dirent.h", "dlfcn.h", "fcntl.h", "fmtmsg.h", "fnmatch.h",
    "ftw.h", "glob.h", "grp.h", "iconv.h", "langinfo.h", "libgen.h", "monetary.h", "mqueue.h",
    "ndbm.h", "net/", "netdb.h", "netinet/", "nl_types.h", "poll.h", "pthread.h", "pwd.h",
    "regex.h", "sched.h", "search.h", "semaphore.h", "signal.h", "spawn.h", "strings.h",
    "stropts.h", "sys/", "syslog.h", "tar.h", "termios.h", "trace.h", "ulimit.h", "unistd.h",
    "utime.h", "utmpx.h", "wordexp.h",
    # Linux and its C library
    "linux/", "asm/", "asm-generic/", "bits/", "gnu/", "alloca.h", "byteswap.h", "elf.h",
    "endian.h", "err.h", "error.h", "execinfo.h", "features.h", "getopt.h", "link.h",
    "malloc.h", "mntent.h", "paths.h", "pty.h", "shadow.h", "ucontext.h", "utmp.h",
    # the Linux desktop
    "X11/", "xcb/", "xkbcommon/", "wayland-", "gtk/", "gdk/", "gdk-pixbuf/", "glib.h", "glib/",
    "glib-object.h", "gio/", "gobject/", "webkit2/", "webkit/", "jsc/", "libsoup/", "pulse/",
    "libayatana-appindicator/", "libappindicator/", "libnotify/", "dbus/", "systemd/",
    "libudev.h", "alsa/", "pipewire/", "spa/",
]

INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")


def is_os_header(name):
    return any(name.startswith(h) if h.endswith(("/", "-")) else name == h for h in OS_HEADERS)


def in_os_backend(rel):
    path = rel.as_posix()
    return any(path == backend or path.startswith(backend + "/") for backend in OS_BACKENDS)


def problems(repository):
    return [
        f"{folder}/{rel}:{number}: <{match.group(1)}> is the operating system's; only "
        f"{', '.join(b if b.endswith('.cpp') else b + '/' for b in OS_BACKENDS)} include it"
        for folder in CHECKED
        for rel, number, match in source_includes.includes(repository / folder, INCLUDE)
        if not in_os_backend(pathlib.PurePosixPath(folder) / rel) and is_os_header(match.group(1))
    ]


if __name__ == "__main__":
    source_includes.main(problems, default=".")

#!/usr/bin/env python3
"""Checks that the folders of src/ include each other in one direction only.

Every folder of src/ stands on one level of LAYERS. A file may include its own folder and the
folders of lower levels; a folder on its own level (a sibling) or above is refused, and so is a
folder that stands on no level, so a new folder must be placed here first. src/main.cpp stands
above everything. Prints each refused include and exits 1 when there is one.

    tools/check_layers.py [SRC_DIR]
"""

import pathlib
import re
import sys

# Bottom to top. Folders that share a level are siblings and never include each other.
LAYERS = [
    ["base"],  # small helpers: JSON, time, UTF-8, text forms of bytes, the cipher
    ["platform"],  # one backend per desktop behind small interfaces
    ["shell"],  # the application framework: builder, handle, windows, runtime, updater
    ["storage"],  # the data folder: atomic files, protected records, settings, review counters
    ["text"],  # clean-up, snippets, word list, suggestions and history of dictated text
    ["audio"],  # recordings, capture, streams, resampling, tones, volume
    ["api"],  # the client of the maker's server, the installation record, the speech request
    ["core"],  # Core, the shared state, with the outbox wake-up and the hot key
    ["account"],  # the signed-in account: sign-in, account page, team policy, summary
    ["dictation", "meetings", "archive", "updates"],  # the features
    ["bridge"],  # the commands of the pages
    ["desktop"],  # start-up, the windows and the tray
]

# Includes between features that are still to go: the outbox cycle with its sending step, the
# file mode and the bar's buttons still live in dictation/ and reach meetings/ and archive/;
# meetings/ uses the bar, the sending step and archive's cipher and record; updates/ the bar's
# notices. They move up (outbox, bar) or down (cipher, archive record) and leave this list; an
# entry whose include is gone is reported, so the list only shrinks.
NOT_YET_MOVED = {
    ("dictation/bar.cpp", "meetings/call_offer.h"),
    ("dictation/bar.cpp", "meetings/meeting_control.h"),
    ("dictation/file_mode.cpp", "meetings/protocol_markdown.h"),
    ("dictation/outbox.cpp", "archive/state.h"),
    ("dictation/outbox.cpp", "archive/upload.h"),
    ("dictation/outbox.cpp", "meetings/meeting_control.h"),
    ("dictation/outbox.cpp", "meetings/protocol_delivery.h"),
    ("dictation/send.cpp", "meetings/meeting_control.h"),
    ("dictation/send.cpp", "meetings/protocol_request.h"),
    ("dictation/send.cpp", "meetings/transcription.h"),
    ("meetings/call_offer.cpp", "archive/state.h"),
    ("meetings/call_offer.h", "dictation/bar.h"),
    ("meetings/call_watch.cpp", "dictation/bar.h"),
    ("meetings/meeting_control.h", "dictation/bar.h"),
    ("meetings/meeting_edits.cpp", "archive/state.h"),
    ("meetings/protocol_delivery.cpp", "archive/cipher.h"),
    ("meetings/protocol_delivery.cpp", "archive/entry.h"),
    ("meetings/protocol_delivery.cpp", "dictation/send.h"),
    ("meetings/protocol_share.cpp", "archive/cipher.h"),
    ("updates/updates.cpp", "dictation/bar.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"(([^"/]+)/[^"]+)"')


def level_of(folder):
    for level, folders in enumerate(LAYERS):
        if folder in folders:
            return level
    return None


def problems(src):
    found = []
    waiting = set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(src)
        if len(rel.parts) == 1:  # main.cpp
            continue
        folder = rel.parts[0]
        level = level_of(folder)
        if level is None:
            found.append(f"src/{rel}: folder {folder}/ stands on no level of {__file__}")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(2) == folder:
                continue
            target = match.group(2)
            if not (src / target).is_dir():
                continue  # a generated header or a library's own folder
            target_level = level_of(target)
            if target_level is None:
                found.append(f"src/{rel}:{number}: {target}/ stands on no level")
            elif target_level == level and (str(rel), match.group(1)) in NOT_YET_MOVED:
                waiting.add((str(rel), match.group(1)))
            elif target_level == level:
                found.append(f"src/{rel}:{number}: {folder}/ includes its sibling {target}/")
            elif target_level > level:
                found.append(f"src/{rel}:{number}: {folder}/ includes {target}/, which is above it")
    for rel, header in sorted(NOT_YET_MOVED - waiting):
        found.append(f"src/{rel}: no longer includes {header}: take it off NOT_YET_MOVED")
    return found


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    found = problems(src)
    for problem in found:
        print(problem)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

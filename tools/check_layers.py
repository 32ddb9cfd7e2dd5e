#!/usr/bin/env python3
"""Checks that the folders of src/ include each other in one direction only.

Every folder of src/ stands on one level of LAYERS. A file may include its own folder and the
folders of lower levels; a folder on its own level (a sibling) or above is refused, and so is a
folder that stands on no level, so a new folder must be placed here first. src/main.cpp stands
above everything. Prints each refused include and exits 1 when there is one.

    tools/check_layers.py [SRC_DIR]
"""

import re

import source_includes

# Bottom to top. Folders that share a level are siblings and never include each other.
LAYERS = [
    ["base"],  # small helpers: JSON, time, UTF-8, text forms of bytes
    ["crypto"],  # sealed blobs and random bytes
    ["platform"],  # one backend per desktop behind small interfaces
    ["shell"],  # the application framework: builder, handle, windows, runtime, updater
    ["storage"],  # the data folder: atomic files, protected records, settings, archive record
    ["text"],  # clean-up, snippets, word list, suggestions and history of dictated text
    ["audio"],  # recordings, capture, streams, resampling, tones, volume
    ["api"],  # the maker's server: client, installation record, dictation and meeting requests
    ["core"],  # Core, the shared state, with the outbox wake-up and the hot key
    ["account"],  # the signed-in account: sign-in, account page, team policy, summary
    ["bar"],  # the recording bar that dictations, meetings and notices share
    ["dictation", "meetings", "archive", "updates"],  # the features
    ["outbox"],  # what moves stored recordings through the features, and the file mode
    ["bridge"],  # the commands of the pages and the bar's buttons
    ["desktop"],  # start-up, the windows and the tray
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"(([^"/]+)/[^"]+)"')


def level_of(folder):
    for level, folders in enumerate(LAYERS):
        if folder in folders:
            return level
    return None


def problems(src):
    found = [
        f"src/{rel}: folder {rel.parts[0]}/ stands on no level of {__file__}"
        for rel in source_includes.sources(src)
        if len(rel.parts) > 1 and level_of(rel.parts[0]) is None
    ]
    for rel, number, match in source_includes.includes(src, INCLUDE):
        folder = rel.parts[0]
        level = level_of(folder)
        # main.cpp stands above everything; a folder on no level is reported above, once per file.
        if len(rel.parts) == 1 or level is None:
            continue
        target = match.group(2)
        if target == folder or not (src / target).is_dir():
            continue  # its own folder, a generated header or a library's own folder
        target_level = level_of(target)
        if target_level is None:
            found.append(f"src/{rel}:{number}: {target}/ stands on no level")
        elif target_level == level:
            found.append(f"src/{rel}:{number}: {folder}/ includes its sibling {target}/")
        elif target_level > level:
            found.append(f"src/{rel}:{number}: {folder}/ includes {target}/, which is above it")
    return found


if __name__ == "__main__":
    source_includes.main(problems)

#!/usr/bin/python3
# Presses a push button of a running program as assistive software would, through the
# accessibility bus: the program named by the first argument, the button by its caption in the
# second. Prints the text of every label of the program first, a line each. Exits 0 once
# pressed, 2 when no such button is there (yet), 1 on any other failure.
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

program, caption = sys.argv[1], sys.argv[2]


def walk(node, labels, depth=0):
    """The button with the caption under node, if any; collects the labels on the way."""
    if node is None or depth > 60:
        return None
    try:
        role = node.get_role()
        # The notes and buttons are the window's own; the page's tree is not searched.
        if role in (Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME):
            return None
        if role == Atspi.Role.LABEL:
            labels.append(node.get_name().replace("\n", " "))
        if role == Atspi.Role.PUSH_BUTTON and node.get_name() == caption:
            return node
        count = node.get_child_count()
    except GLib.Error:
        return None
    found = None
    for i in range(count):
        found = walk(node.get_child_at_index(i), labels, depth + 1) or found
    return found


desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is None or app.get_name() != program:
        continue
    labels = []
    button = walk(app, labels)
    print("\n".join(labels), flush=True)
    if button is not None:
        sys.exit(0 if button.do_action(0) else 1)
sys.exit(2)

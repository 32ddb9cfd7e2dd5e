#!/usr/bin/python3
# A native Wayland editor for the desktop tests: one GTK text field. It writes its text to the
# file named by the first argument at every change, "active" to the second file while it has
# the keyboard focus, and every key that reaches it to the third, a line each ("control+c").
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

text_file, focus_file, keys_file = sys.argv[1], sys.argv[2], sys.argv[3]


def write(path, content):
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(path + ".new", path)


window = Gtk.Window(title="Notizen")
window.set_default_size(400, 300)
view = Gtk.TextView()
window.add(view)
buffer = view.get_buffer()
buffer.connect(
    "changed",
    lambda b: write(text_file, b.get_text(b.get_start_iter(), b.get_end_iter(), True)),
)
window.connect(
    "notify::is-active", lambda w, _: write(focus_file, "active" if w.is_active() else "")
)


def key(widget, event):
    name = Gdk.keyval_name(event.keyval) or str(event.keyval)
    if event.state & Gdk.ModifierType.CONTROL_MASK:
        name = "control+" + name
    with open(keys_file, "a", encoding="utf-8") as f:
        f.write(name + "\n")
    return False


view.connect("key-press-event", key)
window.connect("destroy", Gtk.main_quit)
window.show_all()
view.grab_focus()
Gtk.main()

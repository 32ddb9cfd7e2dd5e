#!/usr/bin/env python3
"""Counts the words of the German texts that Debian packages ship (help, manuals, fortunes).

    count_texts.py > tools/wordlist/text_counts.tsv

Reads the installed packages named in SOURCES (apt-get install them first), cuts their running
text into words and writes "word TAB count per source" lines, words as written (case kept),
most frequent first. Code, program listings and markup are left out, so that what is counted is
German prose. The result is committed; the build reads it and never needs the packages.
"""

import gzip
import html.parser
import os
import re
import subprocess
import sys
import zipfile

# Column name, Debian package, folder, which files count.
SOURCES = [
    ("office-help", "libreoffice-help-de", "/usr/share/libreoffice/help/de", r"\.html$"),
    ("manpages", "manpages-de", "/usr/share/man/de", r"\.gz$"),
    ("fortunes", "fortunes-de", "/usr/share/games/fortunes/de", r"^[a-z-]+$"),
    ("handbook", "debian-handbook", "/usr/share/doc/debian-handbook/html/de-DE", r"\.html$"),
    ("reference", "debian-reference-de", "/usr/share/debian-reference", r"\.de\.html$"),
    ("gimp-help", "gimp-help-de", "/usr/share/gimp/2.0/help/de", r"\.html$"),
    ("edu-manual", "debian-edu-doc-de", "/usr/share/doc/debian-edu-doc-de", r"\.epub$"),
    ("faq", "debian-faq-de", "/usr/share/doc/debian/FAQ/de", r"\.html$"),
    ("maint-guide", "maint-guide-de", "/usr/share/doc/maint-guide-de/html", r"\.html$"),
]

# Letters, with apostrophes or hyphens inside (geht's, E-Mail); digits and underscores end a word.
WORD = re.compile(r"[^\W\d_]+(?:['\u2019-][^\W\d_]+)*")
SENTENCE_END = re.compile(r"[.!?:]")
MAX_CHARS = 40
MIN_TOTAL = 2


class Prose(html.parser.HTMLParser):
    """The text of an HTML page outside code, listings, scripts and styles."""

    SKIP = {"script", "style", "pre", "code", "tt", "kbd", "samp", "var"}
    BLOCKS = {"p", "div", "br", "li", "dt", "dd", "td", "th", "tr", "title", "h1", "h2", "h3",
              "h4", "h5", "h6", "caption", "table", "ul", "ol", "dl", "blockquote"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.depth = 0
        self.parts = []

    def handle_starttag(self, tag, attrs):
        if tag in self.SKIP:
            self.depth += 1
        if tag in self.BLOCKS:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in self.SKIP and self.depth > 0:
            self.depth -= 1
        if tag in self.BLOCKS:
            self.parts.append("\n")

    def handle_data(self, data):
        if self.depth == 0:
            self.parts.append(data)


def html_text(markup):
    parser = Prose()
    parser.feed(markup)
    parser.close()
    return "".join(parser.parts)


# Request lines whose arguments are running text; every other request line is left out.
TEXT_REQUESTS = {"B", "I", "BI", "IB", "BR", "RB", "IR", "RI", "SH", "SS", "SM", "SB", "TP", "IP"}
ESCAPE = re.compile(r"\\(?:f(?:\[[^\]]*\]|\(..|.)|\(..|\[[^\]]*\]|\*(?:\(..|\[[^\]]*\]|.)|s[-+]?\d+|.)")


def troff_text(source):
    """Running text joined into one line per paragraph; a request line ends a paragraph."""
    parts = []
    for line in source.splitlines():
        if line.startswith((".", "'")):
            request, _, rest = line[1:].strip().partition(" ")
            parts.append("\n")
            if request in TEXT_REQUESTS:
                parts.append(ESCAPE.sub(" ", rest.replace('"', " ")) + "\n")
            continue
        parts.append(ESCAPE.sub(" ", line) + " ")
    return "".join(parts)


def epub_text(path):
    parts = []
    with zipfile.ZipFile(path) as book:
        for name in sorted(book.namelist()):
            if name.endswith((".xhtml", ".html")):
                parts.append(html_text(book.read(name).decode("utf-8", "replace")))
    return "\n".join(parts)


def fortune_text(text):
    """Each line of a fortune file on its own: verse and lists start lines with capitals."""
    return text.replace("\n%\n", "\n")


def file_text(path):
    if path.endswith(".epub"):
        return epub_text(path)
    if path.endswith(".gz"):
        with gzip.open(path, "rb") as f:
            return troff_text(f.read().decode("utf-8", "replace"))
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    return html_text(text) if path.endswith(".html") else fortune_text(text)


def count_words(text, counts, initial):
    """Counts the words of TEXT; a word at the start of a line or after ". ! ? :" also counts
    in INITIAL, since there its capital says nothing about how it is written."""
    for line in text.split("\n"):
        at_start = True
        end = 0
        for match in WORD.finditer(line):
            if SENTENCE_END.search(line, end, match.start()):
                at_start = True
            end = match.end()
            word = match.group().replace("\u2019", "'")
            if len(word) <= MAX_CHARS:
                counts[word] = counts.get(word, 0) + 1
                if at_start:
                    initial[word] = initial.get(word, 0) + 1
            at_start = False


def count_source(folder, pattern, initial):
    counts = {}
    wanted = re.compile(pattern)
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            if not wanted.search(name) or os.path.islink(path):
                continue
            count_words(file_text(path), counts, initial)
    return counts


def package_version(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0 or not result.stdout:
        sys.exit(f"{package} is not installed: apt-get install {package}")
    return result.stdout


def main():
    columns = []
    names = []
    initial = {}
    for name, package, folder, pattern in SOURCES:
        names.append(f"{name}={package} {package_version(package)}")
        columns.append(count_source(folder, pattern, initial))
    words = set().union(*columns)
    rows = []
    for word in words:
        counts = [column.get(word, 0) for column in columns]
        if sum(counts) >= MIN_TOTAL:
            rows.append((word, counts + [initial.get(word, 0)]))
    rows.sort(key=lambda row: (-sum(row[1][:-1]), row[0]))
    out = sys.stdout
    out.write("# words of German texts in Debian packages: " + "; ".join(names) + "\n")
    out.write("# format: word TAB count per source (" + ", ".join(n for n, *_ in SOURCES) +
              f") TAB how many of all were at a sentence start; words seen fewer than "
              f"{MIN_TOTAL} times left out\n")
    for word, counts in rows:
        out.write(word + "\t" + "\t".join(str(c) for c in counts) + "\n")


if __name__ == "__main__":
    main()

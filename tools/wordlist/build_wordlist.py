#!/usr/bin/env python3
"""Builds the German word list that the program carries (word, TAB, frequency 0-255).

Steps:
  ranks LIST                  a ranked list (one word per line, or a JSON array of words; most
                              frequent first) -> "word TAB rank" lines on standard output, with
                              --source naming where it comes from; the results are committed.
  list DICTIONARY OUT         the committed ranks (--ranks, repeated) and text counts (--counts,
                              made by count_texts.py) with a Debian word list
                              (/usr/share/dict/ngerman) -> the word list OUT and, with --cpp FILE,
                              a C++ file that embeds it.

Every source gives an estimate of a word's share of running text: a counted text its count over
all words it holds (a word it lacks counts as half an occurrence, so lacking it says the word is
rare), a ranked list C / rank, with C the median of share x rank over the words the texts count
often. A word's frequency is the weighted mean of the estimates' log10, mapped linearly: "der"
gets 216, the slope is the least-squares fit to the calibration words below, and the few words
more frequent than "der" (die, ich, ist) stay at 216. Words are looked up in lower case, so every
written form of a word gets the same frequency. The same inputs always give the same list.
"""

import argparse
import json
import math
import statistics
import sys

MAX_CHARS = 40
# Single letters of the sources are abbreviations and list labels, not words.
MIN_ADDED_CHARS = 2
TOP = 216
ANCHOR = "der"
# Frequencies of a reference list of written German; the slope of the mapping is fitted to them.
CALIBRATION = {"Haus": 137, "Müller": 119, "Meeting": 58, "E-Mail": 38, "Bestellnummer": 38}
# A counted text that lacks a word counts it this often. A ranked list that lacks a word says
# nothing: some lists leave out the words that another list of the same package holds.
ABSENT_COUNT = 0.5
# Technical manuals repeat their own terms (Datei, Option, Zelle) far more than other German text.
TEXT_WEIGHTS = {"fortunes": 1.0}
TECHNICAL_WEIGHT = 0.25
RANK_WEIGHT = 1.0
# Ranked lists are fitted on words counted at least this often.
FIT_MIN_COUNT = 20

DICTIONARY_SOURCE = "wngerman 20161207 (Debian, igerman98, GPL-2+, (c) Bjoern Jacke)"


def usable(word):
    """Letters, apostrophes and hyphens only, at least one letter, at most 40 characters."""
    return len(word) <= MAX_CHARS and word.replace("'", "").replace("-", "").isalpha()


def read_file(path):
    """The comment lines and the other lines."""
    comments, lines = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\r\n")
            (comments if line.startswith("#") else lines).append(line)
    return comments, lines


def cmd_ranks(args):
    with open(args.list, encoding="utf-8") as f:
        text = f.read()
    if args.list.endswith(".json"):
        words = json.loads(text)
    else:
        words = [line for line in text.splitlines() if not line.startswith("#")]
    out = sys.stdout
    out.write(f"# {args.what}, most frequent first: {args.source}\n")
    out.write("# format: word TAB rank (1 = most frequent); unusable words left out\n")
    for rank, word in enumerate(words, start=1):
        word = word.strip()
        if usable(word):
            out.write(f"{word}\t{rank}\n")


class Source:
    def __init__(self, name, weight):
        self.name = name
        self.weight = weight
        self.log_share = {}  # lower-case word -> log10 of its share of running text
        self.absent = None  # the estimate for a word the source lacks, or None to skip it


def source_name(comments):
    return comments[0].split(": ", 1)[1] if comments and ": " in comments[0] else ""


def read_counts(path):
    """The counted texts: one source of manuals and one per other text, and the written forms."""
    comments, lines = read_file(path)
    columns = comments[1].split("(", 1)[1].split(")", 1)[0].split(", ")
    groups = {}
    forms = {}
    for line in lines:
        word, *counts, initial = line.split("\t")
        if not usable(word):
            continue
        total = sum(int(c) for c in counts)
        forms[word] = (total - int(initial), total)
        for column, count in zip(columns, counts):
            group = column if column in TEXT_WEIGHTS else "manuals"
            if int(count):
                table = groups.setdefault(group, {})
                table[word.lower()] = table.get(word.lower(), 0) + int(count)
    sources = []
    for group in sorted(groups):
        table = groups[group]
        total = sum(table.values())
        source = Source("texts:" + group, TEXT_WEIGHTS.get(group, TECHNICAL_WEIGHT))
        source.log_share = {w: math.log10(c / total) for w, c in table.items()}
        source.absent = math.log10(ABSENT_COUNT / total)
        sources.append(source)
    return source_name(comments), sources, forms, groups


def read_ranks(path, pooled_share, pooled_count):
    comments, lines = read_file(path)
    ranks = {}
    cased = {}
    for line in lines:
        word, rank = line.split("\t")
        ranks.setdefault(word.lower(), int(rank))
        cased.setdefault(word, int(rank))
    fit = [pooled_share[w] * r for w, r in ranks.items() if pooled_count.get(w, 0) >= FIT_MIN_COUNT]
    c = statistics.median(fit)
    source = Source(path, RANK_WEIGHT)
    source.log_share = {w: math.log10(c / r) for w, r in ranks.items()}
    return source_name(comments), source, cased


def log_share(word, sources):
    total = weight = 0.0
    for source in sources:
        value = source.log_share.get(word, source.absent)
        if value is not None:
            total += source.weight * value
            weight += source.weight
    return total / weight


def known_by_two(word, sources):
    """Two sources know the word and one of them is a ranked list of general German, so
    that the manuals' own terms and addresses (apt-cache, tu-berlin) stay out."""
    knowing = [s for s in sources if word in s.log_share]
    return len(knowing) >= 2 and any(s.absent is None for s in knowing)


def written_form(variants):
    """The variant seen most often inside sentences, then most often in all; ties go to
    code-point order."""
    return min(variants.items(), key=lambda item: (-item[1][0], -item[1][1], item[0]))[0]


def cmd_list(args):
    _, lines = read_file(args.dictionary)
    dictionary = {w for w in (line.strip() for line in lines) if usable(w)}

    counts_name, sources, text_forms, groups = read_counts(args.counts)
    pooled_count = {}
    for table in groups.values():
        for w, c in table.items():
            pooled_count[w] = pooled_count.get(w, 0) + c
    pooled_total = sum(pooled_count.values())
    pooled_share = {w: c / pooled_total for w, c in pooled_count.items()}

    names = []
    ranked_forms = {}
    for path in args.ranks:
        name, source, cased = read_ranks(path, pooled_share, pooled_count)
        names.append(name)
        sources.append(source)
        if not any(c.isupper() for word in cased for c in word):
            continue  # a list in lower case says nothing about how a word is written
        for word, rank in cased.items():
            if ranked_forms.get(word, math.inf) > rank:
                ranked_forms[word] = rank
    names.append(counts_name)
    names = list(dict.fromkeys(names))

    # Every dictionary word, and a word the dictionary lacks (E-Mail, names) when two sources
    # know it, written as the texts write it most often inside a sentence.
    forms = {}
    for word in dictionary:
        forms.setdefault(word.lower(), set()).add(word)
    variants = {}
    for word, count in text_forms.items():
        variants.setdefault(word.lower(), {})[word] = count
    # A ranked list that keeps case stands in for the texts where they lack the word.
    for word, rank in sorted(ranked_forms.items(), key=lambda item: (item[1], item[0])):
        variants.setdefault(word.lower(), {word: (0, 0)})
    for key, seen in sorted(variants.items()):
        if key in forms:
            # The dictionary leaves out the noun "Liste" beside the verb form "liste"; the texts
            # show which of the two is written more often.
            noun = key[:1].upper() + key[1:]
            if len(key) >= MIN_ADDED_CHARS and seen.get(noun, (0, 0))[0] > sum(
                    seen.get(w, (0, 0))[0] for w in forms[key]):
                forms[key].add(noun)
        elif len(key) >= MIN_ADDED_CHARS and known_by_two(key, sources):
            forms[key] = {written_form(seen)}

    shares = {key: log_share(key, sources) for key in forms}
    anchor = shares[ANCHOR]
    fit = [(shares[w.lower()] - anchor, f - TOP) for w, f in CALIBRATION.items()
           if any(w.lower() in s.log_share for s in sources)]
    slope = sum(x * y for x, y in fit) / sum(x * x for x, _ in fit)

    def frequency(key):
        return max(0, min(TOP, round(TOP + slope * (shares[key] - anchor))))

    entries = sorted(((word, frequency(key)) for key, words in forms.items() for word in words),
                     key=lambda item: (-item[1], item[0]))
    text = [
        "# source: " + "; ".join(names + [DICTIONARY_SOURCE]) + "\n",
        "# format: word TAB frequency (0-255), by frequency, then by code point\n",
    ]
    text.extend(f"{word}\t{f}\n" for word, f in entries)
    data = "".join(text)
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        f.write(data)
    if args.cpp:
        write_cpp(args.cpp, data.encode("utf-8"))
    if args.report:
        common = sum(1 for _, f in entries if f >= 60)
        print(f"slope {slope:.2f} per decade; {len(entries)} entries, {common} at 60 or more "
              f"({100 * common / len(entries):.1f} %)")
        for word in [ANCHOR, *CALIBRATION]:
            print(f"  {word}: {frequency(word.lower()) if word.lower() in forms else 'not listed'}")


def write_cpp(path, data):
    escaped = str.maketrans({"\\": "\\\\", '"': '\\"', "\t": "\\t", "\n": "\\n"})
    lines = []
    chunk = []
    size = 0
    for line in data.decode("utf-8").splitlines(keepends=True):
        chunk.append(line.translate(escaped))
        size += len(line)
        if size >= 2000:
            lines.append('"' + "".join(chunk) + '"')
            chunk, size = [], 0
    if chunk:
        lines.append('"' + "".join(chunk) + '"')
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("// Generated by tools/wordlist/build_wordlist.py; do not edit.\n")
        f.write("#include <cstddef>\n\n")
        f.write("namespace wendrova::text::detail {\n")
        f.write("extern const char kBuiltinWordList[];\n")
        f.write("extern const std::size_t kBuiltinWordListSize;\n")
        f.write("const char kBuiltinWordList[] =\n")
        f.write("\n".join(lines))
        f.write(";\n")
        f.write(f"const std::size_t kBuiltinWordListSize = {len(data)};\n")
        f.write("}  // namespace wendrova::text::detail\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="cmd", required=True)
    ranks = sub.add_parser("ranks")
    ranks.add_argument("list")
    ranks.add_argument("--what", required=True)
    ranks.add_argument("--source", required=True)
    build = sub.add_parser("list")
    build.add_argument("dictionary")
    build.add_argument("out")
    build.add_argument("--ranks", action="append", default=[])
    build.add_argument("--counts", required=True)
    build.add_argument("--cpp")
    build.add_argument("--report", action="store_true")
    args = parser.parse_args()
    if args.cmd == "ranks":
        cmd_ranks(args)
    else:
        cmd_list(args)


if __name__ == "__main__":
    main()

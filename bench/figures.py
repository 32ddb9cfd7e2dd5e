#!/usr/bin/env python3
"""Prints the figures of one run of the benchmarks (their JSON files in one folder), each beside
the reference it was measured against in the same run.

    bench/figures.py FOLDER
"""
import json
import pathlib
import sys

# What an idle program is meant to wake for in 30 s: the watchdog's tick (30) and the job it
# hands the main thread (30), the call watch (10) and the outbox (6).
DESIGNED_WAKEUPS = 76
UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}


def load(folder, name):
    path = folder / f"{name}.json"
    try:
        return json.loads(path.read_text())["benchmarks"]
    except (OSError, ValueError, KeyError):
        return None  # not run, or cut off


def entry(runs, run_name, aggregate=None):
    """The entry of that run (the median of its repetitions when asked for)."""
    for run in runs or []:
        if run.get("run_name", run["name"]) != run_name:
            continue
        if aggregate is None and run.get("run_type") != "aggregate":
            return run
        if aggregate is not None and run.get("aggregate_name") == aggregate:
            return run
    return None


def ms(run, field="real_time"):
    return run[field] * UNIT_MS[run["time_unit"]] if run else None


def cpu_ms(run):
    """Processor time: what a loaded machine's waits for the processor leave out."""
    return ms(run, "cpu_time")


def num(value, digits=1):
    return "—" if value is None else f"{value:,.{digits}f}"


def ratio(ours, theirs):
    return "—" if not ours or not theirs else f"{ours / theirs:.2f}×"


def row(what, ours, reference, note=""):
    print(f"  {what:<44} {ours:>22}   {reference:<34} {note}")


def recordings(folder):
    runs = load(folder, "recordings_scan")
    if runs is None:
        return print("  recordings: not run")
    press = [ms(entry(runs, f"BM_PressToCaptureDuringReload/{n}/iterations:1/repeats:15/manual_time",
                      "median")) for n in (0, 3000)]
    if None in press:
        press = [ms(entry(runs, f"BM_PressToCaptureDuringReload/{n}/iterations:1/manual_time",
                          "median")) for n in (0, 3000)]
    diff = None if None in press else press[1] - press[0]
    row("press → capture during a reload, 3,000 rec.", f"{num(press[1])} ms",
        f"0 recordings: {num(press[0])} ms",
        f"({'—' if diff is None else f'{diff:+.1f}'} ms, goal ≤ +10 ms)")
    view = [cpu_ms(entry(runs, f"BM_ViewState/{n}")) for n in (0, 3000)]
    full = cpu_ms(entry(runs, "BM_FullScanReference/3000"))
    row("view state, 3,000 recordings (CPU)", f"{num(view[1], 2)} ms",
        f"0: {num(view[0], 2)} ms; read of all: {num(full, 1)} ms")
    cycle = [cpu_ms(entry(runs, f"BM_IdleOutboxCycle/{n}")) for n in (10, 3000)]
    row("idle outbox cycle, 3,000 recordings (CPU)", f"{num(cycle[1] and cycle[1] * 1000, 0)} µs",
        f"10 recordings: {num(cycle[0] and cycle[0] * 1000, 0)} µs", ratio(cycle[1], cycle[0]))
    cleanup = [cpu_ms(entry(runs, f"BM_IdleCleanUpPass/{n}")) for n in (10, 3000)]
    row("hourly clean-up, nothing old, 3,000 rec. (CPU)",
        f"{num(cleanup[1] and cleanup[1] * 1000, 0)} µs",
        f"10 recordings: {num(cleanup[0] and cleanup[0] * 1000, 0)} µs",
        ratio(cleanup[1], cleanup[0]))


def start(folder):
    runs = load(folder, "desktop_start")
    run = entry(runs, "BM_StartBesideABareWebView/iterations:5")
    if run is None or "drawn_ms" not in run:
        return print("  start: not run or skipped")
    row("main window drawn (median of 5)", f"{num(run['drawn_ms'], 0)} ms",
        f"bare window: {num(run['bare_drawn_ms'], 0)} ms",
        f"{ratio(run['drawn_ms'], run['bare_drawn_ms'])} (goal ≤ 1.2×)")
    if "cpu_ms" in run:
        ours = run["cpu_ms"] + run["web_cpu_ms"]
        bare = run["bare_cpu_ms"] + run["bare_web_cpu_ms"]
        row("processor until drawn (program + web)",
            f"{num(run['cpu_ms'], 0)} + {num(run['web_cpu_ms'], 0)} ms",
            f"bare: {num(run['bare_cpu_ms'], 0)} + {num(run['bare_web_cpu_ms'], 0)} ms",
            ratio(ours, bare))
    row("main window seen whole", f"{num(run['mapped_ms'], 0)} ms",
        f"bare window mapped: {num(run['bare_mapped_ms'], 0)} ms",
        ratio(run["mapped_ms"], run["bare_mapped_ms"]))
    row("idle PSS with the web processes", f"{num(run['pss_mb'])} MB",
        f"bare window: {num(run['bare_pss_mb'])} MB",
        f"{ratio(run['pss_mb'], run['bare_pss_mb'])} (goal ≤ 1.1×)")
    row("idle private memory", f"{num(run['private_mb'])} MB",
        f"bare window: {num(run['bare_private_mb'])} MB",
        ratio(run["private_mb"], run["bare_private_mb"]))


def wordlist(folder):
    runs = load(folder, "wordlist")
    if runs is None:
        return print("  word list: not run")
    compact, mapped = entry(runs, "BM_CompactListed"), entry(runs, "BM_MapListed")
    row("word list heap (compact table)", f"{num(compact and compact['heap_mb'])} MB",
        f"hash map: {num(mapped and mapped['heap_mb'])} MB")
    for what, name in (("listed", "Listed"), ("unlisted", "Unlisted"), ("own-word test", "IsCommon")):
        ours, theirs = entry(runs, f"BM_Compact{name}"), entry(runs, f"BM_Map{name}")
        per = lambda r: r and 1e9 / r["items_per_second"]
        row(f"word list lookup, {what}", f"{num(per(ours), 0)} ns",
            f"hash map: {num(per(theirs), 0)} ns", ratio(per(ours), per(theirs)))


def wakeups(folder):
    runs = load(folder, "idle_wakeups")
    if runs is None:
        return print("  wake-ups: not run")
    headless = entry(runs, "BM_IdleWakeups_Headless/30/iterations:1")
    if headless and "wakeups" in headless:
        row("idle wake-ups in 30 s, headless", num(headless["wakeups"], 0),
            f"designed: {DESIGNED_WAKEUPS}", "(goal ≤ 80)")
    linux = entry(runs, "BM_IdleWakeups_Linux/30/iterations:1")
    if linux and "wakeups" in linux:
        bare = linux["minimal_window_wakeups"]
        row("idle wake-ups in 30 s, Linux desktop", num(linux["wakeups"], 0),
            f"designed {DESIGNED_WAKEUPS} + bare window {num(bare, 0)}", "(goal ≤ 90)")
    else:
        print("  wake-ups on the Linux desktop: not run or skipped")


def latency(folder):
    runs = load(folder, "dictation_latency")
    if runs is None:
        return print("  release → Ctrl+V: not run")
    for seconds in (5, 60):
        ours = ms(entry(runs, f"BM_ReleaseToCtrlV/{seconds}/iterations:1/repeats:10/manual_time",
                        "median"))
        floor = ms(entry(runs,
                         f"BM_FloorWaitsAndRequest/{seconds}/iterations:1/repeats:10/manual_time",
                         "median"))
        row(f"release → Ctrl+V, {seconds} s dictation", f"{num(ours, 0)} ms",
            f"floor: {num(floor, 0)} ms", ratio(ours, floor))


def main():
    folder = pathlib.Path(sys.argv[1])
    load_note = folder / "load.txt"
    print(f"figures of {folder}" + (f" ({load_note.read_text().strip()})" if load_note.exists() else ""))
    for part in (recordings, start, wordlist, wakeups, latency):
        part(folder)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the table of Trovix beside feh and nsxiv (from bench/peers.sh) into
docs/performance.md, between its "peers" markers.

    bench/peers_report.py build/bench-results/peers.json docs/performance.md
"""
import json
import re
import subprocess
import sys

PEERS = ("feh", "nsxiv")


def fmt_ms(v):
    return "—" if v is None else f"{v:,.0f} ms"


def fmt_mib(v):
    return "—" if v is None else f"{v / 1024:,.0f} MiB"


def ratio(a, b):
    # Both zero (an idle window that uses no CPU at all) is no ratio.
    if a is None or b is None or b == 0:
        return "—"
    return f"{a / b:.2f}"


# Key press to picture against feh: at most this ratio on the photos as
# written, and this one on the photos with restart intervals.
GOALS = (("", 1.15, "the plain photos"), ("_restart", 0.8, "the photos with restart intervals"))


def goals(p):
    press = lambda name: p[name]["median"]["press_ms"] if name in p else None
    parts = []
    for environment, where in (("", "as installed"), ("_hugetlb", "with malloc on huge pages for all")):
        cells = []
        for suffix, goal, photos in GOALS:
            t, f = press("trovix" + suffix + environment), press("feh" + suffix + environment)
            if t is None or f is None:
                continue
            verdict = "met" if t / f <= goal else "missed"
            cells.append(f"{t / f:.2f} × feh on {photos} (goal ≤ {goal}: {verdict})")
        if cells:
            parts.append(f"{where}, " + " and ".join(cells))
    return "Key press to picture: " + "; ".join(parts) + "."


def faults(data):
    cost = data.get("fault_cost")
    if not cost:
        return ""
    huge = (f", in huge pages {cost['huge_pages_ms']:.0f} ms" if "huge_pages_ms" in cost else "")
    return (f"A first touch of {cost['megabytes']} MiB of fresh memory (a 24 MP picture in RGBA) cost "
            f"{cost['small_pages_ms']:.0f} ms of CPU in 4 KiB pages on this machine{huge}. feh and nsxiv "
            "load the picture through imlib2 into freshly allocated memory, so where a page fault is dear (as "
            "in a virtual machine) the faults cost them more than the decode; Trovix advises huge pages for "
            "its picture buffers and keeps its heap between frames. The rows with malloc on huge pages "
            "(`GLIBC_TUNABLES=glibc.malloc.hugetlb=1` for every program) show the viewers as they run where "
            "faults are cheap; the goals are judged on those.")


def table(data):
    p = data["programs"]
    median = lambda name, key: p[name]["median"].get(key)
    single = lambda name, key: p[name].get(key)
    presses = len(p["trovix"]["press_ms"])
    rounds = data["rounds"]
    cpu = data["cpu_seconds"]
    rows = [
        (f"key press to the next picture on screen (median of {presses})", median, "press_ms", fmt_ms),
        (f"start-up to the first picture (median of {rounds}; Trovix: see below)", median, "startup_ms", fmt_ms),
        (f"resident memory while a picture is shown, VmRSS (median of {rounds})", median, "rss_kib", fmt_mib),
        (f"peak resident memory, VmHWM (median of {rounds})", median, "hwm_kib", fmt_mib),
        (f"CPU time over {cpu:.0f} s idle", single, "cpu_idle_ms", fmt_ms),
        (f"CPU time over {cpu:.0f} s of pointer motion over the window, 60 moves a second",
         single, "cpu_motion_ms", fmt_ms),
    ]
    # The same photos with a restart interval of one row of blocks, and both
    # sets again with every program's malloc on huge pages.
    variants = [("_restart", "the same, on the photos with restart intervals"),
                ("_hugetlb", "the same, every program's malloc on huge pages"),
                ("_restart_hugetlb", "the same, restart intervals and huge pages")]
    for at, (suffix, label) in enumerate(v for v in variants if "trovix" + v[0] in p):
        rows.insert(1 + at, (f"{label} (median of {len(p['trovix' + suffix]['press_ms'])})",
                             median, "press_ms", fmt_ms, suffix))
    lines = ["| figure | Trovix | feh | nsxiv | Trovix ÷ feh | Trovix ÷ nsxiv |", "|---|---|---|---|---|---|"]
    for label, get, key, show, *variant in rows:
        suffix = variant[0] if variant else ""
        t = get("trovix" + suffix, key)
        peers = [get(n + suffix, key) for n in PEERS]
        cells = [show(t)] + [show(v) for v in peers] + [ratio(t, v) for v in peers]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")

    floor = median("floor", "press_ms")
    window = median("trovix", "window_ms")
    choice = median("trovix", "choice_to_picture_ms")
    press = median("trovix", "press_ms")
    frame = median("trovix", "frame_ms")
    photos = data["photos"]
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    versions = ", ".join(f"{n} {v}" for n, v in data.get("versions", {}).items() if v)
    load = data.get("loadavg_at_start")
    busy = f"load averages {', '.join(load)} (1, 5, 15 minutes) as the run began" if load else "load not recorded"
    end = data.get("loadavg_at_end")
    if end:
        busy += f", {', '.join(end)} as it ended"
    if load and max(float(load[0]), float((end or load)[0])) > data["cores"] / 2:
        busy += " (other work shared the cores, so the times are noisy)"
    lines += ["", goals(p), "", faults(data)] if "trovix_restart" in p else []
    lines += [
        "",
        f"{rounds} interleaved rounds (a trivial window, Trovix, feh, nsxiv, then again), each program "
        f"started afresh every round and pressed {data['presses_per_round']} times, on the same "
        f"{photos['count']} JPEGs of {photos['width']} × {photos['height']} "
        f"({photos['mean_bytes'] / 1e6:.1f} MB each) in the same order (and again on the same photos "
        "rewritten losslessly by jpegtran with a restart marker after every row of blocks, which a decoder "
        "may split among threads), all in 500 × 500 windows under Xvfb "
        "with openbox. Trovix shows its panel with the picture 400 wide under it; feh (`--scale-down`) and "
        "nsxiv (its default) fit the whole picture to the window, nsxiv above its status bar. The method's "
        f"own floor, a trivial window that changes colour on a key press, measured the same way: "
        f"{floor:.0f} ms. Trovix takes no folder on the command line, so its start-up is its window on "
        f"screen ({fmt_ms(window)}) plus choosing the source folder to its first picture ({fmt_ms(choice)}). "
        f"CPU is the program's own (`/proc/<pid>/stat`), in the first round.",
        "",
        f"A key press costs Trovix two frames: the press frame decodes the shown file again before it reads "
        f"the key, and the next frame decodes the new file; one frame with a picture shown (the pointer moved "
        f"onto a button, to its hover colour on screen) took {fmt_ms(frame)} here (median of {rounds}), so the "
        f"two make up about {2 * frame:,.0f} ms of its {fmt_ms(press)} per key, where feh and nsxiv decode "
        f"the new file once.",
        "",
        f"Measured on {data['cores']} cores, {busy}; commit {commit}; {versions}.",
    ]
    return "\n".join(lines)


def main():
    results, doc = sys.argv[1:3]
    with open(results) as f:
        data = json.load(f)
    with open(doc) as f:
        text = f.read()
    if "<!-- peers -->" not in text:
        sys.exit(f"{doc} has no <!-- peers --> marker")
    text = re.sub(r"(<!-- peers -->\n).*?(<!-- /peers -->)", lambda m: m.group(1) + table(data) + "\n" + m.group(2),
                  text, flags=re.S)
    with open(doc, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()

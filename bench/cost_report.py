#!/usr/bin/python3
"""Writes the cost-bomb table of docs/performance.md (between its "cost"
markers) from the cost_*.json results of one run: each hostile file's
load_image time and peak memory against an ordinary file it is held to.

    bench/cost_report.py RESULTS_FOLDER docs/performance.md
"""

import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import medians  # noqa: E402

# No file that passes the budget may cost more than this many times the
# decode of the ordinary picture of the same size.
GOAL = 3.0


def main():
    results, doc = sys.argv[1:3]
    rows = []
    for path in sorted(glob.glob(os.path.join(results, "cost_*.json"))):
        for name, b in sorted(medians(path).items()):
            if not name.startswith("cost/"):
                continue
            label = name[len("cost/"):].split("/")[0]
            ratio = b.get("ratio")
            file_ms, base_ms = b.get("file_ms"), b.get("baseline_ms")
            # A refusal from the header is held to an absolute figure: the
            # ratio to a 1 × 1 picture says little.
            goal = b.get("goal", GOAL)
            if not goal:
                met = "report"
            else:
                met = "yes" if ratio is not None and (ratio <= goal or (file_ms or 0) < 10) else "**no**"
            rows.append(f"| `{label}` | {file_ms:.1f} ms | {b.get('peak_mib', 0):.1f} MiB | {base_ms:.1f} ms | "
                        f"{b.get('baseline_peak_mib', 0):.1f} MiB | {ratio:.2f} | {met} |")
    lines = ["| hostile file | load_image | peak memory | baseline | baseline peak | ratio | met |",
             "|---|---|---|---|---|---|---|"] + rows
    lines += ["", f"Goal: at most {GOAL:g} × the baseline's time, or under 10 ms for a file refused from its header "
              "(\"report\": no goal). Progressive JPEGs with many scans are held to the default progressive file of "
              "the same picture; that file against the baseline one is reported, since libjpeg keeps every coefficient "
              "of a progressive picture until its last scan. "
              "Peak memory is how far one load raised the peak resident size of a fresh process."]
    with open(doc) as f:
        text = f.read()
    text = re.sub(r"(<!-- cost -->\n).*?(<!-- /cost -->)", lambda m: m.group(1) + "\n".join(lines) + "\n" + m.group(2),
                  text, flags=re.S)
    with open(doc, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()

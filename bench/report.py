#!/usr/bin/python3
"""Turns one run's benchmark results into the table of docs/performance.md
(between its "figures" markers) and the plot of frame time against picture
size.

    bench/report.py RESULTS_FOLDER docs/performance.md docs/performance-frame-time.png

RESULTS_FOLDER holds the Google Benchmark JSON of each benchmark (medians of
the repetitions) and idle.json from bench/idle.sh.
"""

import json
import os
import re
import subprocess
import sys

from PIL import Image, ImageDraw, ImageFont


def medians(path):
    """name -> counters of the median row (or the only row) of each benchmark."""
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
        elif name in rows:
            continue
        rows[name] = b
    return rows


def machine():
    cores = os.cpu_count()
    with open("/proc/meminfo") as f:
        kib = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1))
    return f"{cores} cores, {kib / 1024 / 1024:.0f} GiB of memory"


def fmt(value, digits=1):
    return "—" if value is None else f"{value:.{digits}f}"


def main():
    results, doc, plot = sys.argv[1:4]
    load = medians(os.path.join(results, "load.json"))
    frame = medians(os.path.join(results, "frame.json"))
    gl = medians(os.path.join(results, "gl_frame.json"))
    listing = medians(os.path.join(results, "listing.json"))
    copy = medians(os.path.join(results, "copy.json"))
    threads = medians(os.path.join(results, "threads.json"))
    png = medians(os.path.join(results, "png.json"))
    formats = medians(os.path.join(results, "formats.json"))
    idle_path = os.path.join(results, "idle.json")
    idle = json.load(open(idle_path)) if os.path.exists(idle_path) else None
    window_memory_path = os.path.join(results, "window_memory.json")
    window_memory = json.load(open(window_memory_path)) if os.path.exists(window_memory_path) else None

    rows = []  # figure, measured, against, ratio, goal, met

    def add(figure, measured, against, ratio, goal, unit="ms"):
        met = "—" if goal is None or ratio is None else ("yes" if ratio <= goal else "**no**")
        rows.append((figure, f"{fmt(measured)} {unit}" if measured is not None else "—",
                     f"{fmt(against)} {unit}" if against is not None else "—", fmt(ratio, 3),
                     "report" if goal is None else f"≤ {goal}", met))

    def get(table, name, counter):
        # Names carry the options they ran with ("/min_time:2.000/manual_time").
        b = table.get(name) or next((v for k, v in table.items() if k.startswith(name + "/")), None)
        return None if b is None else b.get(counter)

    for name, label, goal in [("jpeg_24mp", "24 MP JPEG", 1.05), ("png_24mp", "24 MP PNG", 1.05),
                              ("webp_12mp", "12 MP WebP", 1.05), ("tiff_12mp", "12 MP TIFF (LZW)", 1.05),
                              ("farbfeld_12mp", "12 MP farbfeld", None)]:
        n = "load_image_vs_bare/" + name
        add(f"`load_image`, {label}, against the bare decode", get(load, n, "load_ms"), get(load, n, "bare_ms"),
            get(load, n, "ratio"), goal)
        if get(load, n, "bare_rgba_ms") is not None:
            add(f"`load_image`, {label}, against a bare decode into RGBA", get(load, n, "load_ms"),
                get(load, n, "bare_rgba_ms"), get(load, n, "ratio_rgba"), None)
    # The decoders of this program's own, against the floor of reading the
    # file; the two sides run as separate benchmarks, so this ratio is one of
    # medians.
    for name, label, goal in [("pnm", "6 MP binary PPM", 4), ("tga", "6 MP RLE TGA", 12),
                              ("tga_raw", "6 MP uncompressed TGA", None), ("qoi", "6 MP QOI", None),
                              ("dds", "4 MP DXT1 DDS", None), ("bmp", "6 MP 24-bit BMP", 5.4),
                              ("ico", "256 × 256 32-bit ICO", None), ("hdr", "6 MP RLE Radiance HDR", 13.5),
                              ("farbfeld", "6 MP farbfeld", 9)]:
        measured, against = get(formats, "load_image/" + name, "real_time"), get(formats, "read_bytes/" + name, "real_time")
        add(f"`load_image`, {label}, against reading the file's bytes (ratio of medians)", measured, against,
            measured / against if measured and against else None, goal)
    # The PNG decoder against libspng decoding the same file into the same
    # picture, CPU time, alternately in one process.
    for name, label, goal in [("rgb8", "RGB", 0.5), ("rgba8", "RGBA", 0.5), ("gray8", "gray", 0.5),
                              ("palette8", "palette", 0.5), ("rgb16", "16-bit RGB", 0.9),
                              ("gray16", "16-bit gray", 0.9)]:
        n = "png_12mp/" + name
        add(f"`load_image`, 12 MP {label} PNG, against the libspng decode (CPU time)", get(png, n, "ms"),
            get(png, n, "libspng_ms"), get(png, n, "ratio"), goal)
    n = "jpeg_bands_vs_whole/jpeg_24mp_restart_rows"
    add("`load_image`, 24 MP JPEG with a restart interval per MCU row, wall time in bands on worker threads "
        "against the same file decoded whole", get(threads, n, "threads_ms"), get(threads, n, "alone_ms"),
        get(threads, n, "ratio"), None)
    n = "jpeg_split_vs_whole/jpeg_24mp"
    add("`load_image`, 24 MP JPEG without restart intervals, wall time split in two (a worker passing over the "
        "upper part decodes the lower one) against the same file decoded whole", get(threads, n, "threads_ms"),
        get(threads, n, "alone_ms"), get(threads, n, "ratio"), None)
    add("the same, CPU time of all threads", get(threads, n, "threads_cpu_ms"), get(threads, n, "alone_cpu_ms"),
        (get(threads, n, "threads_cpu_ms") or 0) / (get(threads, n, "alone_cpu_ms") or 1), None)
    n = "load_image_restart_vs_plain/jpeg_24mp"
    add("`load_image`, 24 MP JPEG with restart intervals against the same photo without them, wall time",
        get(threads, n, "threads_ms"), get(threads, n, "alone_ms"), get(threads, n, "ratio"), None)
    for name, label in [("exr_24mp_zip", "ZIP"), ("exr_24mp_piz", "PIZ")]:
        n = "threads_vs_one/" + name
        add(f"`load_image`, 24 MP half-float EXR ({label}), wall time with the library's worker threads "
            "against the calling thread alone", get(threads, n, "threads_ms"), get(threads, n, "alone_ms"),
            get(threads, n, "ratio"), 0.6)
    n = "frame_vs_load_image/jpeg_24mp"
    add("review frame without a display, 24 MP JPEG, against `load_image`", get(frame, n, "frame_ms"),
        get(frame, n, "load_ms"), get(frame, n, "ratio"), 1.25)
    n = "gl_frame_vs_load_image/jpeg_24mp"
    add("review frame with OpenGL (llvmpipe, Xvfb) and upload, 24 MP JPEG, against `load_image`",
        get(gl, n, "frame_ms"), get(gl, n, "load_ms"), get(gl, n, "ratio"), 1.3)
    n = "gl_frame_vs_floor/jpeg_24mp"
    add("review frame with OpenGL (llvmpipe, Xvfb), 24 MP JPEG, against the floor: bare decode into RGBA, "
        "bare upload, one quad, swap", get(gl, n, "frame_ms"), get(gl, n, "floor_ms"), get(gl, n, "ratio"), 1.15)
    n = "gl_key_to_picture_vs_floor/jpeg_24mp"
    add("key press to picture with OpenGL (llvmpipe, Xvfb), 24 MP JPEG, against two floor frames",
        get(gl, n, "key_ms"), get(gl, n, "floors_ms"), get(gl, n, "ratio"), None)
    for count in (10000, 100000):
        n = f"BM_LoadImagesAgainstReaddir/{count}/manual_time"
        add(f"`load_images`, {count:,} entries, against a bare `readdir` loop", get(listing, n, "load_images_ms"),
            get(listing, n, "readdir_ms"), get(listing, n, "ratio"), 1.2)
    n = "BM_CopyImageAgainstCp"
    cs, cps = get(copy, n, "copy_image_s"), get(copy, n, "cp_s")
    add("`copy_image`, 1 GiB, against `cp`", cs and cs * 1e3, cps and cps * 1e3, get(copy, n, "ratio"), 1.0)
    # Every other format, one row each: the decoders of this program's own
    # and GIF hold the picture and little else; the libraries report.
    for name, label, goal in [("jpeg_24mp", "24 MP JPEG", 1.15), ("png_24mp", "24 MP PNG", 1.15),
                              ("bmp_12mp", "12 MP BMP", 1.1), ("tga_12mp", "12 MP RLE TGA", 1.1),
                              ("pnm_12mp", "12 MP PPM", 1.1), ("farbfeld_12mp", "12 MP farbfeld", 1.1),
                              ("qoi_12mp", "12 MP QOI", 1.1), ("hdr_12mp", "12 MP Radiance HDR", 1.1),
                              ("dds_16mp", "16 MP DXT1 DDS", 1.1), ("gif_12mp", "12 MP GIF", 1.1),
                              ("ico_256", "256 × 256 ICO", 1.1), ("webp_12mp", "12 MP WebP", None),
                              ("tiff_12mp", "12 MP TIFF (LZW)", None), ("exr_12mp", "12 MP half-float EXR (ZIP)", None)]:
        n = "peak_memory/" + name + "/iterations:3"
        add(f"peak memory of `load_image`, {label}, against width × height × 4", get(load, n, "peak_mib"),
            get(load, n, "picture_mib"), get(load, n, "ratio"), goal, unit="MiB")
    # What a first decode adds whatever its picture (the code it runs): beside
    # a picture of 0.25 MiB it is most of the icon's figure.
    n = "peak_memory/ico_1/iterations:3"
    add("peak memory of `load_image`, 1 × 1 ICO (a first decode's fixed cost)", get(load, n, "peak_mib"), None, None,
        None, unit="MiB")

    lines = ["| figure | measured | against | ratio | goal | met |", "|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    if idle:
        cpu_ms = idle["cpu_ticks"] * 1000 / idle["ticks_per_second"]
        met = "yes" if idle["cpu_ticks"] == 0 and idle["wakeups"] == 0 else "**no**"
        lines.append(f"| idle window for {idle['seconds']} s: CPU time, wake-ups (a frame needs one) | "
                     f"{cpu_ms:.0f} ms CPU, {idle['wakeups']} wake-ups | — | — | 0 frames, no CPU | {met} |")
    if window_memory:
        # The window's memory goal is the one while frames keep coming (the
        # empty window, one picture and one texture store); the first frame's
        # peak is reported beside it.
        peak = window_memory["peak_kib"] / 1024
        lines.append(f"| peak resident memory of the window (VmHWM) showing a 24 MP JPEG (llvmpipe, Xvfb) | "
                     f"{peak:.1f} MiB | — | — | report | — |")
        if "motion_peak_kib" in window_memory:
            motion = window_memory["motion_peak_kib"] / 1024
            met = "yes" if motion <= 320 else "**no**"
            lines.append(f"| peak resident memory of the window (VmHWM) after {window_memory['motion_frames']} "
                         f"pointer-motion frames over a 24 MP JPEG (llvmpipe, Xvfb) | {motion:.1f} MiB | — | — | "
                         f"≤ 320 MiB | {met} |")
        lines.append(f"| resident memory of the window after {window_memory['idle_seconds']} s idle with a 24 MP JPEG "
                     f"shown, against before any picture | {window_memory['rss_idle_kib'] / 1024:.1f} MiB | "
                     f"{window_memory['rss_before_kib'] / 1024:.1f} MiB | "
                     f"{window_memory['rss_idle_kib'] / window_memory['rss_before_kib']:.3f} | report | — |")
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    load_path = os.path.join(results, "loadavg")
    loadavg = open(load_path).read().split() if os.path.exists(load_path) else None
    busy = f"load averages {', '.join(loadavg)} (1, 5, 15 minutes) as the run began" if loadavg else "load not recorded"
    lines += ["", f"Measured on {machine()}, {busy}; commit {commit}. "
              "Each ratio is the median over the repetitions of the ratio measured within one repetition, "
              "both sides timed alternately in the same process on the same cached file; the copy, whose single "
              "runs vary with the disk's writeback, is the ratio of the medians of eight copies each way, "
              "taking turns at going first."]
    table = "\n".join(lines)

    with open(doc) as f:
        text = f.read()
    text = re.sub(r"(<!-- figures -->\n).*?(<!-- /figures -->)", lambda m: m.group(1) + table + "\n" + m.group(2),
                  text, flags=re.S)
    with open(doc, "w") as f:
        f.write(text)

    draw_plot(frame, plot)


def draw_plot(frame, path):
    series = {}  # label -> [(megapixels, ms)]
    for name, b in frame.items():
        m = re.match(r"frame_vs_load_image/(jpeg|png)_\d+mp", name)
        if not m:
            continue
        fmt_name = m.group(1).upper()
        series.setdefault(f"{fmt_name} frame", []).append((b["megapixels"], b["frame_ms"]))
        series.setdefault(f"{fmt_name} bare decode", []).append((b["megapixels"], b["bare_ms"]))
    width, height, left, right, top, bottom = 900, 560, 80, 220, 40, 60
    image = Image.new("RGB", (width, height), "white")
    d = ImageDraw.Draw(image)
    try:
        font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14)
    except OSError:
        font = ImageFont.load_default()
    if not series:
        d.text((left, top), "no frame results", fill="black", font=font)
        image.save(path)
        return
    x_max = 25.0
    y_max = max(ms for points in series.values() for _, ms in points) * 1.1
    step = next(s for s in (10, 20, 50, 100, 200, 250, 500, 1000, 2000, 5000) if y_max / s <= 8)
    y_max = step * (int(y_max / step) + 1)
    plot_w, plot_h = width - left - right, height - top - bottom

    def to_xy(mp, ms):
        return left + mp / x_max * plot_w, top + plot_h - ms / y_max * plot_h

    for ms in range(0, int(y_max) + 1, step):
        _, y = to_xy(0, ms)
        d.line([(left, y), (left + plot_w, y)], fill=(225, 225, 225))
        d.text((left - 8, y), str(ms), fill="black", font=font, anchor="rm")
    for mp in range(0, 26, 5):
        x, _ = to_xy(mp, 0)
        d.line([(x, top + plot_h), (x, top + plot_h + 5)], fill="black")
        d.text((x, top + plot_h + 8), str(mp), fill="black", font=font, anchor="mt")
    d.line([(left, top), (left, top + plot_h), (left + plot_w, top + plot_h)], fill="black")
    d.text((left + plot_w / 2, height - 20), "picture size (megapixels)", fill="black", font=font, anchor="mm")
    d.text((left, 15), "time (ms): review frame without a display, and the bare library decode", fill="black",
           font=font, anchor="lm")
    colours = {"JPEG frame": (200, 60, 30), "JPEG bare decode": (240, 160, 120),
               "PNG frame": (30, 80, 200), "PNG bare decode": (130, 170, 240)}
    for i, (label, points) in enumerate(sorted(series.items())):
        colour = colours.get(label, "black")
        xy = [to_xy(mp, ms) for mp, ms in sorted(points)]
        dashed = "bare" in label
        for a, b in zip(xy, xy[1:]):
            d.line([a, b], fill=colour, width=2 if dashed else 3)
        for x, y in xy:
            d.ellipse([x - 4, y - 4, x + 4, y + 4], outline=colour, fill="white" if dashed else colour, width=2)
        ly = top + 20 + i * 24
        d.line([(width - right + 20, ly), (width - right + 50, ly)], fill=colour, width=3)
        d.text((width - right + 58, ly), label, fill="black", font=font, anchor="lm")
    image.save(path)


if __name__ == "__main__":
    main()

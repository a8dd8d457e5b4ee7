#!/usr/bin/python3
"""Trovix beside feh and nsxiv in real windows under one X server (bench/peers.sh).

    peers.py photos FOLDER COUNT      24 MP photo-like JPEGs, different per file
    peers.py restart-photos FROM TO   the same JPEGs with restart intervals (jpegtran)
    peers.py floor-window             a trivial window that changes colour on each key
    peers.py run OUTPUT.json          the interleaved rounds (settings from the environment)

Everything is driven through ONE long-lived X connection: keys and pointer
motion go through XTest, and "the next picture is on screen" is seen by
polling the window's pixels with XGetImage. Xvfb refuses connections when
clients come and go many times a second, so nothing in a loop spawns X tools.
"""
import ctypes
import ctypes.util
import json
import os
import statistics
import subprocess
import sys
import time

# Where the pixels are sampled, in window pixels: a band inside the picture
# for all three programs. Trovix draws it 400 wide at x 8 below its panel
# (y about 90 to 357); feh and nsxiv fit the 3:2 photo to the 500 x 500
# window, centred (y about 83 to 416).
BAND = (20, 216, 360, 8)
WINDOW = (500, 500)
# Trovix's "Open source folder" button, which takes its hover colour on the
# first frame drawn with the pointer over it.
HOVER = (10, 8, 100, 18)
# A photo reduced to the window holds hundreds of distinct colours in the
# band; a cleared window or an empty panel one or two.
PICTURE_COLOURS = 48
POLL = 0.002

c_int, c_uint, c_long, c_ulong, c_void_p, c_char_p = (
    ctypes.c_int, ctypes.c_uint, ctypes.c_long, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_char_p)


class XImage(ctypes.Structure):
    _fields_ = [("width", c_int), ("height", c_int), ("xoffset", c_int), ("format", c_int),
                ("data", c_void_p), ("byte_order", c_int), ("bitmap_unit", c_int),
                ("bitmap_bit_order", c_int), ("bitmap_pad", c_int), ("depth", c_int),
                ("bytes_per_line", c_int), ("bits_per_pixel", c_int)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", c_int), ("y", c_int), ("width", c_int), ("height", c_int),
                ("border_width", c_int), ("depth", c_int), ("visual", c_void_p), ("root", c_ulong),
                ("class_", c_int), ("bit_gravity", c_int), ("win_gravity", c_int),
                ("backing_store", c_int), ("backing_planes", c_ulong), ("backing_pixel", c_ulong),
                ("save_under", c_int), ("colormap", c_ulong), ("map_installed", c_int),
                ("map_state", c_int), ("all_event_masks", c_long), ("your_event_mask", c_long),
                ("do_not_propagate_mask", c_long), ("override_redirect", c_int), ("screen", c_void_p)]


IS_VIEWABLE = 2
ZPIXMAP = 2
ALL_PLANES = ~0 & 0xFFFFFFFFFFFFFFFF


def load_x():
    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    x.XOpenDisplay.restype = c_void_p
    x.XOpenDisplay.argtypes = [c_char_p]
    x.XDefaultRootWindow.restype = c_ulong
    x.XDefaultRootWindow.argtypes = [c_void_p]
    x.XGetImage.restype = ctypes.POINTER(XImage)
    x.XGetImage.argtypes = [c_void_p, c_ulong, c_int, c_int, c_uint, c_uint, c_ulong, c_int]
    x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
    x.XQueryTree.argtypes = [c_void_p, c_ulong, ctypes.POINTER(c_ulong), ctypes.POINTER(c_ulong),
                             ctypes.POINTER(ctypes.POINTER(c_ulong)), ctypes.POINTER(c_uint)]
    x.XGetWindowAttributes.argtypes = [c_void_p, c_ulong, ctypes.POINTER(XWindowAttributes)]
    x.XInternAtom.restype = c_ulong
    x.XInternAtom.argtypes = [c_void_p, c_char_p, c_int]
    x.XGetWindowProperty.argtypes = [c_void_p, c_ulong, c_ulong, c_long, c_long, c_int, c_ulong,
                                     ctypes.POINTER(c_ulong), ctypes.POINTER(c_int),
                                     ctypes.POINTER(c_ulong), ctypes.POINTER(c_ulong),
                                     ctypes.POINTER(c_void_p)]
    x.XFetchName.argtypes = [c_void_p, c_ulong, ctypes.POINTER(c_char_p)]
    x.XFree.argtypes = [c_void_p]
    x.XSync.argtypes = [c_void_p, c_int]
    x.XFlush.argtypes = [c_void_p]
    x.XStringToKeysym.restype = c_ulong
    x.XStringToKeysym.argtypes = [c_char_p]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XKeysymToKeycode.argtypes = [c_void_p, c_ulong]
    x.XTranslateCoordinates.argtypes = [c_void_p, c_ulong, c_ulong, c_int, c_int, ctypes.POINTER(c_int),
                                        ctypes.POINTER(c_int), ctypes.POINTER(c_ulong)]
    x.XCreateSimpleWindow.restype = c_ulong
    x.XCreateSimpleWindow.argtypes = [c_void_p, c_ulong, c_int, c_int, c_uint, c_uint, c_uint, c_ulong, c_ulong]
    x.XSelectInput.argtypes = [c_void_p, c_ulong, c_long]
    x.XMapWindow.argtypes = [c_void_p, c_ulong]
    x.XStoreName.argtypes = [c_void_p, c_ulong, c_char_p]
    x.XChangeProperty.argtypes = [c_void_p, c_ulong, c_ulong, c_ulong, c_int, c_int, c_void_p, c_int]
    x.XNextEvent.argtypes = [c_void_p, c_void_p]
    x.XSetWindowBackground.argtypes = [c_void_p, c_ulong, c_ulong]
    x.XClearWindow.argtypes = [c_void_p, c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [c_void_p, c_uint, c_int, c_ulong]
    xtst.XTestFakeMotionEvent.argtypes = [c_void_p, c_int, c_int, c_int, c_ulong]
    return x, xtst


class Display:
    def __init__(self):
        self.x, self.xtst = load_x()
        self.d = self.x.XOpenDisplay(None)
        if not self.d:
            sys.exit("cannot open the display")
        # A window that goes away between two requests must not end the run.
        self._handler = ctypes.CFUNCTYPE(c_int, c_void_p, c_void_p)(lambda d, e: 0)
        self.x.XSetErrorHandler(self._handler)
        self.root = self.x.XDefaultRootWindow(self.d)
        self.pid_atom = self.x.XInternAtom(self.d, b"_NET_WM_PID", 0)

    def children(self, window):
        root, parent, kids, n = c_ulong(), c_ulong(), ctypes.POINTER(c_ulong)(), c_uint()
        if not self.x.XQueryTree(self.d, window, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(kids), ctypes.byref(n)):
            return []
        found = [kids[i] for i in range(n.value)]
        if kids:
            self.x.XFree(kids)
        return found

    def viewable(self, window):
        a = XWindowAttributes()
        return bool(self.x.XGetWindowAttributes(self.d, window, ctypes.byref(a))) and a.map_state == IS_VIEWABLE

    def size(self, window):
        a = XWindowAttributes()
        self.x.XGetWindowAttributes(self.d, window, ctypes.byref(a))
        return a.width, a.height

    def pid_of(self, window):
        kind, fmt, n, after, data = c_ulong(), c_int(), c_ulong(), c_ulong(), c_void_p()
        status = self.x.XGetWindowProperty(self.d, window, self.pid_atom, 0, 1, 0, 0, ctypes.byref(kind),
                                           ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after),
                                           ctypes.byref(data))
        pid = None
        if status == 0 and data.value:
            if n.value == 1 and fmt.value == 32:
                pid = ctypes.cast(data, ctypes.POINTER(c_ulong))[0]
            self.x.XFree(data)
        return pid

    def name_of(self, window):
        name = c_char_p()
        if self.x.XFetchName(self.d, window, ctypes.byref(name)) and name.value is not None:
            value = name.value.decode(errors="replace")
            self.x.XFree(ctypes.cast(name, c_void_p))
            return value
        return None

    def windows(self):
        """Every window down to the clients inside a window manager's frames."""
        out, level = [], [self.root]
        for _ in range(3):
            level = [k for w in level for k in self.children(w)]
            out += level
        return out

    def find(self, pid=None, name=None):
        for w in self.windows():
            if (pid is not None and self.pid_of(w) == pid) or (name is not None and self.name_of(w) == name):
                if self.viewable(w):
                    return w
        return None

    def band(self, window, region=None):
        """The raw pixels of BAND (or region), or None while the window cannot be read."""
        x, y, w, h = region or BAND
        image = self.x.XGetImage(self.d, window, x, y, w, h, ALL_PLANES, ZPIXMAP)
        if not image:
            return None
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * h)
        self.x.XDestroyImage(image)
        return data

    def key(self, name):
        code = self.x.XKeysymToKeycode(self.d, self.x.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.d, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.d, code, 0, 0)
        self.x.XSync(self.d, 0)

    def origin(self, window):
        rx, ry, child = c_int(), c_int(), c_ulong()
        self.x.XTranslateCoordinates(self.d, window, self.root, 0, 0, ctypes.byref(rx), ctypes.byref(ry),
                                     ctypes.byref(child))
        return rx.value, ry.value

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.d, -1, x, y, 0)
        self.x.XFlush(self.d)


def is_picture(data):
    # 32-bit pixels, padding byte masked off.
    pixels = memoryview(data).cast("I")
    return len({p & 0xFFFFFF for p in pixels}) >= PICTURE_COLOURS


def until(seconds, check, interval=POLL):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)


class Bench:
    def __init__(self, settings):
        self.s = settings
        self.dpy = Display()
        self.procs = []

    def spawn(self, command, environment=None):
        proc = subprocess.Popen(command, cwd=self.s["work"], env={**os.environ, **(environment or {})},
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.s["logs"], "programs.log"), "a"))
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.procs.remove(proc)

    def stop_all(self):
        for proc in list(self.procs):
            self.stop(proc)

    def window_of(self, proc, seconds=30):
        return until(seconds, lambda: proc.poll() is None and self.dpy.find(pid=proc.pid), 0.01)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], check=False, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def settle(self, window, quiet=0.3, seconds=10):
        """The band once it has stayed the same for `quiet` seconds."""
        last, since = self.dpy.band(window), time.monotonic()
        deadline = since + seconds
        while time.monotonic() < deadline:
            time.sleep(0.02)
            now = self.dpy.band(window)
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
        return last

    def await_change(self, window, before, any_change, seconds=30):
        """Seconds until the band differs from `before` and holds a picture."""
        start = time.monotonic()
        seen = until(seconds, lambda: (lambda b: b is not None and b != before and (any_change or is_picture(b)))(
            self.dpy.band(window)))
        return time.monotonic() - start if seen else None

    def press(self, window, key, any_change=False):
        before = self.settle(window)
        start = time.monotonic()
        self.dpy.key(key)
        seen = until(30, lambda: (lambda b: b is not None and b != before and (any_change or is_picture(b)))(
            self.dpy.band(window)))
        if not seen:
            raise RuntimeError(f"no new picture within 30 s of pressing {key}")
        return (time.monotonic() - start) * 1000

    def choose(self, window, y, folder, timed):
        """Trovix's folder row at y: the GTK chooser, driven as the window tests do."""
        self.xdotool("mousemove", "--window", str(window), "20", str(y), "click", "1")
        dialog = until(20, lambda: self.dpy.find(name="Select Folder"), 0.05)
        if not dialog:
            raise RuntimeError("the folder chooser did not open")
        self.xdotool("windowactivate", "--sync", str(dialog))
        time.sleep(0.3)  # GTK takes keys only once its widgets are mapped
        self.xdotool("key", "alt+Home")
        time.sleep(0.1)
        self.xdotool("key", "ctrl+l")
        time.sleep(0.2)
        self.xdotool("type", "--delay", "5", folder)
        time.sleep(0.3)
        before = self.dpy.band(window)
        start = time.monotonic()
        self.dpy.key("Return")
        if timed:
            seen = until(30, lambda: (lambda b: b is not None and b != before and is_picture(b))(
                self.dpy.band(window)))
            elapsed = (time.monotonic() - start) * 1000
            if not seen:
                raise RuntimeError("no picture after choosing the source folder")
        until(20, lambda: not self.dpy.find(name="Select Folder"), 0.05)
        self.xdotool("windowactivate", "--sync", str(window))
        return elapsed if timed else None

    def start(self, program):
        """Starts a program; returns (process, window, figures of its start)."""
        figures = {}
        start = time.monotonic()
        proc = self.spawn(program["command"], program.get("environment"))
        window = self.window_of(proc)
        if not window:
            raise RuntimeError(f"{program['name']}: no window")
        if program["kind"] == "trovix":
            figures["window_ms"] = (time.monotonic() - start) * 1000
            self.choose(window, 42, self.s["destination"], timed=False)
            figures["choice_to_picture_ms"] = self.choose(window, 18, program["photos"], timed=True)
            figures["startup_ms"] = figures["window_ms"] + figures["choice_to_picture_ms"]
        elif program["kind"] != "floor":
            if not until(30, lambda: (lambda b: b is not None and is_picture(b))(self.dpy.band(window))):
                raise RuntimeError(f"{program['name']}: no picture on screen")
            figures["startup_ms"] = (time.monotonic() - start) * 1000
        self.xdotool("windowactivate", "--sync", str(window))
        return proc, window, figures

    def cpu(self, proc, window):
        hz = os.sysconf("SC_CLK_TCK")
        seconds = self.s["cpu_seconds"]

        ticks = lambda: self.ticks(proc)
        self.settle(window)
        before = ticks()
        time.sleep(seconds)
        idle = (ticks() - before) * 1000 / hz
        ox, oy = self.dpy.origin(window)
        before = ticks()
        start = time.monotonic()
        step = 0
        while time.monotonic() - start < seconds:
            # Back and forth over the whole window, about 60 moves a second.
            t = step % 120
            x = 40 + (t if t < 60 else 120 - t) * 7
            self.dpy.move(ox + x, oy + 250 + (step % 7) * 10)
            step += 1
            time.sleep(max(0.0, start + step / 60 - time.monotonic()))
        motion = (ticks() - before) * 1000 / hz
        return {"cpu_idle_ms": idle, "cpu_motion_ms": motion, "motion_events": step}

    def ticks(self, proc):
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime

    def hover_frame(self, proc, window):
        """One Trovix frame with the picture shown: the pointer onto the source
        button, to its hover colour. Every frame decodes the shown file, so
        this is the cost of one of the two frames of a key press."""
        ox, oy = self.dpy.origin(window)
        self.dpy.move(ox + 330, oy + 470)

        def idle():
            # No CPU for 0.3 s: the frame the move away asked for is done.
            before = self.ticks(proc)
            time.sleep(0.3)
            return self.ticks(proc) == before
        until(20, idle, 0)
        before = self.dpy.band(window, HOVER)
        start = time.monotonic()
        self.dpy.move(ox + 60, oy + 18)
        seen = until(20, lambda: (lambda b: b is not None and b != before)(self.dpy.band(window, HOVER)))
        if not seen:
            raise RuntimeError("the source button did not change under the pointer")
        return (time.monotonic() - start) * 1000

    def memory(self, proc):
        values = {}
        with open(f"/proc/{proc.pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0])
        return {"rss_kib": values["VmRSS"], "hwm_kib": values["VmHWM"]}

    def round(self, program, with_cpu):
        proc, window, figures = self.start(program)
        try:
            figures["press_ms"] = [self.press(window, program["key"], program["kind"] == "floor")
                                   for _ in range(self.s["presses"])]
            if program["kind"] != "floor":
                self.settle(window)
                figures.update(self.memory(proc))
                if program["kind"] == "trovix":
                    figures["frame_ms"] = self.hover_frame(proc, window)
                if with_cpu:
                    figures.update(self.cpu(proc, window))
            figures["window_size"] = self.dpy.size(window)
            if with_cpu and self.s["shots"]:
                # What each program shows, to check by eye that the band lies in the picture.
                subprocess.run(["import", "-window", str(window),
                                os.path.join(self.s["shots"], program["name"] + ".png")], check=False)
        finally:
            self.stop(proc)
        return figures


# glibc's malloc asked to advise huge pages for the blocks it maps. On a
# machine where a page fault is dear (a virtual machine, 4 KiB pages), a
# viewer that first touches a fresh 96 MB picture in 4 KiB pages pays for
# the faults more than for the decode; Trovix advises huge pages for its
# picture buffers itself. With this setting every program gets the same,
# which shows each viewer as it runs where faults are cheap.
HUGE_PAGES = {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}


def programs(settings):
    """The floor, then each viewer on each set of photos: the plain files, then
    the same pictures with a restart marker after every row of blocks, which
    a decoder may split among threads (named "trovix_restart" and so on);
    each set as the programs are installed and again with malloc on huge
    pages for all of them ("trovix_hugetlb", "trovix_restart_hugetlb")."""
    here = os.path.dirname(os.path.abspath(__file__))
    w, h = WINDOW
    entries = [{"name": "floor", "kind": "floor", "key": "n",
                "command": [sys.executable, os.path.join(here, "peers.py"), "floor-window"]}]
    for environment, extra in (("", {}), ("_hugetlb", HUGE_PAGES)):
        for variant, (photos, files) in settings["variants"].items():
            suffix = ("" if variant == "plain" else "_" + variant) + environment
            entries += [
                {"kind": "trovix", "key": "x", "command": [settings["trovix"]]},
                {"kind": "feh", "key": "n", "command": ["feh", "-g", f"{w}x{h}", "--scale-down", *files]},
                {"kind": "nsxiv", "key": "n", "command": ["nsxiv", "-g", f"{w}x{h}", *files]},
            ]
            for entry in entries[-3:]:
                entry.update(name=entry["kind"] + suffix, photos=photos, environment=extra, plain=not suffix)
    return entries


def fault_cost(megabytes=96):
    """CPU milliseconds to first touch `megabytes` of fresh memory in 4 KiB
    pages and in huge pages (advised): what a picture's page faults cost on
    this machine."""
    import mmap
    out = {}
    for name, advice in (("small_pages_ms", None), ("huge_pages_ms", getattr(mmap, "MADV_HUGEPAGE", None))):
        if name == "huge_pages_ms" and advice is None:
            continue
        times = []
        for _ in range(3):
            area = mmap.mmap(-1, megabytes << 20, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
            if advice is not None:
                area.madvise(advice)
            start = time.process_time()
            for offset in range(0, megabytes << 20, 4096):
                area[offset] = 1
            times.append((time.process_time() - start) * 1000)
            area.close()
        out[name] = min(times)
    out["megabytes"] = megabytes
    return out


def jpegs(folder):
    # Every program walks the same files in the order Trovix lists the folder.
    return [os.path.join(folder, e.name) for e in os.scandir(folder) if e.name.endswith(".jpg")]


def run(output):
    env = os.environ
    photos = env["PEERS_PHOTOS"]
    files = jpegs(photos)
    variants = {"plain": (photos, files)}
    if env.get("PEERS_PHOTOS_RESTART"):
        variants["restart"] = (env["PEERS_PHOTOS_RESTART"], jpegs(env["PEERS_PHOTOS_RESTART"]))
    settings = {
        "trovix": env["TROVIX"], "variants": variants,
        "destination": env["PEERS_DESTINATION"], "work": env["PEERS_WORK"], "logs": env["PEERS_LOGS"],
        "rounds": int(env.get("TROVIX_PEERS_ROUNDS", "9")),
        "presses": int(env.get("TROVIX_PEERS_PRESSES", "3")),
        "cpu_seconds": float(env.get("TROVIX_PEERS_CPU_SECONDS", "10")),
        "shots": env.get("TROVIX_PEERS_SHOTS"),
    }
    if settings["presses"] >= len(files):
        sys.exit(f"{settings['presses']} presses need more than {len(files)} photos")
    with open("/proc/loadavg") as f:
        load_at_start = f.read().split()[:3]
    print(f"load averages at the start: {' '.join(load_at_start)} on {os.cpu_count()} cores", file=sys.stderr)
    faults = fault_cost()
    print(f"first touch of {faults['megabytes']} MiB: " + ", ".join(
        f"{k} {v:.0f}" for k, v in faults.items() if k != "megabytes"), file=sys.stderr)
    bench = Bench(settings)
    results = {p["name"]: [] for p in programs(settings)}
    try:
        for r in range(settings["rounds"]):
            for program in programs(settings):
                figures = bench.round(program, with_cpu=(r == 0 and program.get("plain", True)))
                results[program["name"]].append(figures)
                print(f"round {r + 1}/{settings['rounds']} {program['name']}: "
                      + ", ".join(f"{k} {v if not isinstance(v, float) else round(v)}" for k, v in figures.items()
                                  if k != "press_ms")
                      + f", press {[round(v) for v in figures['press_ms']]} ms", file=sys.stderr, flush=True)
    finally:
        bench.stop_all()

    summary = {}
    for name, rounds in results.items():
        s = {"press_ms": [v for f in rounds for v in f["press_ms"]]}
        for key in ("startup_ms", "window_ms", "choice_to_picture_ms", "frame_ms", "rss_kib", "hwm_kib"):
            if key in rounds[0]:
                s[key] = [f[key] for f in rounds]
        for key in ("cpu_idle_ms", "cpu_motion_ms", "motion_events"):
            if key in rounds[0]:
                s[key] = rounds[0][key]
        s["median"] = {k: statistics.median(v) for k, v in s.items() if isinstance(v, list)}
        s["window_size"] = rounds[0]["window_size"]
        summary[name] = s
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"load averages at the end: {' '.join(load)}", file=sys.stderr)
    size = sum(os.path.getsize(f) for f in files)
    data = {
        "rounds": settings["rounds"], "presses_per_round": settings["presses"],
        "cpu_seconds": settings["cpu_seconds"], "poll_interval_ms": POLL * 1000, "band": BAND,
        "photos": {"count": len(files), "width": 6000, "height": 4000, "mean_bytes": size // len(files),
                   "variants": {v: {"folder": folder, "restart_interval": "one row of blocks" if v == "restart" else None,
                                    "mean_bytes": sum(os.path.getsize(f) for f in fs) // len(fs)}
                                for v, (folder, fs) in variants.items()}},
        "loadavg_at_start": load_at_start, "loadavg_at_end": load, "cores": os.cpu_count(), "programs": summary,
        "fault_cost": faults,
        "versions": {p: version(p) for p in ("feh", "nsxiv")},
    }
    with open(output, "w") as f:
        json.dump(data, f, indent=1)


def version(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    return out.stdout.strip() or None


def floor_window():
    x, _ = load_x()
    d = x.XOpenDisplay(None)
    root = x.XDefaultRootWindow(d)
    colours = [0x203040, 0xD0A060]
    w, h = WINDOW
    window = x.XCreateSimpleWindow(d, root, 0, 0, w, h, 0, 0, colours[0])
    x.XStoreName(d, window, b"peers floor")
    pid = c_ulong(os.getpid())
    cardinal = x.XInternAtom(d, b"CARDINAL", 0)
    x.XChangeProperty(d, window, x.XInternAtom(d, b"_NET_WM_PID", 0), cardinal, 32, 0, ctypes.byref(pid), 1)
    key_press_mask, exposure_mask = 1 << 0, 1 << 15
    x.XSelectInput(d, window, key_press_mask | exposure_mask)
    x.XMapWindow(d, window)
    event = (c_long * 24)()
    shown = 0
    while True:
        x.XNextEvent(d, event)
        kind = ctypes.c_int.from_buffer(event).value
        if kind == 2:  # KeyPress
            shown ^= 1
            x.XSetWindowBackground(d, window, colours[shown])
            x.XClearWindow(d, window)
            x.XFlush(d)
        elif kind == 12:  # Expose
            x.XClearWindow(d, window)
            x.XFlush(d)


def restart_photos(source, folder):
    """The same photos with a restart marker after every row of blocks,
    rewritten losslessly by jpegtran: the same pixels, the same order."""
    os.makedirs(folder, exist_ok=True)
    for name in sorted(os.listdir(source)):
        path = os.path.join(folder, name)
        if not name.endswith(".jpg") or os.path.exists(path):
            continue
        subprocess.run(["jpegtran", "-restart", "1", "-copy", "all", "-outfile", path + ".part",
                        os.path.join(source, name)], check=True)
        os.rename(path + ".part", path)


def photos(folder, count):
    """Photo-like 6000 x 4000 JPEGs: smooth random colour fields (a different
    seed and tint per file) under gaussian noise, so that every file looks
    different in any band of the window and costs a real photo's decode."""
    import random

    from PIL import Image

    os.makedirs(folder, exist_ok=True)
    size = (6000, 4000)
    for i in range(count):
        path = os.path.join(folder, f"photo-{i:02}.jpg")
        if os.path.exists(path):
            continue
        rng = random.Random(i)
        small = Image.new("RGB", (24, 16))
        tint = [rng.randrange(40, 216) for _ in range(3)]
        small.putdata([tuple(min(255, max(0, t + rng.randrange(-40, 40))) for t in tint) for _ in range(24 * 16)])
        field = small.resize(size, Image.BICUBIC)
        noise = Image.effect_noise(size, 24).convert("RGB")
        picture = Image.blend(field, noise, 0.18)
        picture.save(path + ".part", "JPEG", quality=90)
        os.rename(path + ".part", path)


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "photos":
        photos(sys.argv[2], int(sys.argv[3]))
    elif command == "restart-photos":
        restart_photos(sys.argv[2], sys.argv[3])
    elif command == "floor-window":
        floor_window()
    elif command == "run":
        run(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

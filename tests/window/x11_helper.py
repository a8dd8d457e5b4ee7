"""Small X11 and picture helpers for the window tests (python3 with PIL).

  x11_helper.py close WINDOW            send WM_DELETE_WINDOW, as a window manager's close does
  x11_helper.py stats PNG X Y W H       mean R G B and the largest distance of any pixel from the mean
  x11_helper.py count PNG X Y W H R G B TOLERANCE
                                        pixels whose every channel is within TOLERANCE of R G B
"""
import ctypes
import ctypes.util
import sys


def close(window: int) -> None:
    xlib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("window", ctypes.c_ulong),
            ("message_type", ctypes.c_ulong),
            ("format", ctypes.c_int),
            ("data", ctypes.c_long * 5),
        ]

    class Event(ctypes.Union):  # XEvent is padded to 24 longs
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = xlib.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = 0  # CurrentTime
    if not xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
        sys.exit("XSendEvent failed")
    xlib.XFlush(display)
    xlib.XCloseDisplay(display)


def region(path, x, y, w, h):
    from PIL import Image

    image = Image.open(path).convert("RGB")
    if x < 0 or y < 0 or x + w > image.width or y + h > image.height:
        sys.exit(f"region {x},{y} {w}x{h} outside the {image.width}x{image.height} picture")
    return list(image.crop((x, y, x + w, y + h)).getdata())


def stats(path, x, y, w, h):
    pixels = region(path, x, y, w, h)
    mean = [sum(p[c] for p in pixels) / len(pixels) for c in range(3)]
    spread = max(max(abs(p[c] - mean[c]) for c in range(3)) for p in pixels)
    print(f"{mean[0]:.1f} {mean[1]:.1f} {mean[2]:.1f} {spread:.1f}")


def count(path, x, y, w, h, r, g, b, tolerance):
    pixels = region(path, x, y, w, h)
    print(sum(1 for p in pixels if all(abs(p[c] - v) <= tolerance for c, v in enumerate((r, g, b)))))


def main() -> None:
    command, args = sys.argv[1], sys.argv[2:]
    if command == "close":
        close(int(args[0], 0))
    elif command == "stats":
        stats(args[0], *map(int, args[1:5]))
    elif command == "count":
        count(args[0], *map(int, args[1:9]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

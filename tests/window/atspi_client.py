"""A screen reader's view of a process's windows, read over AT-SPI with
Debian's pyatspi, as Orca reads them.

    atspi_client.py tree PID          the frame's items, one a line:
                                      ROLE <tab> NAME <tab> DESCRIPTION <tab> STATES <tab> MORE
    atspi_client.py press PID NAME    the push button's first action ("click")
    atspi_client.py frames PID        every frame of the process, by application
    atspi_client.py events PID SECONDS UNTIL -- COMMAND...
                                      runs COMMAND and prints the process's
                                      events (TYPE <tab> SOURCE NAME <tab> DETAIL1)
                                      until one line contains UNTIL or SECONDS pass

Exits 1 when the process shows no frame titled "Trovix Mk 3!".
"""

import subprocess
import sys

import pyatspi
from gi.repository import GLib

TITLE = "Trovix Mk 3!"


def applications(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        try:
            if app.get_process_id() == pid:
                yield app
        except GLib.Error:
            continue


def frame_of(pid):
    for app in applications(pid):
        for i in range(app.childCount):
            child = app.getChildAtIndex(i)
            if child is not None and child.getRole() == pyatspi.ROLE_FRAME and child.name == TITLE:
                return child
    return None


def describe(item):
    states = item.getState()
    state_names = [name for name, state in (("focused", pyatspi.STATE_FOCUSED), ("focusable", pyatspi.STATE_FOCUSABLE))
                   if states.contains(state)]
    more = []
    if item.getRole() == pyatspi.ROLE_PUSH_BUTTON:
        action = item.queryAction()
        more.append("actions=" + ",".join(action.getName(i) for i in range(action.nActions)))
    if item.getRole() == pyatspi.ROLE_IMAGE:
        width, height = item.queryImage().getImageSize()
        more.append(f"shown={width}x{height}")
    return "\t".join([item.getRoleName(), item.name, item.description, ",".join(state_names), " ".join(more)])


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    if command == "frames":
        for app in applications(pid):
            names = [app.getChildAtIndex(i).name for i in range(app.childCount)]
            print(f"{app.name}\t{'|'.join(names)}")
        return 0
    frame = frame_of(pid)
    if frame is None:
        print(f"no frame titled {TITLE!r} in process {pid}", file=sys.stderr)
        return 1
    if command == "tree":
        for i in range(frame.childCount):
            print(describe(frame.getChildAtIndex(i)))
        return 0
    if command == "press":
        for i in range(frame.childCount):
            item = frame.getChildAtIndex(i)
            if item.getRole() == pyatspi.ROLE_PUSH_BUTTON and item.name == sys.argv[3]:
                return 0 if item.queryAction().doAction(0) else 1
        print(f"no button {sys.argv[3]!r}", file=sys.stderr)
        return 1
    if command == "events":
        seconds, until = float(sys.argv[3]), sys.argv[4]
        run = sys.argv[sys.argv.index("--") + 1:]
        seen = []

        def on_event(event):
            try:
                if event.host_application is None or event.host_application.get_process_id() != pid:
                    return
                line = f"{event.type}\t{event.source.name}\t{event.detail1}"
            except GLib.Error:
                return
            print(line, flush=True)
            seen.append(line)
            if until in line:
                pyatspi.Registry.stop()

        types = ["object:state-changed:focused", "object:children-changed", "object:property-change:accessible-name",
                 "focus:"]
        pyatspi.Registry.registerEventListener(on_event, *types)
        GLib.timeout_add(200, lambda: subprocess.run(run, check=False) and False)
        GLib.timeout_add(int(seconds * 1000), lambda: pyatspi.Registry.stop() or False)
        pyatspi.Registry.start()
        return 0 if any(until in line for line in seen) else 1
    print(f"unknown command {command}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

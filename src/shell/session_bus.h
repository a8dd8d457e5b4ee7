#pragma once
// The desktop's session bus, as the libraries in this process find it.

namespace trovix::shell {

// Where the desktop set up no session bus, libdbus (which SDL uses for input
// methods and the screen saver) would start one of its own on X11 through
// dbus-launch, leave it running and write ~/.dbus. Called before SDL starts,
// while the process has one thread, it names no bus at all, so every library
// finds none and goes on without.
void keep_libraries_from_starting_a_bus();

}  // namespace trovix::shell

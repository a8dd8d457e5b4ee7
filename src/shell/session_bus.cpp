#include "shell/session_bus.h"

#include <cstdlib>

namespace trovix::shell {

void keep_libraries_from_starting_a_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return;
    // libdbus and GDBus both refuse an address of an unknown kind at once, with no side effect.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace trovix::shell

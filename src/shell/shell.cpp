#include "shell/shell.h"

namespace trovix::shell {

WindowOptions default_window_options() { return {}; }

tl::expected<void, RunError> run_native(std::string_view, const WindowOptions&, StateCreator) {
    return tl::unexpected(RunError{"the window shell is not built yet"});
}

}  // namespace trovix::shell

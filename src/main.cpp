// Trovix: sort pictures by hand. Entry point, window options and the state.

#include <csignal>
#include <memory>

#include "app.h"
#include "files/fatal.h"
#include "screen/update.h"
#include "shell/shell.h"

namespace {

// Gives the shell its standard answers and hands each frame to the screen.
class TrovixApp final : public trovix::shell::App {
public:
    void update(trovix::FrameContext& frame) override { trovix::update(state_, frame); }

private:
    trovix::MyApp state_;
};

}  // namespace

int main() {
    // A file-size limit reached during a copy must end in the copy's report
    // (EFBIG, status 101), not in the signal's default death.
    std::signal(SIGXFSZ, SIG_IGN);
    auto options = trovix::shell::default_window_options();
    options.inner_size = {500.0f, 500.0f};
    auto result = trovix::shell::run_native("Trovix Mk 3!", options, [] {
        return std::make_unique<TrovixApp>();
    });
    if (!result) trovix::fatal_result(trovix::program_error("other", result.error().text));
    return 0;
}

// The vellicor executable.
#include <signal.h>

#include "process/entry.h"
#include "process/vellicor.h"

namespace {

// SIGUSR1 asks the running filter to reload; its default action would end a
// process that is still starting. It is blocked here, before any library's
// initialisation and before main, and stays blocked in every thread and
// process the filter makes: only the reload thread takes it.
void block_reload_signal_at_exec(int, char**, char**) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Functions in .preinit_array run before the shared libraries' constructors.
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const block_reload_signal_early)(int, char**,
                                                      char**) = block_reload_signal_at_exec;

}  // namespace

int main(int argc, char** argv) {
    return batv_guarded_main("vellicor", [&] { return vellicor_main(argc, argv); });
}

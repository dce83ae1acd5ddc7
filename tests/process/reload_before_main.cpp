// Preloaded into the filter by a test: a library constructor, which runs
// before the filter's main, asks the process to reload. A filter that has
// not blocked the signal by then is ended by it.
#include <signal.h>
#include <unistd.h>

[[gnu::constructor]] static void ask_for_reload_before_main() {
    kill(getpid(), SIGUSR1);
}

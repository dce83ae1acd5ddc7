// Reloading on SIGUSR1: the configuration file, the key, the KeyList and the
// lists are read again into a new settings record, with the command line's
// precedence applied again, and the record is published at once. Callbacks
// already running keep the record they started with. A reload that fails
// changes nothing; settings that only a restart can change keep their
// values.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct settings_record;

// Blocks SIGUSR1 in the calling thread, and so in every thread and worker
// created after it: only the reload thread takes it.
void batv_block_reload_signal();

// Keeps what a reload starts from: the settings as the command line left
// them (called right after the options are read) and the directory start-up
// ran in, where a relative -c path, PeerList path or Include is taken from.
void batv_save_command_line();

// What a reload did, for the log and for tests.
struct reload_outcome {
    bool ok = false;
    std::vector<std::string> messages;   // the loading steps' messages, without progname
    std::vector<std::string> unchanged;  // restart-only settings whose new value was ignored
};

// Reads everything again and, when all of it loads, publishes the new
// record. With logging, logs the outcome when Syslog is on (the old
// record's setting on failure, the new one's on success); the supervisor,
// whose worker logs the same, reloads without. Runs on one thread at a
// time.
reload_outcome batv_reload(bool logging = true);

// Which settings a restarted worker serves: "the settings of the reload at
// 2026-12-13 09:40:01 UTC" or "the start-up settings".
std::string batv_settings_origin(const settings_record& s);

// The thread that waits for SIGUSR1 and reloads, and logs the termination
// signal that stops the filter. It tells the service manager of both
// (RELOADING=1, then READY=1 with the outcome in STATUS=; STOPPING=1).
// stop() (or the destructor) ends it; a reload in progress finishes first.
class reload_thread {
  public:
    reload_thread();
    ~reload_thread();
    reload_thread(const reload_thread&) = delete;
    reload_thread& operator=(const reload_thread&) = delete;
    void stop();
    // The termination signal it logged, or 0.
    int stop_signal() const { return stop_signal_.load(); }

  private:
    std::atomic<bool> stopping_{false};
    std::atomic<int> stop_signal_{0};
    std::thread thread_;
};

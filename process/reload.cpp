// Reloading the settings while the filter serves mail.
#include "process/reload.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "callbacks/settings.h"
#include "logging/log.h"
#include "process/config_stage.h"
#include "process/listen.h"
#include "process/load.h"
#include "process/notify.h"
#include "process/options.h"
#include "process/startup.h"
#include "textfile/textfile.h"

namespace {

// The settings as the options left them, before the configuration file.
// Written once at start-up, before any thread exists; read by reloads.
std::optional<settings_record> command_line_settings;

// The directory start-up ran in, for the configuration stage of a reload.
int start_directory = -1;

sigset_t reload_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    return set;
}

// Collects what the loading steps write, in place of standard error.
class captured_messages {
  public:
    captured_messages() : stream_(open_memstream(&buffer_, &size_)) {
        if (stream_ != nullptr) {
            batv_set_diagnostics(stream_);
        }
    }
    ~captured_messages() {
        finish();
        std::free(buffer_);
    }
    captured_messages(const captured_messages&) = delete;
    captured_messages& operator=(const captured_messages&) = delete;

    // The lines written, each without the "progname: " it starts with.
    std::vector<std::string> lines(std::string_view progname) {
        finish();
        std::vector<std::string> out;
        std::string_view text(buffer_ != nullptr ? buffer_ : "", size_);
        const std::string prefix = std::string(progname) + ": ";
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (line.starts_with(prefix)) {
                line.remove_prefix(prefix.size());
            }
            if (!line.empty()) {
                out.emplace_back(line);
            }
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        return out;
    }

  private:
    void finish() {
        if (stream_ != nullptr) {
            batv_set_diagnostics(nullptr);
            std::fclose(stream_);
            stream_ = nullptr;
        }
    }

    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

template <typename T>
void keep(const char* name, T& fresh, const T& running, std::vector<std::string>& unchanged) {
    if (fresh != running) {
        unchanged.emplace_back(name);
    }
    fresh = running;
}

// The settings only a restart can change: they keep their running values,
// and those the files changed are named.
void keep_restart_settings(settings_record& fresh, const settings_record& running,
                           std::vector<std::string>& unchanged) {
    keep("Socket", fresh.Socket, running.Socket, unchanged);
    keep("UserID", fresh.UserID, running.UserID, unchanged);
    keep("Background", fresh.Background, running.Background, unchanged);
    keep("AutoRestart", fresh.AutoRestart, running.AutoRestart, unchanged);
    keep("AutoRestartCount", fresh.AutoRestartCount, running.AutoRestartCount, unchanged);
    if (fresh.AutoRestartRateCount != running.AutoRestartRateCount ||
        fresh.AutoRestartRateInterval != running.AutoRestartRateInterval) {
        unchanged.emplace_back("AutoRestartRate");
    }
    fresh.AutoRestartRateCount = running.AutoRestartRateCount;
    fresh.AutoRestartRateInterval = running.AutoRestartRateInterval;
    keep("PidFile", fresh.PidFile, running.PidFile, unchanged);
    keep("MilterDebug", fresh.MilterDebug, running.MilterDebug, unchanged);
    keep("BaseDirectory", fresh.BaseDirectory, running.BaseDirectory, unchanged);
    keep("EnableCoredumps", fresh.EnableCoredumps, running.EnableCoredumps, unchanged);
}

// The configuration stage with relative paths (-c, Include, PeerList) taken
// from the directory start-up read them in, as start-up did. The working
// directory stays where it is: the filter's user need not be able to enter
// the start directory unless a path is relative to it.
std::optional<int> read_configuration(settings_record& fresh, const settings_record& running) {
    if (running.BaseDirectory && start_directory >= 0) {
        textfile_relative_base from_start(start_directory);
        return batv_config_stage(fresh);
    }
    return batv_config_stage(fresh);
}

// Builds the new record; nothing when a step failed.
std::shared_ptr<settings_record> build(const settings_record& running, reload_outcome& outcome) {
    auto fresh = std::make_shared<settings_record>(*command_line_settings);
    if (read_configuration(*fresh, running)) {
        return nullptr;
    }
    if (!fresh->KeyFile) {
        std::fprintf(batv_diagnostics(), "%s: no KeyFile given\n", settings.progname.c_str());
        return nullptr;
    }
    keep_restart_settings(*fresh, running, outcome.unchanged);
    batv_apply_defaults(*fresh);
    if (batv_load_files(*fresh) || batv_check_facility(*fresh)) {
        return nullptr;
    }
    fresh->reloaded_at = std::time(nullptr);
    return fresh;
}

void log_outcome(const settings_record& s, const reload_outcome& outcome) {
    if (!s.Syslog) {
        return;
    }
    const int priority = outcome.ok ? LOG_WARNING : LOG_ERR;
    for (const std::string& line : outcome.messages) {
        batv_log(priority, "%s", line.c_str());
    }
    if (!outcome.ok) {
        batv_log(LOG_ERR, "reload failed; keeping the old settings");
        return;
    }
    for (const std::string& name : outcome.unchanged) {
        batv_log(LOG_WARNING, "reload: %s needs a restart to change; keeping the old value",
                 name.c_str());
    }
    batv_log(LOG_INFO, "settings reloaded");
}

std::string utc_text(std::int64_t seconds) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[32] = "";
    if (gmtime_r(&when, &utc) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    }
    return std::string(text) + " UTC";
}

// The service manager hears of a reload before it starts; the time lets a
// manager that waits for the reload's end tell this one from an earlier.
void announce_reload_start() noexcept {
    try {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        batv_notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
    } catch (...) {
        batv_notify("RELOADING=1");
    }
}

// The filter serves again; the status line says with which settings. A
// failure stays in front of the counts until a reload succeeds. Without an
// outcome the reload ran out of memory.
void announce_reload_end(const reload_outcome* outcome) noexcept {
    try {
        std::string note;
        if (outcome != nullptr && outcome->ok) {
            const std::shared_ptr<const settings_record> now = batv_published_settings();
            note = "reloaded at " + utc_text(now->reloaded_at.value_or(std::time(nullptr)));
        } else {
            const std::string why = outcome == nullptr          ? ": out of memory"
                                    : outcome->messages.empty() ? std::string()
                                                                : ": " + outcome->messages[0];
            note = "reload failed" + why + "; serving the previous settings";
        }
        batv_status_note(note);
        batv_notify("READY=1\nSTATUS=" + note);
    } catch (...) {
        batv_notify("READY=1");
    }
}

void announce_stop(int sig) noexcept {
    try {
        const std::string note = std::string("stopping on SIG") + sigabbrev_np(sig);
        batv_status_note(note);
        batv_notify("STOPPING=1\nSTATUS=" + note);
    } catch (...) {
        batv_notify("STOPPING=1");
    }
}

}  // namespace

void batv_block_reload_signal() {
    const sigset_t set = reload_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void batv_save_command_line() {
    command_line_settings.emplace(settings);
    if (start_directory < 0) {
        start_directory = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
}

std::string batv_settings_origin(const settings_record& s) {
    if (!s.reloaded_at) {
        return "the start-up settings";
    }
    return "the settings of the reload at " + utc_text(*s.reloaded_at);
}

reload_outcome batv_reload(bool logging) {
    reload_outcome outcome;
    const std::shared_ptr<const settings_record> running = batv_published_settings();
    std::shared_ptr<settings_record> fresh;
    {
        captured_messages captured;
        if (command_line_settings) {
            fresh = build(*running, outcome);
        }
        outcome.messages = captured.lines(settings.progname);
    }
    outcome.ok = fresh != nullptr;
    if (!outcome.ok) {
        if (logging) {
            log_outcome(*running, outcome);
        }
        return outcome;
    }
    // The log follows the new settings before anything is logged with them.
    if (fresh->Syslog && (!running->Syslog || fresh->SyslogFacility != running->SyslogFacility)) {
        batv_openlog(fresh->SyslogFacility);
    }
    batv_publish_settings(fresh);
    if (logging) {
        log_outcome(*fresh, outcome);
    }
    return outcome;
}

reload_thread::reload_thread() {
    // The thread is created with every signal blocked; it takes SIGUSR1 and,
    // to log the stop, the first of libmilter's termination signals
    // (SIGHUP, SIGINT, SIGTERM). Threads created earlier come first when
    // the kernel picks a waiting thread for a signal, so it sees that
    // signal before libmilter's own signal thread, which smfi_main creates
    // later.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::promise<void> waiting;
    std::future<void> started = waiting.get_future();
    thread_ = std::thread([this, &waiting] {
        sigset_t set = reload_signals();
        for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
            sigaddset(&set, sig);
        }
        waiting.set_value();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) {
                continue;
            }
            if (sig != SIGUSR1) {
                // Logged, then sent again for libmilter's signal thread,
                // which stops the filter as it always has; this thread no
                // longer takes it.
                stop_signal_.store(sig);
                if (current_settings().Syslog) {
                    batv_log(LOG_INFO, "%s v%s stopping on SIG%s", product_name, product_version,
                             sigabbrev_np(sig));
                }
                announce_stop(sig);
                // No new connection, and the messages under way finish,
                // before libmilter, which ends every session, is stopped.
                // The signal is passed on to libmilter as well.
                batv_stop_serving(current_settings().Syslog != 0);
                sigemptyset(&set);
                sigaddset(&set, SIGUSR1);
                kill(getpid(), sig);
                continue;
            }
            if (stopping_.load()) {
                return;
            }
            announce_reload_start();
            try {
                const reload_outcome outcome = batv_reload();
                announce_reload_end(&outcome);
            } catch (...) {
                // Out of memory while reloading: the old settings stay.
                if (current_settings().Syslog) {
                    batv_log(LOG_ERR, "reload failed; keeping the old settings");
                }
                announce_reload_end(nullptr);
            }
        }
    });
    // Waiting before libmilter's thread is made: a signal that comes
    // between the two is pending for the whole process until this thread
    // takes it.
    started.wait();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

reload_thread::~reload_thread() {
    stop();
}

void reload_thread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    stopping_.store(true);
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
}

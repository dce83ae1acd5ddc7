// Notifications to the service manager, and the thread that keeps the
// status line current. The line counts what the filter decided since the
// process started and in the last minute, the latter from one snapshot of
// the counters a second; a note (a failed reload, the stop) stands in front
// of the counts while it applies.
#include "process/notify.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "callbacks/settings.h"
#include "logging/log.h"

namespace {

std::mutex note_mutex;
std::string note_text;  // guarded by note_mutex

std::string current_note() {
    const std::lock_guard lock(note_mutex);
    return note_text;
}

counter_values since(const counter_values& now, const counter_values& before) {
    counter_values d;
    d.signed_messages = now.signed_messages - before.signed_messages;
    d.passed = now.passed - before.passed;
    d.forged = now.forged - before.forged;
    d.expired = now.expired - before.expired;
    d.missing = now.missing - before.missing;
    d.tempfailed = now.tempfailed - before.tempfailed;
    return d;
}

void append_counts(std::string& out, const counter_values& v) {
    out += std::to_string(v.signed_messages);
    out += " signed, ";
    out += std::to_string(v.passed);
    out += " passed, ";
    out += std::to_string(v.forged);
    out += " forged, ";
    out += std::to_string(v.expired);
    out += " expired, ";
    out += std::to_string(v.missing);
    out += " unsigned refused/held, ";
    out += std::to_string(v.tempfailed);
    out += " temp-failed";
}

// The snapshots of the last minute, one a second; the oldest is the one the
// next snapshot replaces.
class minute_window {
  public:
    // Stores now and returns what was counted since the oldest snapshot
    // kept, or since the first one while the window is not yet full.
    counter_values add(const counter_values& now) {
        const std::size_t slot = taken_ % snapshots_.size();
        const counter_values& oldest = taken_ == 0                  ? now
                                       : taken_ < snapshots_.size() ? snapshots_[0]
                                                                    : snapshots_[slot];
        const counter_values minute = since(now, oldest);
        snapshots_[slot] = now;
        ++taken_;
        return minute;
    }

  private:
    std::array<counter_values, 60> snapshots_{};
    std::size_t taken_ = 0;
};

void report_status(std::mutex& mutex, std::condition_variable& wake, const bool& stopping) {
    minute_window window;
    std::string last_sent;
    std::unique_lock lock(mutex);
    while (!stopping) {
        lock.unlock();
        const counter_values now = batv_counter_values();
        const counter_values minute = window.add(now);
        try {
            std::string text = current_note();
            if (!text.empty()) {
                text += "; ";
            }
            text += batv_status_text(now, minute);
            if (text != last_sent) {
                batv_notify("STATUS=" + text);
                last_sent = std::move(text);
            }
        } catch (const std::bad_alloc&) {
            // The line waits for the next second.
        }
        lock.lock();
        wake.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; });
    }
}

}  // namespace

void batv_notify(const std::string& state) {
    sd_notify(0, state.c_str());
}

void batv_status_note(std::string note) {
    const std::lock_guard lock(note_mutex);
    note_text = std::move(note);
}

std::string batv_status_text(const counter_values& since_start, const counter_values& last_minute) {
    std::string text = "since start: ";
    append_counts(text, since_start);
    text += "; last minute: ";
    append_counts(text, last_minute);
    return text;
}

status_reporter::status_reporter() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
        return;
    }
    // Every signal stays with the threads that take them now, libmilter's
    // among them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        thread_ = std::thread([this] { report_status(mutex_, wake_, stopping_); });
    } catch (const std::system_error& e) {
        // The filter serves without a status line.
        if (current_settings().Syslog) {
            batv_log(LOG_ERR, "status thread not started: %s", e.what());
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

status_reporter::~status_reporter() {
    stop();
}

void status_reporter::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

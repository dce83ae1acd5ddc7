// Telling the service manager what the filter is doing: readiness, reloads,
// stopping, and a status line with the filter's counters. Every call is a
// no-op when the process was not started with NOTIFY_SOCKET (no systemd, or
// a unit that does not ask for notifications).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "callbacks/counters.h"

// Sends one notification ("READY=1", "STOPPING=1", "RELOADING=1\nSTATUS=…"),
// as sd_notify does. Safe from any thread.
void batv_notify(const std::string& state);

// The status line's text (without "STATUS="): the counts since the process
// started and those of the last minute.
std::string batv_status_text(const counter_values& since_start, const counter_values& last_minute);

// A note the status line shows in front of the counts until the next note
// replaces it (an empty one removes it): a reload that failed, the stop.
// Safe from any thread.
void batv_status_note(std::string note);

// The thread that keeps STATUS= current: at most one update a second, and
// only while NOTIFY_SOCKET is set. stop() (or the destructor) ends it.
class status_reporter {
  public:
    status_reporter();
    ~status_reporter();
    status_reporter(const status_reporter&) = delete;
    status_reporter& operator=(const status_reporter&) = delete;
    void stop();

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

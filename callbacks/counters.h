// The filter's counters: what it decided about the mail since the process
// started, for the status line the service manager shows, and how many
// messages are under way, so that a stop can let them finish. A callback
// counts an event with one relaxed atomic addition and takes no lock;
// readers take a snapshot of plain numbers.
#pragma once

#include <libmilter/mfapi.h>

#include <atomic>
#include <cstdint>

struct conn_ctx;

// The counters at one moment.
struct counter_values {
    std::uint64_t signed_messages = 0;  // messages that left with a tagged sender
    std::uint64_t passed = 0;           // recipients whose tag verified
    std::uint64_t forged = 0;           // recipients whose tag we never made
    std::uint64_t expired = 0;          // recipients whose tag is out of date
    std::uint64_t missing = 0;          // recipients of unsigned bounce reports refused or held
    std::uint64_t tempfailed = 0;       // temporary failures answered to the MTA

    bool operator==(const counter_values&) const = default;
};

// Each counter has a cache line of its own, so that threads counting
// different events never contend for one.
struct filter_counters {
    alignas(64) std::atomic<std::uint64_t> signed_messages{0};
    alignas(64) std::atomic<std::uint64_t> passed{0};
    alignas(64) std::atomic<std::uint64_t> forged{0};
    alignas(64) std::atomic<std::uint64_t> expired{0};
    alignas(64) std::atomic<std::uint64_t> missing{0};
    alignas(64) std::atomic<std::uint64_t> tempfailed{0};
};

extern filter_counters batv_counters;

inline void batv_count(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Counts the verdict of a callback when it is a temporary failure, and
// hands it back.
inline sfsistat batv_counted(sfsistat verdict) {
    if (verdict == SMFIS_TEMPFAIL) {
        batv_count(batv_counters.tempfailed);
    }
    return verdict;
}

counter_values batv_counter_values();

// A session's message is under way from its MAIL FROM to the return of its
// end of message, or to the close of the session when it never gets there.
// A second MAIL FROM after an aborted transaction continues the count of
// the first. False when no message may begin any more (the process stops).
bool batv_message_begun(conn_ctx& cc) noexcept;
void batv_message_over(conn_ctx& cc) noexcept;

// How many sessions have a message under way.
long batv_messages_in_progress();

// For a stop: once no message is under way, no other may begin; true when
// that point is reached (now or before). A message that then comes is
// temp-failed, for its MTA to send again to the next process, instead of
// being cut when this one ends.
bool batv_close_messages() noexcept;

// The counters' storage and their readers.
#include "callbacks/counters.h"

#include "callbacks/context.h"

filter_counters batv_counters;

namespace {

// The count of messages under way, and a flag above it that a stop sets
// once the count is 0: from then on no message begins.
alignas(64) std::atomic<long> messages_under_way{0};
constexpr long closed_flag = 1L << 40;

std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

}  // namespace

counter_values batv_counter_values() {
    counter_values v;
    v.signed_messages = read(batv_counters.signed_messages);
    v.passed = read(batv_counters.passed);
    v.forged = read(batv_counters.forged);
    v.expired = read(batv_counters.expired);
    v.missing = read(batv_counters.missing);
    v.tempfailed = read(batv_counters.tempfailed);
    return v;
}

bool batv_message_begun(conn_ctx& cc) noexcept {
    if (cc.cc_in_message) {
        return true;
    }
    if (messages_under_way.fetch_add(1) & closed_flag) {
        messages_under_way.fetch_sub(1);
        return false;
    }
    cc.cc_in_message = 1;
    return true;
}

void batv_message_over(conn_ctx& cc) noexcept {
    if (cc.cc_in_message) {
        cc.cc_in_message = 0;
        messages_under_way.fetch_sub(1);
    }
}

long batv_messages_in_progress() {
    return messages_under_way.load() & ~closed_flag;
}

bool batv_close_messages() noexcept {
    long expected = 0;
    return messages_under_way.compare_exchange_strong(expected, closed_flag) ||
           expected == closed_flag;
}

// What the programs that drive the whole daemon share: the clients they
// connect as, answers told on one line, counts and spreads of what they
// saw, the worker of a -A supervisor, and the frame of main (options given
// as "--name value" pairs, and an exception reported on standard error).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/protocol/milter_client.h"

// A client the daemon takes for internal without an InternalHosts file
// (localhost, 127.0.0.1), and one from outside.
extern const milter_client::client_info internal_client;
extern const milter_client::client_info outside_client;

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to);

// An answer in a word where it has one.
std::string describe_answer(const milter_client::response& r);

// The changes and the verdict at end of message, on one line.
std::string describe_end(const milter_client::eom_result& r);

// A count of events of one kind, with the first few described; threads
// may add to it at once.
class event_count {
  public:
    explicit event_count(std::size_t examples_kept) : kept_(examples_kept) {}

    // Counts an event, and keeps what describes it unless that is empty
    // or enough are kept.
    void add(std::string what);
    long count() const;
    std::vector<std::string> examples() const;

  private:
    mutable std::mutex mutex_;
    std::size_t kept_;
    long count_ = 0;
    std::vector<std::string> examples_;
};

// The median and the largest of some figures.
struct spread {
    double p50 = 0;
    double max = 0;
};

// None when there are no figures.
std::optional<spread> spread_of(std::vector<double> figures);

// The supervisor's child, the worker; none between two workers.
std::optional<pid_t> worker_of(pid_t supervisor);

// Hands each "--name value" pair of the command line to set, in order;
// false when an option lacks its value or set refuses one.
bool read_options(int argc, char** argv,
                  const std::function<bool(std::string_view name, const char* value)>& set);

// What main does: run's exit status, or 1 with the exception's message
// after the program's name on standard error.
int run_main(int argc, char** argv, int (*run)(int, char**));

// The helpers shared by the daemon benchmarks and the soak runs.
#include "bench/daemon/bench_support.h"

#include <libmilter/mfdef.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

// Supplies the benchmark programs' shared pieces: two client identities, one-line renderings of
// milter answers, a mutex-guarded event counter, a median-and-maximum summary, a /proc lookup of a
// supervisor's worker process, an option-pair reader and a main wrapper. Most functions are
// independent; event_count alone holds state, which threads share under its mutex.
const milter_client::client_info internal_client = {"localhost", '4', 40000, "127.0.0.1"};
const milter_client::client_info outside_client = {"mx.example.net", '4', 40000, "192.0.2.10"};

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string describe_answer(const milter_client::response& r) {
    switch (r.code) {
        case SMFIR_CONTINUE:
            return "CONTINUE";
        case SMFIR_REJECT:
            return "REJECT";
        case SMFIR_TEMPFAIL:
            return "TEMPFAIL";
        default:
            return milter_client::describe(r);
    }
}

std::string describe_end(const milter_client::eom_result& r) {
    std::string text = milter_client::describe(r);
    // Trailing newlines go first, so "a\nb\n" becomes "a;b" rather than "a;b;".
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '\n', ';');
    return text;
}

void event_count::add(std::string what) {
    std::lock_guard lock(mutex_);
    ++count_;
    // The count grows on every call, even when the description is dropped; at most kept_ examples
    // are held, in order of arrival.
    if (!what.empty() && examples_.size() < kept_) {
        examples_.push_back(std::move(what));
    }
}

long event_count::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::vector<std::string> event_count::examples() const {
    std::lock_guard lock(mutex_);
    return examples_;
}

std::optional<spread> spread_of(std::vector<double> figures) {
    if (figures.empty()) {
        return std::nullopt;
    }
    std::sort(figures.begin(), figures.end());
    // With an even count the upper middle is taken: figures 4,1,3,2 sort to 1,2,3,4 and give p50 3
    // and max 4.
    return spread{figures[figures.size() / 2], figures.back()};
}

std::optional<pid_t> worker_of(pid_t supervisor) {
    const std::string pid = std::to_string(supervisor);
    // Only the first pid listed in the children file is read, so with several children the first
    // one wins.
    std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
    if (children.is_open()) {
        long child = 0;
        if (children >> child) {
            return static_cast<pid_t>(child);
        }
        // The file exists but is empty: the supervisor has no child at this moment.
        return std::nullopt;
    }
    // A kernel without that file: the process whose parent it is.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries name processes; entries such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("PPid:")) {
                // atol skips the blank after "PPid:" before reading the number.
                if (std::atol(line.c_str() + 5) == supervisor) {
                    return static_cast<pid_t>(std::atol(name.c_str()));
                }
                // A status file has one PPid line, so the rest of it is not read.
                break;
            }
        }
    }
    return std::nullopt;
}

bool read_options(int argc, char** argv,
                  const std::function<bool(std::string_view name, const char* value)>& set) {
    // Pairs start at argv[1]; with no arguments the loop never runs and the result is true.
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc || !set(argv[i], argv[i + 1])) {
            return false;
        }
    }
    return true;
}

int run_main(int argc, char** argv, int (*run)(int, char**)) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception are caught here; any other kind leaves
        // run_main.
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}

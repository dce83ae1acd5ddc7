// What restarts of the filter cost an MTA that opens a new milter
// connection for every message, as Postfix does for every SMTP session.
// Client threads loop: connect to the filter's UNIX-domain socket,
// negotiate, run one SMTP session with one message, close. Sessions take
// turns between an internal client whose sender must come back tagged and
// an outside client's bounce to a valid tag, which must be accepted and
// replaced by the plain address. Meanwhile the filter is restarted, in one
// of three ways:
//
//   supervisor             vellicor -A; the worker is killed (SIGKILL) once
//                          it has served for the interval, and the
//                          supervisor starts the next one.
//   activation-at-once     the benchmark holds the listening socket for the
//                          whole run, as a service manager's socket unit
//                          does, and passes it to each filter it starts
//                          (LISTEN_FDS, descriptor 3). Every interval the
//                          filter gets SIGTERM and the next one is started
//                          at once, while the old one is still finishing.
//   activation-after-exit  the same, but the next filter is started only
//                          once the old one has exited, as a service
//                          manager's restart does.
//
// Each attempt is one of: ok; refused (connect() failed with ECONNREFUSED
// or ENOENT: nothing listened); a started message lost (the connection was
// cut, or the message temp-failed, after MAIL FROM had been answered); cut
// before MAIL FROM (the connection was cut, or temp-failed, before the
// message began); or another error (a wrong verdict, or any other failure).
// Only the last kind is a fault of the filter's logic; the others are what
// an MTA answers with a 451 and sends again later. A client goes on with a
// fresh connection at once, except after a refusal or another error, where
// it pauses first (--retry-pause-ms, 1 ms by default) rather than spin: the
// count of refusals is then about the time nothing listened, in
// milliseconds, times the clients, and the spells of refusals that each
// client saw are timed as well.
//
//   restart_soak [--scenario all|supervisor|activation|activation-at-once|
//                            activation-after-exit]
//                [--seconds S] [--concurrency C] [--restart-every-ms MS]
//                [--retry-pause-ms MS] [--vellicor PATH]
//
// Every filter runs in a session of its own, as a service manager starts
// it. A filter on a passed socket is started without -p; one that still
// requires it is started again with -p naming the passed socket's path,
// and a scenario in which the filter replaces that socket with one of its
// own is not run. Besides the counts, a run shows the attempts that kept
// the MTA waiting over a second and how long the filters took to exit
// after SIGTERM.
//
// The supervisor paces the restarts of a worker that ran less than a
// second, so an interval below 1000 ms slows the supervisor's restarts
// down. The exit status is 0 when every scenario ran and none had another
// error. This is a measurement to run by hand, not a test; its figures
// are read, not asserted.
#include <fcntl.h>
#include <libmilter/mfdef.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/daemon/bench_support.h"
#include "tests/protocol/filter_process.h"
#include "tests/protocol/milter_client.h"
#include "tests/protocol/prvs_oracle.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;
using milliseconds = std::chrono::milliseconds;
using milter_client::milter_connection;
using milter_client::response;

enum class scenario { supervisor, activation_at_once, activation_after_exit };

constexpr scenario all_scenarios[] = {scenario::supervisor, scenario::activation_at_once,
                                      scenario::activation_after_exit};

const char* scenario_name(scenario s) {
    switch (s) {
        case scenario::supervisor:
            return "supervisor";
        case scenario::activation_at_once:
            return "activation-at-once";
        case scenario::activation_after_exit:
            return "activation-after-exit";
    }
    return "?";
}

struct run_options {
    std::vector<scenario> scenarios;
    std::chrono::seconds duration{30};
    int concurrency = 4;
    milliseconds restart_every{1000};
    milliseconds retry_pause{1};
    std::string vellicor = VELLICOR_BINARY;
};

// Given to the filter on its command line, so that the expected tags do
// not hang on its defaults.
constexpr int key_number = 0;
constexpr unsigned ttl_days = 7;
// Long enough for a connection queued on the listening socket to wait out
// a filter that is stopping and the start of the next one.
constexpr auto io_timeout = std::chrono::seconds(30);
constexpr auto start_limit = std::chrono::seconds(60);
// How long a filter may take to exit after SIGTERM before it is killed;
// a graceful stop finishes the messages in hand within 30 s.
constexpr auto stop_limit = std::chrono::seconds(60);
// The supervisor takes a worker that ran less than a second for a quick
// death and waits before the next start; the kill comes this long after
// the interval so that a worker that ran exactly the interval is not.
constexpr auto pacing_margin = milliseconds(20);
constexpr std::size_t examples_kept = 3;

// The text of a file from offset on, its last line break left out.
std::string read_text(const std::string& path, std::uintmax_t offset = 0) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream out;
    out << in.rdbuf();
    std::string text = out.str();
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// The size of a file, where what a process appends to it begins.
std::uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// ---- what the clients saw

enum class outcome { ok, refused, lost_started, cut_before, other };

void print_examples(const event_count& attempts) {
    for (const std::string& e : attempts.examples()) {
        std::printf("      e.g. %s\n", e.c_str());
    }
}

// How long a client's connections were refused in a row: from its first
// refused attempt to the start of its next attempt that connected.
class refusal_spells {
  public:
    void add(double ms) {
        std::lock_guard lock(mutex_);
        ms_.push_back(ms);
    }

    void print() const {
        std::lock_guard lock(mutex_);
        if (const std::optional<spread> s = spread_of(ms_)) {
            std::printf("      refused in spells of p50 %.1f ms, max %.1f ms (%zu spells)\n",
                        s->p50, s->max, ms_.size());
        }
    }

  private:
    mutable std::mutex mutex_;
    std::vector<double> ms_;
};

// The attempts that kept the MTA waiting: those that took over a second.
class slow_attempts {
  public:
    void add(double ms) {
        std::lock_guard lock(mutex_);
        ++count_;
        longest_ = std::max(longest_, ms);
    }

    void print() const {
        std::lock_guard lock(mutex_);
        if (count_ > 0) {
            std::printf("  attempts over 1 s:          %ld (the longest %.0f ms)\n", count_,
                        longest_);
        }
    }

  private:
    mutable std::mutex mutex_;
    long count_ = 0;
    double longest_ = 0;
};

struct tally {
    refusal_spells spells;
    slow_attempts slow;
    event_count ok{examples_kept};
    event_count refused{examples_kept};
    event_count lost_started{examples_kept};
    event_count cut_before{examples_kept};
    event_count other{examples_kept};

    event_count& of(outcome o) {
        switch (o) {
            case outcome::ok:
                return ok;
            case outcome::refused:
                return refused;
            case outcome::lost_started:
                return lost_started;
            case outcome::cut_before:
                return cut_before;
            case outcome::other:
                break;
        }
        return other;
    }
};

// The figures of one scenario, for the closing table.
struct scenario_result {
    scenario which = scenario::supervisor;
    bool ran = false;
    std::string not_run;  // why not, when it did not run
    double seconds = 0;
    long ok = 0;
    long refused = 0;
    long lost_started = 0;
    long cut_before = 0;
    long other = 0;
    long restarts = 0;

    double rate() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
};

// ---- one client

struct attempt_result {
    outcome what = outcome::ok;
    std::string detail;
};

// The tag the filter gives plain on a message sent today, or on one sent
// yesterday should the day have turned during the attempt.
bool tagged_today(const std::string& tagged, const std::string& plain, const std::string& key) {
    const unsigned today = prvs_oracle::day_of(std::time(nullptr));
    for (const unsigned sent : {today, (today + 999) % 1000}) {
        if (tagged ==
            prvs_oracle::standard_address(key_number, (sent + ttl_days) % 1000, plain, key)) {
            return true;
        }
    }
    return false;
}

class load_client {
  public:
    load_client(const std::string& socket, const std::string& key, int id)
        : socket_(socket), key_(key), id_(id) {}

    attempt_result attempt() {
        const long n = sent_++;
        const bool signing = (n + id_) % 2 == 0;
        const std::string queue_id = "R" + std::to_string(id_) + "Q" + std::to_string(n);
        const std::string plain = (signing ? "sender" : "bounced") + std::to_string(id_) + "-" +
                                  std::to_string(n) + "@example.com";
        const unsigned expiry = (prvs_oracle::day_of(std::time(nullptr)) + ttl_days) % 1000;
        const std::string tagged =
            signing ? std::string()
                    : prvs_oracle::standard_address(key_number, expiry, plain, key_);

        // How far the message got decides what a cut costs.
        enum class phase { connecting, before_mail, after_mail } at = phase::connecting;
        try {
            milter_connection conn(socket_, io_timeout);
            at = phase::before_mail;
            conn.negotiate();
            conn.macros(SMFIC_CONNECT, {{"j", "mx.restart.example"}});
            const response c = conn.connect(signing ? internal_client : outside_client);
            if (c.code != SMFIR_CONTINUE) {
                return early_answer("connect", c);
            }
            conn.macros(SMFIC_MAIL, {{"i", queue_id}});
            const response m = conn.mail({signing ? "<" + plain + ">" : "<>"});
            if (m.code != SMFIR_CONTINUE) {
                return early_answer("MAIL FROM", m);
            }
            at = phase::after_mail;
            const std::string rcpt = signing ? "<someone@example.net>" : "<" + tagged + ">";
            const response r = conn.rcpt({rcpt});
            if (r.code != SMFIR_CONTINUE) {
                return late_answer("RCPT TO " + rcpt, r);
            }
            if (const auto d = conn.data(); d && d->code != SMFIR_CONTINUE) {
                return late_answer("DATA", *d);
            }
            if (const auto h = conn.eoh(); h && h->code != SMFIR_CONTINUE) {
                return late_answer("end of headers", *h);
            }
            conn.macros(SMFIC_BODYEOB, {{"i", queue_id}});
            const milter_client::eom_result e = conn.eom();
            if (e.final.code != SMFIR_CONTINUE) {
                return late_answer("end of message", e.final);
            }
            attempt_result verdict =
                signing ? judge_signing(e, plain) : judge_bounce(e, tagged, plain);
            try {
                conn.quit();
            } catch (const milter_client::milter_error&) {
                // The message was answered; a restart just now loses nothing.
            }
            return verdict;
        } catch (const milter_client::milter_error& e) {
            const std::string_view what = e.what();
            switch (at) {
                case phase::connecting:
                    if (what.ends_with(std::strerror(ECONNREFUSED)) ||
                        what.ends_with(std::strerror(ENOENT))) {
                        return {outcome::refused, e.what()};
                    }
                    return {outcome::other, e.what()};
                case phase::before_mail:
                    return {outcome::cut_before, e.what()};
                case phase::after_mail:
                    return {outcome::lost_started, plain + ": " + e.what()};
            }
        }
        return {outcome::other, "unreachable"};
    }

  private:
    // An answer other than CONTINUE before the message began: a
    // temporary failure costs the MTA a retry, anything else is wrong.
    static attempt_result early_answer(const std::string& step, const response& r) {
        return {r.code == SMFIR_TEMPFAIL ? outcome::cut_before : outcome::other,
                step + " answered " + describe_answer(r)};
    }

    // The same once MAIL FROM was answered: a temporary failure loses a
    // message that had started.
    static attempt_result late_answer(const std::string& step, const response& r) {
        return {r.code == SMFIR_TEMPFAIL ? outcome::lost_started : outcome::other,
                step + " answered " + describe_answer(r)};
    }

    attempt_result judge_signing(const milter_client::eom_result& e,
                                 const std::string& plain) const {
        if (e.changes.size() == 1 && e.changes[0].code == SMFIR_CHGFROM &&
            !e.changes[0].args.empty() && tagged_today(e.changes[0].args[0], plain, key_)) {
            return {};
        }
        return {outcome::other, plain + " not signed as expected: " + describe_end(e)};
    }

    static attempt_result judge_bounce(const milter_client::eom_result& e,
                                       const std::string& tagged, const std::string& plain) {
        const bool replaced = e.changes.size() == 2 && e.changes[0].code == SMFIR_DELRCPT &&
                              e.changes[0].args == std::vector<std::string>{"<" + tagged + ">"} &&
                              e.changes[1].code == SMFIR_ADDRCPT &&
                              e.changes[1].args == std::vector<std::string>{plain};
        if (replaced) {
            return {};
        }
        return {outcome::other, "bounce to " + tagged + ": " + describe_end(e)};
    }

    std::string socket_;
    std::string key_;
    int id_;
    long sent_ = 0;
};

// The client threads of one scenario: they run from construction until
// finish().
class client_pool {
  public:
    client_pool(const run_options& opts, const std::string& socket, const std::string& key,
                tally& counts)
        : started_(clock_type::now()) {
        for (int id = 0; id < opts.concurrency; ++id) {
            threads_.emplace_back([this, &opts, &counts, socket, key, id] {
                load_client client(socket, key, id);
                bool refusing = false;
                time_point refused_since;
                while (!stop_.load()) {
                    const time_point begun = clock_type::now();
                    attempt_result r = client.attempt();
                    const double ms = seconds_between(begun, clock_type::now()) * 1000;
                    if (ms > 1000) {
                        counts.slow.add(ms);
                        r.detail += " (after " + std::to_string(std::lround(ms)) + " ms)";
                    }
                    counts.of(r.what).add(r.detail);
                    if (r.what == outcome::refused) {
                        if (!refusing) {
                            refusing = true;
                            refused_since = begun;
                        }
                    } else if (refusing) {
                        counts.spells.add(seconds_between(refused_since, begun) * 1000);
                        refusing = false;
                    }
                    if (r.what == outcome::refused || r.what == outcome::other) {
                        std::this_thread::sleep_for(opts.retry_pause);
                    }
                }
            });
        }
    }

    ~client_pool() { finish(); }
    client_pool(const client_pool&) = delete;
    client_pool& operator=(const client_pool&) = delete;

    // Stops the clients after the attempts in hand; the seconds they ran.
    double finish() {
        if (!threads_.empty()) {
            stop_ = true;
            elapsed_ = seconds_between(started_, clock_type::now());
            threads_.clear();
        }
        return elapsed_;
    }

  private:
    std::atomic<bool> stop_{false};
    time_point started_;
    double elapsed_ = 0;
    std::vector<std::jthread> threads_;
};

// ---- the filter processes

// A private directory with a key file, removed at the end.
class work_dir {
  public:
    work_dir() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "vellicor-restart-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            throw std::runtime_error(std::string("mkdtemp(): ") + std::strerror(errno));
        }
        path_ = templ;
        key_ = filter_process::random_key();
        std::ofstream out(key_file());
        out << key_ << "\n";
        out.close();
        ::chmod(key_file().c_str(), 0600);
    }
    ~work_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    work_dir(const work_dir&) = delete;
    work_dir& operator=(const work_dir&) = delete;

    std::string key_file() const { return path_ + "/key"; }
    std::string socket() const { return path_ + "/milter.sock"; }
    // Where each filter's standard output and error go.
    std::string log() const { return path_ + "/filter.log"; }
    const std::string& key() const { return key_; }

  private:
    std::string path_;
    std::string key_;
};

// The arguments every filter gets: foreground, the private key, and the
// key number and lifetime the expected tags are computed with.
std::vector<std::string> filter_args(const work_dir& dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-f",
                                     "-k",
                                     dir.key_file(),
                                     "-v",
                                     std::to_string(key_number),
                                     "-t",
                                     std::to_string(ttl_days)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Writes v in decimal at out, with a terminating NUL; safe between fork
// and exec.
void write_decimal(char* out, long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0) {
        *out++ = digits[--n];
    }
    *out = '\0';
}

// Starts the filter as a service manager does: in a session of its own,
// standard input from /dev/null, standard output and error appended to
// log. With listen_fd it gets that socket as descriptor 3 and LISTEN_FDS=1,
// LISTEN_PID=its own process id. Call it from the main thread: the child
// dies with the thread that forked it.
pid_t start_filter(const std::string& binary, const std::vector<std::string>& args,
                   const std::string& log, int listen_fd) {
    std::vector<std::string> argv_text = {binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("LISTEN_") && !entry.starts_with("NOTIFY_SOCKET=")) {
            env_text.emplace_back(entry);
        }
    }
    std::size_t pid_entry = 0;
    if (listen_fd >= 0) {
        env_text.emplace_back("LISTEN_FDS=1");
        pid_entry = env_text.size();
        // Room for the child's process id, written after the fork.
        env_text.push_back("LISTEN_PID=" + std::string(24, '0'));
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    char* const pid_value = listen_fd >= 0 ? envp[pid_entry] + std::strlen("LISTEN_PID=") : nullptr;

    const int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int nullfd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logfd < 0 || nullfd < 0) {
        const int error = errno;
        if (logfd >= 0) {
            ::close(logfd);
        }
        if (nullfd >= 0) {
            ::close(nullfd);
        }
        throw std::runtime_error(std::string("open(): ") + std::strerror(error));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setsid();
        ::dup2(nullfd, 0);
        ::dup2(logfd, 1);
        ::dup2(logfd, 2);
        if (listen_fd >= 0) {
            if (listen_fd != 3) {
                ::dup2(listen_fd, 3);
            }
            ::fcntl(3, F_SETFD, 0);
            write_decimal(pid_value, static_cast<long>(::getpid()));
        }
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    const int fork_error = errno;
    ::close(logfd);
    ::close(nullfd);
    if (pid < 0) {
        throw std::runtime_error(std::string("fork(): ") + std::strerror(fork_error));
    }
    return pid;
}

// The waitpid status of pid once it has ended, waiting at most limit.
std::optional<int> wait_exit(pid_t pid, milliseconds limit) {
    const time_point deadline = clock_type::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return status;
        }
        if (clock_type::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// SIGTERM, a graceful wait, then SIGKILL: false when it had to be killed.
bool stop_filter(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (wait_exit(pid, stop_limit)) {
        return true;
    }
    ::kill(pid, SIGKILL);
    wait_exit(pid, std::chrono::seconds(5));
    return false;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("killed by ") + ::strsignal(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// Sleeps until t or the deadline, whichever comes first; false at the
// deadline.
bool sleep_until_before(time_point t, time_point deadline) {
    std::this_thread::sleep_until(std::min(t, deadline));
    return clock_type::now() < deadline;
}

// A milter connection that negotiates: some filter serves the socket.
bool negotiates(const std::string& socket, milliseconds timeout) {
    try {
        milter_connection probe(socket, timeout);
        probe.negotiate();
        probe.quit();
        return true;
    } catch (const milter_client::milter_error&) {
        return false;
    }
}

// Stop times after SIGTERM, and how the filters ended.
class stop_record {
  public:
    void add(double ms, int status) {
        ms_.push_back(ms);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++unclean_;
            if (first_unclean_.empty()) {
                first_unclean_ = describe_status(status);
            }
        }
    }
    void add_killed() { ++killed_; }

    void print() const {
        std::printf("  filters stopped by SIGTERM: %zu", ms_.size());
        if (const std::optional<spread> s = spread_of(ms_)) {
            std::printf(" (exited after p50 %.0f ms, max %.0f ms)", s->p50, s->max);
        }
        std::printf("\n");
        if (unclean_ > 0) {
            std::printf("  of which ended otherwise than with exit status 0: %ld (e.g. %s)\n",
                        unclean_, first_unclean_.c_str());
        }
        if (killed_ > 0) {
            std::printf("  killed after %lld s without exiting: %ld\n",
                        static_cast<long long>(stop_limit.count()), killed_);
        }
    }

  private:
    std::vector<double> ms_;
    long unclean_ = 0;
    long killed_ = 0;
    std::string first_unclean_;
};

// ---- the scenarios

void print_counts(const tally& counts, const scenario_result& r) {
    std::printf("  messages ok:                %ld\n", r.ok);
    std::printf("  connections refused:        %ld\n", r.refused);
    print_examples(counts.refused);
    counts.spells.print();
    std::printf("  started messages lost:      %ld (cut or temp-failed after MAIL FROM)\n",
                r.lost_started);
    print_examples(counts.lost_started);
    std::printf("  cut before MAIL FROM:       %ld (cut or temp-failed before the message)\n",
                r.cut_before);
    print_examples(counts.cut_before);
    std::printf("  other errors:               %ld\n", r.other);
    print_examples(counts.other);
    counts.slow.print();
    std::printf("  restarts done:              %ld\n", r.restarts);
    std::printf("  messages/s:                 %.0f (over %.1f s)\n", r.rate(), r.seconds);
}

void take_counts(const tally& counts, scenario_result& r) {
    r.ran = true;
    r.ok = counts.ok.count();
    r.refused = counts.refused.count();
    r.lost_started = counts.lost_started.count();
    r.cut_before = counts.cut_before.count();
    r.other = counts.other.count();
}

// vellicor -A; the worker is killed once it has served for the interval.
scenario_result run_supervisor(const run_options& opts) {
    scenario_result result;
    result.which = scenario::supervisor;
    std::printf(
        "supervisor: %s -A, the worker killed (SIGKILL) after %lld ms of service, %d "
        "clients, %lld s\n",
        opts.vellicor.c_str(), static_cast<long long>(opts.restart_every.count()), opts.concurrency,
        static_cast<long long>(opts.duration.count()));
    std::fflush(stdout);
    work_dir dir;
    const pid_t supervisor = start_filter(
        opts.vellicor, filter_args(dir, {"-A", "-p", "unix:" + dir.socket()}), dir.log(), -1);
    if (!filter_process::wait_for_socket(dir.socket(), start_limit)) {
        ::kill(supervisor, SIGKILL);
        wait_exit(supervisor, std::chrono::seconds(5));
        result.not_run = "the filter did not start serving; it printed: " + read_text(dir.log());
        std::printf("  %s\n", result.not_run.c_str());
        return result;
    }

    tally counts;
    std::string failure;
    bool supervisor_ended = false;
    {
        client_pool clients(opts, dir.socket(), dir.key(), counts);
        const time_point deadline = clock_type::now() + opts.duration;
        std::optional<pid_t> last;
        while (clock_type::now() < deadline) {
            // The next worker: the dead one stays listed until it is reaped.
            std::optional<pid_t> worker;
            const time_point looked = clock_type::now();
            while (!(worker = worker_of(supervisor)) || worker == last) {
                if (const std::optional<int> status = wait_exit(supervisor, milliseconds(0))) {
                    supervisor_ended = true;
                    failure = "the supervisor ended (" + describe_status(*status) + ")";
                    break;
                }
                if (clock_type::now() - looked > start_limit) {
                    failure = "no worker came up within 60 s of a kill";
                    break;
                }
                std::this_thread::sleep_for(milliseconds(1));
            }
            if (!failure.empty()) {
                break;
            }
            const time_point seen = clock_type::now();
            if (!sleep_until_before(seen + opts.restart_every + pacing_margin, deadline)) {
                break;
            }
            ::kill(*worker, SIGKILL);
            ++result.restarts;
            last = worker;
        }
        result.seconds = clients.finish();
    }
    take_counts(counts, result);
    if (!failure.empty()) {
        counts.other.add(failure);
        ++result.other;
    }
    const std::optional<pid_t> worker = worker_of(supervisor);
    if (!supervisor_ended && !stop_filter(supervisor)) {
        if (worker) {
            ::kill(*worker, SIGKILL);
        }
        std::printf("  the supervisor did not exit on SIGTERM\n");
    }
    print_counts(counts, result);
    return result;
}

// A listening UNIX-domain socket at path, as a socket unit holds it.
int listen_at(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket(): ") + std::strerror(errno));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("bind()/listen(" + path + "): " + std::strerror(error));
    }
    return fd;
}

class descriptor {
  public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() { ::close(fd_); }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The inode at path: the socket file stays the one the benchmark bound as
// long as no filter replaces it with a socket of its own.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A filter started on the passed socket serves it, or why not. Without -p
// first; a filter that requires it is started again with -p naming the
// passed socket's path.
std::string start_on_passed_socket(const run_options& opts, const work_dir& dir, int listen_fd,
                                   std::vector<std::string>& args, pid_t& pid) {
    for (const bool with_p : {false, true}) {
        args = filter_args(dir, with_p ? std::vector<std::string>{"-p", "unix:" + dir.socket()}
                                       : std::vector<std::string>{});
        const std::uintmax_t printed_from = size_of(dir.log());
        pid = start_filter(opts.vellicor, args, dir.log(), listen_fd);
        const time_point deadline = clock_type::now() + start_limit;
        std::optional<int> ended;
        while (!(ended = wait_exit(pid, milliseconds(0))) && clock_type::now() < deadline) {
            if (negotiates(dir.socket(), milliseconds(200))) {
                return "";
            }
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            wait_exit(pid, std::chrono::seconds(5));
            return "the filter did not serve the passed socket within 60 s";
        }
        if (!with_p) {
            std::printf("  without -p the filter ended (%s); started again with -p\n",
                        describe_status(*ended).c_str());
        } else {
            return "the filter ended (" + describe_status(*ended) +
                   "); it printed: " + read_text(dir.log(), printed_from);
        }
    }
    return "";
}

// A filter on the benchmark's own listening socket, stopped with SIGTERM
// every interval and followed by the next one, at once or once it exited.
scenario_result run_activation(const run_options& opts, bool after_exit) {
    scenario_result result;
    result.which = after_exit ? scenario::activation_after_exit : scenario::activation_at_once;
    std::printf(
        "%s: %s on a passed socket (LISTEN_FDS), SIGTERM every %lld ms, the next filter "
        "started %s, %d clients, %lld s\n",
        scenario_name(result.which), opts.vellicor.c_str(),
        static_cast<long long>(opts.restart_every.count()),
        after_exit ? "once the old one exited" : "at once", opts.concurrency,
        static_cast<long long>(opts.duration.count()));
    std::fflush(stdout);
    work_dir dir;
    const descriptor listening(listen_at(dir.socket()));
    const ino_t bound = inode_of(dir.socket());

    std::vector<std::string> args;
    pid_t current = -1;
    if (std::string why = start_on_passed_socket(opts, dir, listening.get(), args, current);
        !why.empty()) {
        result.not_run = why;
        std::printf("  %s\n", why.c_str());
        return result;
    }
    if (inode_of(dir.socket()) != bound) {
        stop_filter(current);
        result.not_run =
            "the filter replaced the passed socket with one of its own: it does not take a "
            "socket passed with LISTEN_FDS";
        std::printf("  %s\n", result.not_run.c_str());
        return result;
    }

    tally counts;
    stop_record stops;
    struct stopping {
        pid_t pid;
        time_point termed;
    };
    std::vector<stopping> old;
    // Reaps the old filters that have exited; with wait, all of them.
    auto reap = [&](bool wait) {
        for (auto it = old.begin(); it != old.end();) {
            const milliseconds left = wait ? std::chrono::duration_cast<milliseconds>(std::max(
                                                 clock_type::duration::zero(),
                                                 it->termed + stop_limit - clock_type::now()))
                                           : milliseconds(0);
            if (const std::optional<int> status = wait_exit(it->pid, left)) {
                stops.add(seconds_between(it->termed, clock_type::now()) * 1000, *status);
                it = old.erase(it);
            } else if (clock_type::now() - it->termed > stop_limit) {
                ::kill(it->pid, SIGKILL);
                wait_exit(it->pid, std::chrono::seconds(5));
                stops.add_killed();
                it = old.erase(it);
            } else {
                ++it;
            }
        }
    };
    {
        client_pool clients(opts, dir.socket(), dir.key(), counts);
        const time_point deadline = clock_type::now() + opts.duration;
        time_point started = clock_type::now();
        for (;;) {
            // Every 5 ms: reap, and notice a filter that ended by itself.
            bool due = false;
            while (!(due = clock_type::now() >= started + opts.restart_every) &&
                   clock_type::now() < deadline) {
                std::this_thread::sleep_for(milliseconds(5));
                reap(false);
                if (const std::optional<int> status = wait_exit(current, milliseconds(0))) {
                    counts.other.add("a filter ended without being asked to (" +
                                     describe_status(*status) + ")");
                    current = start_filter(opts.vellicor, args, dir.log(), listening.get());
                    started = clock_type::now();
                }
            }
            if (!due) {
                break;
            }
            old.push_back({current, clock_type::now()});
            ::kill(current, SIGTERM);
            if (after_exit) {
                reap(true);
            }
            current = start_filter(opts.vellicor, args, dir.log(), listening.get());
            started = clock_type::now();
            ++result.restarts;
        }
        result.seconds = clients.finish();
    }
    old.push_back({current, clock_type::now()});
    ::kill(current, SIGTERM);
    reap(true);
    take_counts(counts, result);
    if (inode_of(dir.socket()) != bound) {
        counts.other.add("the socket file was replaced during the run");
        ++result.other;
    }
    print_counts(counts, result);
    stops.print();
    return result;
}

// ---- the run

int usage(const char* prog) {
    std::fprintf(stderr,
                 "usage: %s [--scenario all|supervisor|activation|activation-at-once|\n"
                 "                      activation-after-exit]\n"
                 "       [--seconds S] [--concurrency C] [--restart-every-ms MS]\n"
                 "       [--retry-pause-ms MS] [--vellicor PATH]\n",
                 prog);
    return 64;
}

std::optional<run_options> parse(int argc, char** argv) {
    run_options o;
    std::string which = "all";
    const bool known = read_options(argc, argv, [&](std::string_view a, const char* v) {
        if (a == "--scenario") {
            which = v;
        } else if (a == "--seconds") {
            o.duration = std::chrono::seconds(std::max(1L, std::atol(v)));
        } else if (a == "--concurrency") {
            o.concurrency = std::max(1, std::atoi(v));
        } else if (a == "--restart-every-ms") {
            o.restart_every = milliseconds(std::max(100L, std::atol(v)));
        } else if (a == "--retry-pause-ms") {
            o.retry_pause = milliseconds(std::max(0L, std::atol(v)));
        } else if (a == "--vellicor") {
            o.vellicor = v;
        } else {
            return false;
        }
        return true;
    });
    if (!known) {
        return std::nullopt;
    }
    if (which == "all") {
        o.scenarios.assign(std::begin(all_scenarios), std::end(all_scenarios));
    } else if (which == "activation") {
        o.scenarios = {scenario::activation_at_once, scenario::activation_after_exit};
    } else {
        for (const scenario s : all_scenarios) {
            if (which == scenario_name(s)) {
                o.scenarios = {s};
            }
        }
        if (o.scenarios.empty()) {
            return std::nullopt;
        }
    }
    return o;
}

int run(int argc, char** argv) {
    const std::optional<run_options> parsed = parse(argc, argv);
    if (!parsed) {
        return usage(argv[0]);
    }
    const run_options& opts = *parsed;
    std::printf(
        "restart soak: a new milter connection per message, a pause of %lld ms after "
        "a refusal\n",
        static_cast<long long>(opts.retry_pause.count()));
    std::vector<scenario_result> results;
    for (const scenario s : opts.scenarios) {
        results.push_back(s == scenario::supervisor
                              ? run_supervisor(opts)
                              : run_activation(opts, s == scenario::activation_after_exit));
        std::fflush(stdout);
    }

    std::printf("\n%-22s %9s %8s %13s %11s %6s %9s %8s\n", "scenario", "ok", "refused",
                "started-lost", "cut-before", "other", "restarts", "msg/s");
    bool faultless = true;
    for (const scenario_result& r : results) {
        if (!r.ran) {
            const std::string first_line = r.not_run.substr(0, r.not_run.find('\n'));
            std::printf("%-22s not run: %s\n", scenario_name(r.which), first_line.c_str());
            faultless = false;
            continue;
        }
        std::printf("%-22s %9ld %8ld %13ld %11ld %6ld %9ld %8.0f\n", scenario_name(r.which), r.ok,
                    r.refused, r.lost_started, r.cut_before, r.other, r.restarts, r.rate());
        faultless = faultless && r.other == 0;
    }
    return faultless ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    return run_main(argc, argv, run);
}

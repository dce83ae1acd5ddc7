// Reloads and worker restarts under load, over a long run. Starts vellicor
// with its auto-restart supervisor (-A) and keeps it busy with C milter
// connections that sign and verify, while one thread rotates the key with a
// reload every --reload-every-ms and another kills the worker (SIGKILL)
// every --kill-every-ms. The point is that no routine operation loses mail:
// a worker that the supervisor starts again must serve the settings of the
// last reload, not those of start-up.
//
// Each reload is a generation: a fresh random key under the next key
// number (0 to 9, then 0 again), a KeyList naming only the key of the
// generation before, and a configuration naming both; the files are
// replaced whole (written aside, then renamed over the old ones) and then
// the supervisor gets SIGUSR1. A key list of its own for each key number
// means that a reload reading its files late still finds a set that fits
// together. Since every generation has a new secret, a tag says which
// generation's settings made it, even when the key number comes round again.
//
// The daemon holds one set of settings per SMTP session, from negotiation
// (or the connect after SMFIC_QUIT_NC) to close. A session is judged by
// what may be in force when it opened: the generations from the last one
// asked for a grace window before the session began (a worker reloads a
// moment after the signal) to the last one asked for by the time the
// connect step was answered.
//
//   signing    an internal client's sender must come back tagged with the
//              key of one of those generations, or, for a session that
//              opened while a restarted worker was coming up, of the one in
//              force a grace window before the kill. A tag of any other key
//              is a tag made with a stale key: a restarted worker that
//              serves the start-up settings makes those.
//   verifying  an outside client's bounce to a tag of today made with the
//              current key or with the retired one on the list (taking
//              turns) must be accepted at RCPT and replaced by the plain
//              address at end of message; a refusal is a verification
//              error. Current means the last generation asked for a grace
//              window before the session began; while a newer one may be
//              taking over, only that key is used, since the newer list no
//              longer names the one before it. A session during which two
//              reloads may have taken effect is sent but not judged.
//
// A connection cut by a worker kill, or refused while the supervisor
// starts the next worker (it removes the dead worker's socket and the new
// one makes it again), counts as lost to a kill, and its message is sent
// again on a fresh connection after a short pause. Connections carry one
// to three sessions (SMFIC_QUIT_NC between them) of one to three messages;
// sessions take turns between the two kinds.
//
//   reload_soak [--messages N] [--concurrency C] [--reload-every-ms MS]
//               [--kill-every-ms MS] [--grace-ms MS] [--vellicor PATH]
//
// The grace window is half the reload interval, at most 500 ms, unless
// given. The exit status is 0 when no bounce was refused, no tag was made
// with a stale key and nothing else went wrong. This is a measurement to
// run by hand, not a test.
#include <libmilter/mfdef.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/daemon/bench_support.h"
#include "tests/protocol/filter_process.h"
#include "tests/protocol/milter_client.h"
#include "tests/protocol/prvs_oracle.h"

namespace {

using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;
using milliseconds = std::chrono::milliseconds;
using milter_client::milter_connection;

struct soak_options {
    long messages = 1'000'000;
    int concurrency = 16;
    milliseconds reload_every{1000};
    milliseconds kill_every{10000};
    std::optional<milliseconds> grace;
    std::string vellicor = VELLICOR_BINARY;
};

constexpr int key_numbers = 10;
// The daemon's default SignatureTTL, in days.
constexpr unsigned ttl_days = 7;
constexpr auto io_timeout = std::chrono::seconds(10);
// How long a restarted worker may take before the run gives up.
constexpr auto restart_limit = std::chrono::seconds(30);
// A connection opened this long after the next worker was found serving is
// not one that the kill could have cut or refused.
constexpr auto restart_slack = std::chrono::seconds(1);
constexpr auto retry_pause = milliseconds(10);
constexpr auto progress_every = std::chrono::seconds(30);
constexpr std::size_t examples_kept = 5;

// ---- the files of one generation

std::string key_path(const std::string& dir, int key_number) {
    return dir + "/key-" + std::to_string(key_number);
}

std::string list_path(const std::string& dir, int key_number) {
    return dir + "/keylist-" + std::to_string(key_number);
}

int retired_number(int key_number) {
    return (key_number + key_numbers - 1) % key_numbers;
}

// The list of the settings with key_number: the key before it, only.
std::string list_text(const std::string& dir, int key_number) {
    const int retired = retired_number(key_number);
    return std::to_string(retired) + " " + key_path(dir, retired) + "\n";
}

std::string config_text(const std::string& dir, int key_number) {
    return "KeyFile " + key_path(dir, key_number) + "\nKeyVersion " + std::to_string(key_number) +
           "\nKeyList " + list_path(dir, key_number) + "\n";
}

// Writes the content aside and renames it over path, so that a reader sees
// the old file or the new one, never half of one. The directory is the
// filter's private one (mode 0700).
void replace_file(const std::string& path, const std::string& content) {
    const std::string aside = path + ".new";
    {
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        if (!out) {
            throw std::runtime_error("cannot write " + aside);
        }
    }
    std::filesystem::rename(aside, path);
}

// ---- what the run did, for judging the daemon's answers

// The settings of one reload, or of start-up (number 0), or the key
// retired before start-up (number -1).
struct generation {
    int number = 0;
    int key_number = 0;
    std::string key;
    time_point requested;  // when SIGUSR1 was sent; start-up: before the start
};

class key_history {
  public:
    void add(generation g) {
        std::lock_guard lock(mutex_);
        gens_.push_back(std::move(g));
    }

    // The newest generation asked for at or before t.
    int in_force_at(time_point t) const {
        std::lock_guard lock(mutex_);
        for (auto it = gens_.rbegin(); it != gens_.rend(); ++it) {
            if (it->number >= 0 && it->requested <= t) {
                return it->number;
            }
        }
        return 0;
    }

    generation get(int number) const {
        std::lock_guard lock(mutex_);
        return gens_.at(static_cast<std::size_t>(number + 1));
    }

    int latest() const {
        std::lock_guard lock(mutex_);
        return gens_.back().number;
    }

    // The generation from..to (inclusive) whose key made tagged for plain,
    // with an expiry day of a message sent today or yesterday.
    std::optional<int> maker(const std::string& tagged, const std::string& plain, int from,
                             int to) const {
        std::vector<generation> candidates;
        {
            std::lock_guard lock(mutex_);
            for (const generation& g : gens_) {
                if (g.number >= from && g.number <= to) {
                    candidates.push_back(g);
                }
            }
        }
        const unsigned today = prvs_oracle::day_of(std::time(nullptr));
        for (const generation& g : candidates) {
            for (const unsigned sent : {today, (today + 999) % 1000}) {
                const unsigned expiry = (sent + ttl_days) % 1000;
                if (tagged == prvs_oracle::standard_address(g.key_number, expiry, plain, g.key)) {
                    return g.number;
                }
            }
        }
        return std::nullopt;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<generation> gens_;  // in order, from number -1
};

struct worker_kill {
    time_point killed;
    std::optional<time_point> serving;  // when the next worker accepted a connection
};

class kill_history {
  public:
    std::size_t add(time_point killed) {
        std::lock_guard lock(mutex_);
        kills_.push_back({killed, std::nullopt});
        return kills_.size() - 1;
    }

    void served(std::size_t index, time_point t) {
        std::lock_guard lock(mutex_);
        kills_.at(index).serving = t;
    }

    // Whether a kill can have cut, or refused, a connection opened at
    // opened that failed at failed.
    bool explains(time_point opened, time_point failed) const {
        std::lock_guard lock(mutex_);
        return std::any_of(kills_.begin(), kills_.end(), [&](const worker_kill& k) {
            return k.killed <= failed && (!k.serving || *k.serving + restart_slack >= opened);
        });
    }

    // The first kill whose next worker was still coming up, or had come up
    // no more than grace before, when a session began at begun; the session
    // was answered at pinned.
    std::optional<time_point> restart_near(time_point begun, time_point pinned,
                                           milliseconds grace) const {
        std::lock_guard lock(mutex_);
        for (const worker_kill& k : kills_) {
            if (k.killed <= pinned && (!k.serving || *k.serving + grace >= begun)) {
                return k.killed;
            }
        }
        return std::nullopt;
    }

    std::vector<worker_kill> all() const {
        std::lock_guard lock(mutex_);
        return kills_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<worker_kill> kills_;
};

struct soak_state {
    soak_options opts;
    milliseconds grace{500};
    std::string dir;
    std::string socket;
    pid_t supervisor = -1;
    key_history keys;
    kill_history kills;

    std::atomic<long> next_message{0};
    std::atomic<bool> stop{false};
    std::atomic<int> clients_running{0};

    std::atomic<long> signing_sent{0};
    std::atomic<long> verifying_sent{0};
    std::atomic<long> retired_sent{0};  // verifying, with the retired key
    std::atomic<long> unjudged{0};
    std::atomic<long> sessions{0};
    std::atomic<long> connections{0};
    std::atomic<long> cut_by_kill{0};
    std::atomic<long> refused_by_kill{0};
    std::atomic<int> reloads{0};

    event_count verification_errors{examples_kept};
    event_count stale_tags{examples_kept};
    event_count other_errors{examples_kept};
};

std::string describe_generation(const soak_state& st, int number) {
    const generation g = st.keys.get(number);
    const std::string key = "key number " + std::to_string(g.key_number);
    return number == 0  ? "the start-up key (" + key + ")"
           : number < 0 ? "the key retired before start-up (" + key + ")"
                        : "the key of reload " + std::to_string(number) + " (" + key + ")";
}

std::string describe_range(int low, int high) {
    return low == high ? "reload " + std::to_string(low)
                       : "reloads " + std::to_string(low) + " to " + std::to_string(high);
}

// ---- the threads

// Sleeps until t; false when asked to stop first.
bool sleep_until(std::stop_token stop, time_point t) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
}

void reload_loop(std::stop_token stop, soak_state& st) {
    time_point next = clock_type::now() + st.opts.reload_every;
    for (int number = 1; sleep_until(stop, next); ++number) {
        next += st.opts.reload_every;
        generation g{number, number % key_numbers, filter_process::random_key(), {}};
        try {
            replace_file(key_path(st.dir, g.key_number), g.key + "\n");
            replace_file(list_path(st.dir, g.key_number), list_text(st.dir, g.key_number));
            replace_file(st.dir + "/conf", config_text(st.dir, g.key_number));
        } catch (const std::exception& e) {
            st.other_errors.add(std::string("reload ") + std::to_string(number) + ": " + e.what());
            st.stop = true;
            return;
        }
        g.requested = clock_type::now();
        st.keys.add(std::move(g));
        if (::kill(st.supervisor, SIGUSR1) != 0) {
            st.other_errors.add("kill(supervisor, SIGUSR1) failed");
            st.stop = true;
            return;
        }
        ++st.reloads;
    }
}

void kill_loop(std::stop_token stop, soak_state& st) {
    time_point next = clock_type::now() + st.opts.kill_every;
    while (sleep_until(stop, next)) {
        next = std::max(next + st.opts.kill_every, clock_type::now());
        const std::optional<pid_t> worker = worker_of(st.supervisor);
        if (!worker) {
            continue;
        }
        const time_point killed = clock_type::now();
        const std::size_t index = st.kills.add(killed);
        ::kill(*worker, SIGKILL);
        // The next worker is another child (the dead one stays listed until
        // the supervisor reaps it) that accepts a connection.
        bool serving = false;
        while (!stop.stop_requested() && clock_type::now() - killed < restart_limit) {
            const std::optional<pid_t> next_worker = worker_of(st.supervisor);
            if (next_worker && *next_worker != *worker &&
                filter_process::wait_for_socket(st.socket, milliseconds(100))) {
                serving = true;
                break;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
        st.kills.served(index, clock_type::now());
        if (!serving && !stop.stop_requested()) {
            st.other_errors.add("no worker served within 30 s of a kill");
            st.stop = true;
            return;
        }
    }
}

class soak_client {
  public:
    soak_client(soak_state& st, int id)
        : st_(st),
          id_(id),
          rng_(static_cast<unsigned>(id) * 7919u + 17u),
          next_kind_(id % 2 == 0 ? kind::signing : kind::verifying) {}

    void run() {
        std::optional<long> retry;
        while (!st_.stop.load()) {
            long index = 0;
            if (retry) {
                index = *retry;
                retry.reset();
            } else {
                index = st_.next_message++;
                if (index >= st_.opts.messages) {
                    break;
                }
            }
            bool connecting = false;
            try {
                if (!conn_ || messages_left_ == 0) {
                    if (!open_session(connecting)) {
                        continue;
                    }
                }
                --messages_left_;
                if (kind_ == kind::signing) {
                    send_signing(index);
                } else {
                    send_verifying(index);
                }
            } catch (const std::exception& e) {
                const time_point failed = clock_type::now();
                conn_.reset();
                messages_left_ = sessions_left_ = 0;
                if (st_.kills.explains(opened_, failed)) {
                    ++(connecting ? st_.refused_by_kill : st_.cut_by_kill);
                    retry = index;
                    std::this_thread::sleep_for(retry_pause);
                } else {
                    st_.other_errors.add("message " + std::to_string(index) + ": " + e.what());
                }
            }
        }
        if (conn_) {
            try {
                conn_->quit();
            } catch (const std::exception&) {
                // The worker may just have been killed; nothing is lost.
            }
        }
    }

  private:
    enum class kind { signing, verifying };

    // A new SMTP session: on the open connection after SMFIC_QUIT_NC when
    // it has sessions left, else on a new one. False when the daemon
    // refused the client, which is recorded.
    bool open_session(bool& connecting) {
        const time_point begun = clock_type::now();
        if (conn_ && sessions_left_ > 0) {
            conn_->quit_nc();
        } else {
            if (conn_) {
                conn_->quit();
                conn_.reset();
            }
            opened_ = begun;
            connecting = true;
            conn_.emplace(st_.socket, io_timeout);
            connecting = false;
            conn_->negotiate();
            ++st_.connections;
            sessions_left_ = 1 + static_cast<int>(rng_() % 3);
        }
        --sessions_left_;
        kind_ = next_kind_;
        next_kind_ = kind_ == kind::signing ? kind::verifying : kind::signing;
        conn_->macros(SMFIC_CONNECT, {{"j", "mx.soak.example"}});
        const milter_client::response reply =
            conn_->connect(kind_ == kind::signing ? internal_client : outside_client);
        const time_point pinned = clock_type::now();
        ++st_.sessions;
        if (reply.code != SMFIR_CONTINUE) {
            st_.other_errors.add("connect answered " + describe_answer(reply));
            end_connection();
            return false;
        }
        messages_left_ = 1 + static_cast<int>(rng_() % 3);
        low_ = st_.keys.in_force_at(begun - st_.grace);
        high_ = st_.keys.in_force_at(pinned);
        signing_low_ = low_;
        if (const auto killed = st_.kills.restart_near(begun, pinned, st_.grace)) {
            signing_low_ = std::min(low_, st_.keys.in_force_at(*killed - st_.grace));
        }
        return true;
    }

    // After an answer the session cannot go on from.
    void end_connection() {
        if (conn_) {
            try {
                conn_->quit();
            } catch (const std::exception&) {
                // The answer is already judged; a kill just now changes nothing.
            }
            conn_.reset();
        }
        messages_left_ = sessions_left_ = 0;
    }

    milter_client::message make_message(long index, const std::string& sender,
                                        const std::string& recipient) const {
        const std::string queue_id = "S" + std::to_string(id_) + "Q" + std::to_string(index);
        milter_client::message m;
        m.mail_macros = {{"i", queue_id}};
        m.mail_args = {sender};
        m.rcpts = {{recipient}};
        m.eom_macros = {{"i", queue_id}};
        return m;
    }

    void send_signing(long index) {
        const std::string plain = "sender" + std::to_string(index) + "@example.com";
        const milter_client::message_result r = milter_client::send_message(
            *conn_, make_message(index, "<" + plain + ">", "<someone@example.net>"));
        if (!r.eom || r.eom->final.code != SMFIR_CONTINUE || r.eom->changes.size() != 1 ||
            r.eom->changes[0].code != SMFIR_CHGFROM || r.eom->changes[0].args.empty()) {
            st_.other_errors.add(plain + " not signed: mail " + describe_answer(r.mail) +
                                 (r.eom ? ", end " + describe_end(*r.eom) : ""));
            end_connection();
            return;
        }
        ++st_.signing_sent;
        const std::string& tagged = r.eom->changes[0].args[0];
        if (st_.keys.maker(tagged, plain, signing_low_, high_)) {
            return;
        }
        const std::optional<int> made_by = st_.keys.maker(tagged, plain, -1, st_.keys.latest());
        st_.stale_tags.add(
            "tag made with a stale key: " + tagged + ", signed with " +
            (made_by ? describe_generation(st_, *made_by) : std::string("no key of this run")) +
            "; the session opened under " + describe_range(signing_low_, high_));
    }

    void send_verifying(long index) {
        // The current key, or the retired one in turn, when no newer
        // generation can take over during the session.
        int made_by = high_;
        bool judged = true;
        if (high_ == low_) {
            made_by = retired_turn_ ? low_ - 1 : low_;
            retired_turn_ = !retired_turn_;
        } else if (high_ == low_ + 1) {
            made_by = low_;
        } else {
            judged = false;
        }
        const generation g = st_.keys.get(made_by);
        const std::string plain = "bounced" + std::to_string(index) + "@example.com";
        const unsigned expiry = (prvs_oracle::day_of(std::time(nullptr)) + ttl_days) % 1000;
        const std::string tagged =
            prvs_oracle::standard_address(g.key_number, expiry, plain, g.key);
        const milter_client::message_result r =
            milter_client::send_message(*conn_, make_message(index, "<>", "<" + tagged + ">"));
        ++st_.verifying_sent;
        if (made_by < low_) {
            ++st_.retired_sent;
        }
        if (!judged) {
            ++st_.unjudged;
        }
        if (r.mail.code != SMFIR_CONTINUE || r.rcpts.size() != 1) {
            st_.other_errors.add("bounce to " + tagged + ": mail " + describe_answer(r.mail));
            end_connection();
            return;
        }
        if (r.rcpts[0].code != SMFIR_CONTINUE) {
            if (judged) {
                st_.verification_errors.add(
                    "bounce to " + tagged + ", a tag of " + describe_generation(st_, made_by) +
                    ", answered " + describe_answer(r.rcpts[0]) +
                    " at RCPT; the session opened under " + describe_range(low_, high_));
            }
            end_connection();
            return;
        }
        const bool replaced =
            r.eom && r.eom->final.code == SMFIR_CONTINUE && r.eom->changes.size() == 2 &&
            r.eom->changes[0].code == SMFIR_DELRCPT &&
            r.eom->changes[0].args == std::vector<std::string>{"<" + tagged + ">"} &&
            r.eom->changes[1].code == SMFIR_ADDRCPT &&
            r.eom->changes[1].args == std::vector<std::string>{plain};
        if (!replaced) {
            st_.other_errors.add("bounce to " + tagged + ": end of message " +
                                 (r.eom ? describe_end(*r.eom) : std::string("missing")));
            end_connection();
        }
    }

    soak_state& st_;
    int id_;
    std::minstd_rand rng_;
    std::optional<milter_connection> conn_;
    time_point opened_;  // when the open connection was asked for
    int sessions_left_ = 0;
    int messages_left_ = 0;
    kind next_kind_;
    kind kind_ = kind::signing;
    // The generations that may be in force in the session.
    int low_ = 0;
    int high_ = 0;
    int signing_low_ = 0;  // lower still while a restarted worker comes up
    bool retired_turn_ = false;
};

// ---- the run

int usage(const char* prog) {
    std::fprintf(stderr,
                 "usage: %s [--messages N] [--concurrency C] [--reload-every-ms MS]\n"
                 "       [--kill-every-ms MS] [--grace-ms MS] [--vellicor PATH]\n",
                 prog);
    return 64;
}

std::optional<soak_options> parse(int argc, char** argv) {
    soak_options o;
    const bool known = read_options(argc, argv, [&o](std::string_view a, const char* v) {
        if (a == "--messages") {
            o.messages = std::max(1L, std::atol(v));
        } else if (a == "--concurrency") {
            o.concurrency = std::max(1, std::atoi(v));
        } else if (a == "--reload-every-ms") {
            o.reload_every = milliseconds(std::max(10L, std::atol(v)));
        } else if (a == "--kill-every-ms") {
            o.kill_every = milliseconds(std::max(100L, std::atol(v)));
        } else if (a == "--grace-ms") {
            o.grace = milliseconds(std::max(0L, std::atol(v)));
        } else if (a == "--vellicor") {
            o.vellicor = v;
        } else {
            return false;
        }
        return true;
    });
    return known ? std::optional<soak_options>(o) : std::nullopt;
}

void print_restarts(const std::vector<worker_kill>& kills) {
    std::vector<double> ms;
    for (const worker_kill& k : kills) {
        if (k.serving) {
            ms.push_back(seconds_between(k.killed, *k.serving) * 1000);
        }
    }
    std::printf("worker kills: %zu", kills.size());
    if (const std::optional<spread> s = spread_of(std::move(ms))) {
        std::printf(" (serving again after p50 %.0f ms, max %.0f ms)", s->p50, s->max);
    }
    std::printf("\n");
}

void print_faults(const char* title, const event_count& faults) {
    std::printf("%s: %ld\n", title, faults.count());
    for (const std::string& e : faults.examples()) {
        std::printf("    %s\n", e.c_str());
    }
}

int run(int argc, char** argv) {
    const std::optional<soak_options> parsed = parse(argc, argv);
    if (!parsed) {
        return usage(argv[0]);
    }
    soak_state st;
    st.opts = *parsed;
    st.grace = st.opts.grace.value_or(std::min(milliseconds(500), st.opts.reload_every / 2));

    // Start-up: key number 0, with the key retired before it under 9.
    const time_point begin = clock_type::now();
    st.keys.add({-1, retired_number(0), filter_process::random_key(), begin});
    st.keys.add({0, 0, filter_process::random_key(), begin});
    filter_process::options o;
    o.binary = st.opts.vellicor;
    o.args = {"-A", "-f", "-p", "unix:{socket}", "-c", "{dir}/conf"};
    o.files = {{"key-" + std::to_string(retired_number(0)), st.keys.get(-1).key + "\n"},
               {"key-0", st.keys.get(0).key + "\n"},
               {"keylist-0", list_text("{dir}", 0)},
               {"conf", config_text("{dir}", 0)}};
    filter_process::running_filter daemon(o);
    st.dir = daemon.dir();
    st.socket = daemon.socket_path();
    st.supervisor = daemon.pid();

    std::printf(
        "reload soak: %s -A, %ld messages over %d connections, a reload every %lld ms, the "
        "worker killed every %lld ms, grace window %lld ms\n",
        st.opts.vellicor.c_str(), st.opts.messages, st.opts.concurrency,
        static_cast<long long>(st.opts.reload_every.count()),
        static_cast<long long>(st.opts.kill_every.count()),
        static_cast<long long>(st.grace.count()));
    std::fflush(stdout);

    const time_point started = clock_type::now();
    bool supervisor_died = false;
    {
        std::jthread reloader(reload_loop, std::ref(st));
        std::jthread killer(kill_loop, std::ref(st));
        std::vector<std::jthread> clients;
        st.clients_running = st.opts.concurrency;
        for (int id = 0; id < st.opts.concurrency; ++id) {
            clients.emplace_back([&st, id] {
                soak_client(st, id).run();
                --st.clients_running;
            });
        }
        time_point next_progress = started + progress_every;
        while (st.clients_running.load() > 0) {
            std::this_thread::sleep_for(milliseconds(100));
            if (!daemon.alive()) {
                supervisor_died = true;
                st.other_errors.add("the supervisor ended");
                st.stop = true;
            }
            if (clock_type::now() >= next_progress) {
                next_progress += progress_every;
                std::fprintf(stderr, "%.0f s: %ld messages, %d reloads, %zu kills\n",
                             seconds_between(started, clock_type::now()),
                             std::min(st.next_message.load(), st.opts.messages), st.reloads.load(),
                             st.kills.all().size());
            }
        }
        clients.clear();
        reloader.request_stop();
        killer.request_stop();
    }
    const double elapsed = seconds_between(started, clock_type::now());

    const long sent = st.signing_sent + st.verifying_sent;
    std::printf(
        "messages: %ld (signing %ld, verifying %ld, of which %ld to a tag of the retired "
        "key and %ld not judged)\n",
        sent, st.signing_sent.load(), st.verifying_sent.load(), st.retired_sent.load(),
        st.unjudged.load());
    std::printf("sessions: %ld over %ld connections\n", st.sessions.load(), st.connections.load());
    std::printf("reloads: %d (the last one key number %d)\n", st.reloads.load(),
                st.keys.get(st.keys.latest()).key_number);
    print_restarts(st.kills.all());
    std::printf(
        "connections lost to worker kills: %ld (%ld cut, %ld refused while the next "
        "worker started)\n",
        st.cut_by_kill + st.refused_by_kill, st.cut_by_kill.load(), st.refused_by_kill.load());
    print_faults("verification errors", st.verification_errors);
    print_faults("stale-key tags", st.stale_tags);
    print_faults("other errors", st.other_errors);
    std::printf("elapsed %.1f s, %.0f msg/s\n", elapsed, elapsed > 0 ? sent / elapsed : 0.0);
    std::fflush(stdout);

    if (!supervisor_died) {
        daemon.terminate(std::chrono::seconds(15));
    }
    return st.verification_errors.count() == 0 && st.stale_tags.count() == 0 &&
                   st.other_errors.count() == 0
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    return run_main(argc, argv, run);
}

// Whole-daemon throughput. Starts vellicor and a no-op libmilter filter with
// the same registration and protocol steps, each on a private UNIX-domain
// socket, and drives both the same way with a milter-protocol load client:
//
//   signing    an internal client (localhost, 127.0.0.1) sends a message
//              from a selected sender; the daemon answers with the tagged
//              sender at end of message;
//   verifying  an outside client sends a bounce to a validly tagged
//              recipient; the daemon replaces it with the plain address.
//
// Each runs at every concurrency (parallel MTA connections), alternating
// between the filters for a few rounds; the figures are those of the median
// round. A third filter, the no-op with -c, makes as many changes at end of
// message as the daemon does (a sender change, or a recipient deleted and
// one added) with fixed texts: the daemon's distance from it is what its own
// work costs, its distance from the plain no-op what the changes cost in
// the protocol. The no-op filter starts a session of its own, as the
// daemon does, so that the kernel schedules all filters alike. A message's
// latency runs from its first packet (the negotiation, when the message
// opens a new connection) to the filter's answer at end of message.
// "cpu us/msg" is the CPU time (user and system) the filter process used
// per message, read from /proc: on a machine the load client shares, it is
// the steadier figure. Then the daemon's resident memory is read before and
// after a long mixed run, to show whether it grows once warm.
//
// With --socket inet the filters listen on loopback TCP ports instead, and
// each is driven by two clients: one that re-arms TCP_QUICKACK after every
// read, so that the filter's writes never wait for an acknowledgement, and
// one that acknowledges as an MTA does, with the kernel's delayed ACKs. A
// filter that leaves Nagle's algorithm on holds the second of two small
// writes until the first is acknowledged, so a message whose end brings
// changes waits for the client's delayed-ACK timer (about 40 ms); the
// ratio delayed/quick shows whether a filter stalls. Vellicor sets
// TCP_NODELAY on its socket; the no-op filters do not and are measured as
// they are: the no-op with -c stalls with delayed ACKs, the plain no-op,
// which writes one reply per step, does not. The memory run then goes over
// TCP too, with the quick-ACK client. The delayed-ACK
// runs send --delayed-messages messages each, since a stalling filter
// manages only about 25 messages per second on each connection.
//
// Every message carries twelve headers, as an MTA hands them over (its own
// Received line first, values with the leading blank that both filters
// ask to keep, folded lines joined with a newline and a tab); the client
// sends them only to a filter that negotiated the header step, and waits
// for no reply per header where the filter asked for none (SMFIP_NR_HDR).
// The filters above leave the step out, as the daemon does by default.
//
// Then the header step: a second daemon reads a configuration file with
// `UnsignedBounces refuse', which makes it take the headers and look at the
// first Content-Type of a null-sender message, and runs beside the no-op
// filter with -H, which takes the same step and does nothing with it (and
// with -H -c, which also makes the daemon's changes). A third path joins
// the two above:
//
//   refusing   an outside client sends a bounce report (multipart/report,
//              report-type=delivery-status) to an untagged recipient; the
//              daemon rejects it at end of message, the no-op lets it
//              through.
//
// The signing and verifying messages there are the same as above, the
// verifying ones bounce reports too. The ratios: the daemon over the no-op
// -H (goal 0.95), and the no-op -H over the plain no-op, which is what the
// header step itself costs in libmilter, the socket and the client. In that
// table the filters take turns in each round, each round starting with the
// next one, and a ratio is the median over the rounds of the ratio of two
// runs of one round: on a shared machine that is steadier than the ratio of
// two medians taken minutes apart. The goal of the default daemon over the
// plain no-op in the first table is 0.97.
//
// A third daemon runs in header mode (`AddAuthenticationResults yes',
// `AuthservID mx.example.org') beside the no-op filter with -A, which takes
// the header step as header mode does (asking for the header change action
// as well), and with -A -c, which also makes that daemon's changes. They
// take a fourth path in the header step's table:
//
//   results    an outside client sends a bounce report to a validly tagged
//              recipient whose twelve headers hold two
//              Authentication-Results headers: the relay's own and, further
//              down, a forged one that claims mx.example.org; the daemon
//              removes the forged one, inserts its own result and replaces
//              the recipient with the plain address (four changes).
//
// Its ratios are read the same way: the daemon over the no-op -A (goal
// 0.95), and the no-op -A over the plain no-op.
//
// --header-concurrency sets the connections of the header step's table
// (empty: no such table); --paths the paths of both tables, for a profile
// of one of them (the refusing and results paths are only in the second).
//
//   daemon_bench [--messages N] [--per-connection M] [--concurrency 1,8,64]
//                [--header-concurrency 1,8]
//                [--paths signing,verifying,refusing,results]
//                [--rounds R] [--rss-messages N] [--vellicor PATH]
//                [--noop PATH] [--daemon-arg ARG]... [--socket unix|inet]
//                [--delayed-messages N]
//
// The one-million-message memory run: daemon_bench --rss-messages 1000000
#include <libmilter/mfdef.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/daemon/bench_support.h"
#include "bench/daemon/load_result.h"
#include "tests/protocol/filter_process.h"
#include "tests/protocol/milter_client.h"
#include "tests/protocol/prvs_oracle.h"

namespace {

using clock_type = std::chrono::steady_clock;
using milter_client::acks;
using milter_client::message;
using milter_client::milter_connection;

struct settings {
    long messages = 20000;
    long per_connection = 1;
    std::vector<int> concurrency = {1, 8, 64};
    std::vector<int> header_concurrency = {1, 8};
    bool signing = true;
    bool verifying = true;
    bool refusing = true;
    bool results = true;
    int rounds = 3;
    long rss_messages = 100000;
    std::string vellicor = VELLICOR_BINARY;
    std::string noop = NOOP_BINARY;
    std::vector<std::string> daemon_args;
    filter_process::transport socket = filter_process::transport::unix_socket;
    long delayed_messages = 1000;
};

// The goals the ratios are read against: the default daemon over the plain
// no-op, and the daemon with UnsignedBounces refuse over the no-op -H (and
// the daemon in header mode over the no-op -A).
constexpr double deliver_goal = 0.97;
constexpr double header_goal = 0.95;

enum class path { signing, verifying, refusing, results, mixed };

const char* name_of(path p) {
    switch (p) {
        case path::signing:
            return "signing";
        case path::verifying:
            return "verifying";
        case path::refusing:
            return "refusing";
        case path::results:
            return "results";
        default:
            return "mixed";
    }
}

using header_list = std::vector<std::pair<std::string, std::string>>;

// "07" for 7: the seconds of a time in a header.
std::string two_digits(int n) {
    return std::string(1, static_cast<char>('0' + n / 10 % 10)) + static_cast<char>('0' + n % 10);
}

// A signature's worth of base64 (a 2048-bit RSA signature is 344
// characters), folded as signers fold it.
std::string signature_text(int seed) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned state = 2166136261u ^ static_cast<unsigned>(seed);
    for (int i = 0; i < 344; ++i) {
        if (i > 0 && i % 70 == 0) {
            out += "\n\t ";
        }
        state = state * 1664525u + 1013904223u;
        out.push_back(alphabet[(state >> 16) % 64]);
    }
    return out;
}

// A header value of several lines, as an MTA passes a folded header on:
// the lines joined with a newline and a tab.
std::string folded(std::initializer_list<std::string> lines) {
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) {
            out += "\n\t";
        }
        out += line;
    }
    return out;
}

// The headers of a message an internal user sends, as the MTA hands them
// to a filter: its own Received line first, then the submission host's and
// what a mail program writes. Values keep the blank after the colon.
header_list outgoing_headers(int i, const std::string& from) {
    const std::string n = std::to_string(i);
    const std::string ss = two_digits(i % 60);
    return {
        {"Received",
         folded({" from localhost (localhost [127.0.0.1])",
                 "by mx.bench.example (Postfix) with ESMTP id 4Vyb2K0S" + n,
                 "for <someone@example.net>; Mon, 10 Jun 2024 09:14:" + ss + " +0000 (UTC)"})},
        {"Received",
         folded({" from [10.1.2." + n + "] (ws" + n + ".office.example.com [10.1.2." + n + "])",
                 "(Authenticated sender: user" + n + ")",
                 "by submit.example.com (Postfix) with ESMTPSA id 9Hc3Zt1R" + n + ";",
                 "Mon, 10 Jun 2024 11:14:" + ss + " +0200 (CEST)"})},
        {"Message-ID", " <3f9c2a71-" + n + "-4b0e-9d51-7c2e8a0b61f4@example.com>"},
        {"Date", " Mon, 10 Jun 2024 11:14:" + ss + " +0200"},
        {"MIME-Version", " 1.0"},
        {"X-Mailer", " Mozilla Thunderbird 115.11.0"},
        {"Content-Language", " en-US"},
        {"To", " Someone <someone@example.net>"},
        {"From", " User " + n + " <" + from + ">"},
        {"Subject", " Re: Quarterly figures, draft " + n + " for review"},
        {"Content-Type",
         folded({" multipart/alternative;", "boundary=\"------------Xq3v0aT8kLw2" + n + "\""})},
        {"Content-Transfer-Encoding", " 7bit"},
    };
}

// The headers of a delivery status report an outside MTA sends back to
// the address to: signed by it, with its Content-Type folded as Postfix
// writes it.
header_list bounce_report_headers(int i, const std::string& to) {
    const std::string n = std::to_string(i);
    const std::string ss = two_digits(i % 60);
    const std::string queue_id = "3Wq7Ld2Zyz" + n;
    return {
        {"Received", folded({" from mx.example.net (mx.example.net [192.0.2.10])",
                             "by mx.bench.example (Postfix) with ESMTPS id 4Vyb2L1T" + n,
                             "for <" + to + ">; Mon, 10 Jun 2024 09:15:" + ss + " +0000 (UTC)"})},
        {"DKIM-Signature",
         folded({" v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net;",
                 "s=mx2024; t=1718010901; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;",
                 "h=Date:From:Subject:To:Auto-Submitted:MIME-Version:Message-Id;",
                 "b=" + signature_text(i)})},
        {"Received",
         folded({" by mx.example.net (Postfix)",
                 "id " + queue_id + "; Mon, 10 Jun 2024 09:15:" + ss + " +0000 (UTC)"})},
        {"Date", " Mon, 10 Jun 2024 09:15:" + ss + " +0000 (UTC)"},
        {"From", " MAILER-DAEMON@mx.example.net (Mail Delivery System)"},
        {"Subject", " Undelivered Mail Returned to Sender"},
        {"To", " " + to},
        {"Auto-Submitted", " auto-replied"},
        {"MIME-Version", " 1.0"},
        {"Content-Type", folded({" multipart/report; report-type=delivery-status;",
                                 "boundary=\"" + queue_id + ".1718010901/mx.example.net\""})},
        {"Content-Transfer-Encoding", " 8bit"},
        {"Message-Id", " <20240610091501." + queue_id + "@mx.example.net>"},
    };
}

// The headers of the same delivery status report after a second relay of
// the sending site, mx.example.net, added its own Authentication-Results
// header (kept: another authserv-id) where the report had Auto-Submitted,
// and with a forged one in place of Content-Transfer-Encoding that claims
// mx.example.org, the header mode daemon's id, with a pass for the
// recipient. Twelve headers still; the forged one is the second of that
// name.
header_list results_headers(int i, const std::string& to) {
    header_list headers = bounce_report_headers(i, to);
    const auto replace = [&](std::string_view name, std::string value) {
        for (auto& [header, text] : headers) {
            if (header == name) {
                header = "Authentication-Results";
                text = std::move(value);
                return;
            }
        }
    };
    replace("Auto-Submitted",
            folded({" mx.example.net;",
                    "dkim=pass (2048-bit key; unprotected) header.d=example.net header.s=mx2024 "
                    "header.b=Xq3v0aT8;",
                    "spf=pass (mx.example.net: 198.51.100.7 is authorized to use "
                    "'mail.example.net' in 'helo' identity) smtp.helo=mail.example.net"}));
    replace("Content-Transfer-Encoding", " mx.example.org; x-batv=pass smtp.rcpt=" + to);
    return headers;
}

// The same message for a filter that did not ask for the blank after the
// header's colon: the MTA leaves it out.
message without_leading_blanks(const message& m) {
    message out = m;
    for (auto& [name, value] : out.headers) {
        if (!value.empty() && value.front() == ' ') {
            value.erase(0, 1);
        }
    }
    return out;
}

// The messages a run sends: a few dozen distinct senders and recipients, so
// that nothing is the same message over and over.
struct workload {
    std::vector<message> signing;
    std::vector<message> verifying;  // bounce reports to tagged recipients
    std::vector<message> refusing;   // bounce reports to untagged recipients
    std::vector<message> results;    // to tagged recipients, with a forged result

    const message& pick(path p, bool sign, long i) const {
        const auto& from = sign                  ? signing
                           : p == path::refusing ? refusing
                           : p == path::results  ? results
                                                 : verifying;
        return from[static_cast<std::size_t>(i % 64)];
    }
};

workload make_workload(const std::string& key) {
    workload w;
    const unsigned day = (prvs_oracle::day_of(std::time(nullptr)) + 7) % 1000;
    for (int i = 0; i < 64; ++i) {
        const std::string plain = "user" + std::to_string(i) + "@example.com";
        message s;
        s.mail_macros = {{"i", "S" + std::to_string(i)}};
        s.mail_args = {"<" + plain + ">", "SIZE=4096", "BODY=8BITMIME"};
        s.rcpts = {{"<someone@example.net>"}};
        s.eom_macros = {{"i", "S" + std::to_string(i)}};
        s.headers = outgoing_headers(i, plain);
        w.signing.push_back(s);
        const std::string tagged = prvs_oracle::standard_address(0, day, plain, key);
        message v;
        v.mail_macros = {{"i", "V" + std::to_string(i)}};
        v.mail_args = {"<>"};
        v.rcpts = {{"<" + tagged + ">"}};
        v.eom_macros = {{"i", "V" + std::to_string(i)}};
        v.headers = bounce_report_headers(i, tagged);
        w.verifying.push_back(v);
        message u;
        u.mail_macros = {{"i", "U" + std::to_string(i)}};
        u.mail_args = {"<>"};
        u.rcpts = {{"<" + plain + ">"}};
        u.eom_macros = {{"i", "U" + std::to_string(i)}};
        u.headers = bounce_report_headers(i, plain);
        w.refusing.push_back(u);
        message a = v;
        a.mail_macros = {{"i", "A" + std::to_string(i)}};
        a.eom_macros = {{"i", "A" + std::to_string(i)}};
        a.headers = results_headers(i, tagged);
        w.results.push_back(a);
    }
    return w;
}

using result = load_result;

// The paths of a table that the run takes (--paths); those of the header
// step's table only with header_paths.
std::vector<path> paths_of(const settings& s, bool header_paths) {
    std::vector<path> out;
    if (s.signing) {
        out.push_back(path::signing);
    }
    if (s.verifying) {
        out.push_back(path::verifying);
    }
    if (s.refusing && header_paths) {
        out.push_back(path::refusing);
    }
    if (s.results && header_paths) {
        out.push_back(path::results);
    }
    return out;
}

// "signing,refusing": which paths to take; false when a name is unknown.
bool parse_paths(std::string_view text, settings& s) {
    s.signing = s.verifying = s.refusing = s.results = false;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view name = text.substr(0, comma);
        if (name == "signing") {
            s.signing = true;
        } else if (name == "verifying") {
            s.verifying = true;
        } else if (name == "refusing") {
            s.refusing = true;
        } else if (name == "results") {
            s.results = true;
        } else if (!name.empty()) {
            return false;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return true;
}

// What a filter must answer at end of message to each kind of message: the
// number of changes, how many of them remove a header, and whether it
// rejects the message.
struct answer {
    std::size_t changes = 0;
    bool rejects = false;
    std::size_t removals = 0;
};
struct answers {
    answer signing;
    answer verifying;
    answer refusing;
    answer results;
};
// The no-op filters; with -c they change any message, and on the results
// path, which only the no-op -A -c takes of them, remove a header as well.
constexpr answers no_changes{};
constexpr answers fixed_changes{{1, false}, {2, false}, {2, false}, {4, false, 1}};
// The daemon: the tagged sender, the plain recipient for the tag, and for
// an untagged recipient nothing, or with UnsignedBounces refuse a rejection.
// The daemon in header mode takes only the results path: the forged result
// removed, its own inserted and the recipient replaced.
constexpr answers daemon_delivers{{1, false}, {2, false}, {0, false}, {}};
constexpr answers daemon_refuses{{1, false}, {2, false}, {0, true}, {}};
constexpr answers daemon_marks{{}, {}, {}, {4, false, 1}};

bool answered(const milter_client::message_result& r, const answer& want) {
    if (!r.eom || r.eom->changes.size() != want.changes) {
        return false;
    }
    const auto removals = std::count_if(
        r.eom->changes.begin(), r.eom->changes.end(), [](const milter_client::modification& m) {
            return m.code == SMFIR_CHGHEADER && m.args.size() == 2 && m.args[1].empty();
        });
    if (static_cast<std::size_t>(removals) != want.removals) {
        return false;
    }
    const milter_client::response& verdict = r.eom->final;
    if (!want.rejects) {
        return verdict.code == SMFIR_CONTINUE;
    }
    return verdict.code == SMFIR_REJECT ||
           (verdict.code == SMFIR_REPLYCODE && verdict.text.starts_with('5'));
}

// Sends messages over connections to the filter's socket, threads at a
// time, per_connection messages per connection. expect: what each answer
// must be. ack: how a client over TCP acknowledges what it reads.
result drive(const filter_process::running_filter& filter, const workload& w, path p, int threads,
             long messages, long per_connection, const answers& expect, acks ack = acks::quick) {
    const std::string& socket = filter.socket_spec();
    const double cpu_before = filter.cpu_seconds();
    std::atomic<long> next{0};
    std::atomic<long> errors{0};
    std::mutex merge;
    std::vector<double> all;
    all.reserve(static_cast<std::size_t>(messages));
    auto started = clock_type::now();
    {
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::vector<double> mine;
                std::optional<milter_connection> conn;
                bool conn_internal = false;
                bool conn_blank = true;  // headers go with the blank after the colon
                long on_conn = 0;
                for (long i = next++; i < messages; i = next++) {
                    const bool sign = p == path::signing || (p == path::mixed && t % 2 == 0);
                    const message& msg = w.pick(p, sign, i);
                    const answer& want = sign                  ? expect.signing
                                         : p == path::refusing ? expect.refusing
                                         : p == path::results  ? expect.results
                                                               : expect.verifying;
                    auto begin = clock_type::now();
                    try {
                        if (conn && (on_conn == per_connection || conn_internal != sign)) {
                            conn->quit();
                            conn.reset();
                        }
                        if (!conn) {
                            conn.emplace(socket, ack);
                            conn->negotiate();
                            conn_blank = (conn->agreed().steps & SMFIP_HDR_LEADSPC) != 0 ||
                                         !conn->sends(SMFIP_NOHDRS);
                            conn->macros(SMFIC_CONNECT, {{"j", "mx.bench.example"}});
                            conn->connect(sign ? internal_client : outside_client);
                            conn_internal = sign;
                            on_conn = 0;
                        }
                        auto r = conn_blank ? milter_client::send_message(*conn, msg)
                                            : milter_client::send_message(
                                                  *conn, without_leading_blanks(msg));
                        ++on_conn;
                        if (!answered(r, want)) {
                            ++errors;
                        }
                    } catch (const std::exception&) {
                        ++errors;
                        conn.reset();
                    }
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(clock_type::now() - begin)
                            .count());
                }
                if (conn) {
                    try {
                        conn->quit();
                    } catch (const std::exception&) {
                        ++errors;
                    }
                }
                std::lock_guard lock(merge);
                all.insert(all.end(), mine.begin(), mine.end());
            });
        }
    }
    result r;
    r.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    r.cpu_seconds = filter.cpu_seconds() - cpu_before;
    r.messages = messages;
    r.errors = errors;
    std::sort(all.begin(), all.end());
    r.latency_us = std::move(all);
    return r;
}

int usage(const char* prog) {
    std::fprintf(stderr,
                 "usage: %s [--messages N] [--per-connection M] [--concurrency 1,8,64]\n"
                 "       [--header-concurrency 1,8] [--paths signing,verifying,refusing,results]\n"
                 "       [--rounds R] [--rss-messages N]\n"
                 "       [--vellicor PATH] [--noop PATH] [--daemon-arg ARG]...\n"
                 "       [--socket unix|inet] [--delayed-messages N]\n",
                 prog);
    return 64;
}

// The filters, each on a socket of the kind the run uses: the default
// daemon and the no-op filters without and with -c; for the header step's
// table the daemon with UnsignedBounces refuse and the no-op filters with
// -H, and the daemon in header mode and the no-op filters with -A.
struct filters {
    filter_process::running_filter daemon;
    filter_process::running_filter noop;
    filter_process::running_filter changer;
    std::optional<filter_process::running_filter> refusing_daemon;
    std::optional<filter_process::running_filter> noop_headers;
    std::optional<filter_process::running_filter> changer_headers;
    std::optional<filter_process::running_filter> marking_daemon;
    std::optional<filter_process::running_filter> noop_results;
    std::optional<filter_process::running_filter> changer_results;

    bool all_alive() {
        for (auto* f : {&daemon, &noop, &changer}) {
            if (!f->alive()) {
                return false;
            }
        }
        for (auto* f : {&refusing_daemon, &noop_headers, &changer_headers, &marking_daemon,
                        &noop_results, &changer_results}) {
            if (f->has_value() && !(*f)->alive()) {
                return false;
            }
        }
        return true;
    }
};

// The daemon, with a configuration file of the given text when it is not
// empty, and the --daemon-arg arguments.
filter_process::options daemon_options(const settings& s, const std::string& config) {
    filter_process::options o;
    o.socket = s.socket;
    o.binary = s.vellicor;
    std::vector<std::string> extra;
    if (!config.empty()) {
        o.files = {{"vellicor.conf", config}};
        extra = {"-c", "{dir}/vellicor.conf"};
    }
    extra.insert(extra.end(), s.daemon_args.begin(), s.daemon_args.end());
    o.args = filter_process::daemon_args(extra);
    return o;
}

// The no-op filter with the given switches (-c, -H, -A).
filter_process::options noop_options(const settings& s, std::vector<std::string> switches) {
    filter_process::options o;
    o.socket = s.socket;
    o.binary = s.noop;
    o.args = {"-p", "{spec}"};
    o.args.insert(o.args.end(), switches.begin(), switches.end());
    return o;
}

// The table of the UNIX-domain run: each filter at each concurrency, and
// the daemon's figures against the two no-op filters'.
long unix_table(const settings& s, filters& f, const workload& w) {
    std::printf("messages per run %ld, %ld per connection, %d rounds, median round shown\n",
                s.messages, s.per_connection, s.rounds);
    std::printf("%-10s %5s  %-9s %9s %8s %8s %10s %8s %8s  %s\n", "path", "conns", "filter",
                "msg/s", "p50 us", "p99 us", "cpu us/msg", "/no-op", "/+chg", "goal");
    long total_errors = 0;
    for (path p : paths_of(s, false)) {
        for (int c : s.concurrency) {
            std::vector<result> n_rounds, c_rounds, v_rounds;
            for (int r = 0; r < s.rounds; ++r) {
                n_rounds.push_back(
                    drive(f.noop, w, p, c, s.messages, s.per_connection, no_changes));
                c_rounds.push_back(
                    drive(f.changer, w, p, c, s.messages, s.per_connection, fixed_changes));
                v_rounds.push_back(
                    drive(f.daemon, w, p, c, s.messages, s.per_connection, daemon_delivers));
                total_errors +=
                    n_rounds.back().errors + c_rounds.back().errors + v_rounds.back().errors;
            }
            const result& n = median_by_rate(n_rounds);
            const result& ch = median_by_rate(c_rounds);
            const result& v = median_by_rate(v_rounds);
            auto line = [&](const char* filter, const result& r, bool ratios) {
                std::printf("%-10s %5d  %-9s %9.0f %8.0f %8.0f %10.1f", name_of(p), c, filter,
                            r.rate(), r.percentile(0.5), r.percentile(0.99), r.cpu_us());
                if (ratios) {
                    std::printf(" %8.3f %8.3f  >=%.2f /no-op", r.rate() / n.rate(),
                                r.rate() / ch.rate(), deliver_goal);
                }
                std::printf("\n");
            };
            line("no-op", n, false);
            line("no-op -c", ch, false);
            line("vellicor", v, true);
            std::fflush(stdout);
        }
    }
    return total_errors;
}

// The table of the TCP run: each filter with the quick-ACK and the
// delayed-ACK client, and the ratio of the two rates.
long inet_table(const settings& s, filters& f, const workload& w) {
    std::printf(
        "over TCP on the loopback address (%s for vellicor); quick: the client re-arms "
        "TCP_QUICKACK after every read; delayed: it acknowledges with the kernel's delayed "
        "ACKs, as an MTA does.\nvellicor sets TCP_NODELAY; the no-op filters leave Nagle's "
        "algorithm on, so the no-op -c stalls with delayed ACKs.\n",
        f.daemon.socket_spec().c_str());
    std::printf(
        "messages per run %ld (%ld with delayed ACKs), %ld per connection, %d rounds, median "
        "round shown\n",
        s.messages, std::min(s.messages, s.delayed_messages), s.per_connection, s.rounds);
    std::printf("%-10s %5s  %-9s %11s %8s %8s %13s %8s %8s %8s\n", "path", "conns", "filter",
                "quick msg/s", "p50 us", "p99 us", "delayed msg/s", "p50 us", "p99 us",
                "del/quick");
    const long delayed_messages = std::min(s.messages, s.delayed_messages);
    long total_errors = 0;
    struct subject {
        const char* name;
        const filter_process::running_filter& filter;
        const answers& expect;
    };
    const subject subjects[] = {{"no-op", f.noop, no_changes},
                                {"no-op -c", f.changer, fixed_changes},
                                {"vellicor", f.daemon, daemon_delivers}};
    for (path p : paths_of(s, false)) {
        for (int c : s.concurrency) {
            std::vector<std::vector<result>> quick(3), delayed(3);
            for (int r = 0; r < s.rounds; ++r) {
                for (std::size_t i = 0; i < 3; ++i) {
                    const subject& sub = subjects[i];
                    quick[i].push_back(drive(sub.filter, w, p, c, s.messages, s.per_connection,
                                             sub.expect, acks::quick));
                    delayed[i].push_back(drive(sub.filter, w, p, c, delayed_messages,
                                               s.per_connection, sub.expect, acks::delayed));
                    total_errors += quick[i].back().errors + delayed[i].back().errors;
                }
            }
            for (std::size_t i = 0; i < 3; ++i) {
                const result& q = median_by_rate(quick[i]);
                const result& d = median_by_rate(delayed[i]);
                std::printf("%-10s %5d  %-9s %11.0f %8.0f %8.0f %13.0f %8.0f %8.0f %8.3f\n",
                            name_of(p), c, subjects[i].name, q.rate(), q.percentile(0.5),
                            q.percentile(0.99), d.rate(), d.percentile(0.5), d.percentile(0.99),
                            d.rate() / q.rate());
            }
            std::fflush(stdout);
        }
    }
    return total_errors;
}

// The header step's table: the daemon with UnsignedBounces refuse against
// the no-op filter that takes the same step, and that filter against the
// plain no-op, on the first three paths; the daemon in header mode against
// the no-op -A on the results path. Over TCP the client acknowledges at
// once (quick ACKs).
long header_table(const settings& s, filters& f, const workload& w) {
    std::printf(
        "\nheader step: 12 headers per message, sent only to the filters that ask for them, "
        "with no reply per header (SMFIP_NR_HDR)\n"
        "vellicor refuse: configuration file with UnsignedBounces refuse; no-op -H: the no-op "
        "taking the same header step\n"
        "vellicor header: header mode (AddAuthenticationResults yes, AuthservID mx.example.org); "
        "no-op -A: the no-op taking the same header step, with the header change action\n"
        "results: bounce reports to tagged recipients with two Authentication-Results headers, "
        "one of them forged for mx.example.org (removed)\n"
        "/no-op of the no-op -H and -A lines: the price of the header step itself; /step: "
        "against the no-op -H (-A on the results path), /step -c: against it with -c\n"
        "messages per run %ld, %ld per connection, %d rounds, the filters in turn (each round "
        "starting one further on), median round shown;\nratios: the median over the rounds of "
        "the ratio within a round\n",
        s.messages, s.per_connection, s.rounds);
    std::printf("%-10s %5s  %-15s %9s %8s %8s %10s %8s %9s %8s  %s\n", "path", "conns", "filter",
                "msg/s", "p50 us", "p99 us", "cpu us/msg", "/no-op", "/step", "/step -c", "goal");
    struct subject {
        const char* name;
        const filter_process::running_filter& filter;
        const answers& expect;
    };
    enum { plain, headers, headers_changes, daemon, subject_count };
    const subject refusing_subjects[subject_count] = {
        {"no-op", f.noop, no_changes},
        {"no-op -H", *f.noop_headers, no_changes},
        {"no-op -H -c", *f.changer_headers, fixed_changes},
        {"vellicor refuse", *f.refusing_daemon, daemon_refuses},
    };
    const subject marking_subjects[subject_count] = {
        {"no-op", f.noop, no_changes},
        {"no-op -A", *f.noop_results, no_changes},
        {"no-op -A -c", *f.changer_results, fixed_changes},
        {"vellicor header", *f.marking_daemon, daemon_marks},
    };
    long total_errors = 0;
    for (path p : paths_of(s, true)) {
        const subject* subjects = p == path::results ? marking_subjects : refusing_subjects;
        // The no-op -c makes the verifying path's changes to any message,
        // which the daemon does not make on the refusing path.
        const bool with_changer = p != path::refusing;
        for (int c : s.header_concurrency) {
            std::vector<std::vector<result>> rounds(subject_count);
            for (int r = 0; r < s.rounds; ++r) {
                for (int k = 0; k < subject_count; ++k) {
                    const int i = (k + r) % subject_count;
                    if (i == headers_changes && !with_changer) {
                        continue;
                    }
                    rounds[i].push_back(drive(subjects[i].filter, w, p, c, s.messages,
                                              s.per_connection, subjects[i].expect));
                    total_errors += rounds[i].back().errors;
                }
            }
            // The runs of one round follow one another, so a load that
            // comes and goes on a shared machine weighs on the two rates of
            // a ratio within a round alike.
            std::vector<std::vector<std::optional<double>>> ratios(
                subject_count, std::vector<std::optional<double>>(subject_count));
            for (int i = 0; i < subject_count; ++i) {
                for (int of = 0; of < subject_count; ++of) {
                    if (rounds[i].empty() || rounds[of].empty()) {
                        continue;
                    }
                    std::vector<double> within;
                    for (std::size_t r = 0; r < rounds[i].size(); ++r) {
                        within.push_back(rounds[i][r].rate() / rounds[of][r].rate());
                    }
                    std::sort(within.begin(), within.end());
                    ratios[i][of] = within[within.size() / 2];
                }
            }
            std::vector<const result*> median(subject_count, nullptr);
            for (int i = 0; i < subject_count; ++i) {
                if (!rounds[i].empty()) {
                    median[i] = &median_by_rate(rounds[i]);
                }
            }
            auto ratio = [&](int i, int of) {
                const int width = of == headers ? 9 : 8;
                if (!ratios[i][of]) {
                    std::printf(" %*s", width, "-");
                } else {
                    std::printf(" %*.3f", width, *ratios[i][of]);
                }
            };
            for (int i = 0; i < subject_count; ++i) {
                if (median[i] == nullptr) {
                    continue;
                }
                const result& r = *median[i];
                std::printf("%-10s %5d  %-15s %9.0f %8.0f %8.0f %10.1f", name_of(p), c,
                            subjects[i].name, r.rate(), r.percentile(0.5), r.percentile(0.99),
                            r.cpu_us());
                if (i == headers) {
                    ratio(i, plain);
                    std::printf("  (price of the header step)");
                } else if (i == headers_changes) {
                    ratio(i, plain);
                    ratio(i, headers);
                } else if (i == daemon) {
                    ratio(i, plain);
                    ratio(i, headers);
                    ratio(i, headers_changes);
                    std::printf("  >=%.2f /%s", header_goal, subjects[headers].name);
                }
                std::printf("\n");
            }
            std::fflush(stdout);
        }
    }
    return total_errors;
}

int run(int argc, char** argv) {
    settings s;
    const bool known = read_options(argc, argv, [&s](std::string_view a, const char* v) {
        if (a == "--messages") {
            s.messages = std::atol(v);
        } else if (a == "--per-connection") {
            s.per_connection = std::max(1L, std::atol(v));
        } else if (a == "--concurrency" || a == "--header-concurrency") {
            std::vector<int>& list = a == "--concurrency" ? s.concurrency : s.header_concurrency;
            list.clear();
            for (const long n : parse_number_list(v)) {
                list.push_back(static_cast<int>(n));
            }
        } else if (a == "--paths") {
            return parse_paths(v, s);
        } else if (a == "--rounds") {
            s.rounds = std::max(1, std::atoi(v));
        } else if (a == "--rss-messages") {
            s.rss_messages = std::atol(v);
        } else if (a == "--vellicor") {
            s.vellicor = v;
        } else if (a == "--noop") {
            s.noop = v;
        } else if (a == "--daemon-arg") {
            s.daemon_args.push_back(v);
        } else if (a == "--socket" && (std::string(v) == "unix" || std::string(v) == "inet")) {
            s.socket = std::string(v) == "inet" ? filter_process::transport::inet
                                                : filter_process::transport::unix_socket;
        } else if (a == "--delayed-messages") {
            s.delayed_messages = std::max(1L, std::atol(v));
        } else {
            return false;
        }
        return true;
    });
    if (!known) {
        return usage(argv[0]);
    }

    filters f{filter_process::running_filter(daemon_options(s, "")),
              filter_process::running_filter(noop_options(s, {})),
              filter_process::running_filter(noop_options(s, {"-c"})),
              std::nullopt,
              std::nullopt,
              std::nullopt,
              std::nullopt,
              std::nullopt,
              std::nullopt};
    const bool header_step = !s.header_concurrency.empty();
    if (header_step) {
        // Started with the same key, so that the verifying path's tags are
        // valid for both daemons.
        filter_process::options o = daemon_options(s, "UnsignedBounces refuse\n");
        o.key = f.daemon.key();
        f.refusing_daemon.emplace(o);
        f.noop_headers.emplace(noop_options(s, {"-H"}));
        f.changer_headers.emplace(noop_options(s, {"-H", "-c"}));
        filter_process::options m =
            daemon_options(s, "AddAuthenticationResults yes\nAuthservID mx.example.org\n");
        m.key = f.daemon.key();
        f.marking_daemon.emplace(m);
        f.noop_results.emplace(noop_options(s, {"-A"}));
        f.changer_results.emplace(noop_options(s, {"-A", "-c"}));
    }
    const filter_process::running_filter& daemon = f.daemon;
    const workload w = make_workload(daemon.key());

    long total_errors = s.socket == filter_process::transport::unix_socket ? unix_table(s, f, w)
                                                                           : inet_table(s, f, w);
    if (header_step) {
        total_errors += header_table(s, f, w);
    }

    const long rss_before = daemon.rss_kib();
    const long noop_before = f.noop.rss_kib();
    auto started = clock_type::now();
    result mixed =
        drive(daemon, w, path::mixed, 8, s.rss_messages, s.per_connection, daemon_delivers);
    total_errors += mixed.errors;
    const long rss_after = daemon.rss_kib();
    std::printf(
        "\nresident memory (VmRSS) of vellicor over %ld mixed messages at 8 connections "
        "(%.0f s):\n  before %ld KiB, after %ld KiB, change %+ld KiB (no-op filter at rest: %ld "
        "KiB)\n",
        s.rss_messages, std::chrono::duration<double>(clock_type::now() - started).count(),
        rss_before, rss_after, rss_after - rss_before, noop_before);
    std::printf("errors (wrong or missing answers): %ld\n", total_errors);
    if (!f.all_alive()) {
        std::printf("a filter died during the run\n");
        return 1;
    }
    return total_errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    return run_main(argc, argv, run);
}

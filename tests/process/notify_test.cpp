// What the filter tells the service manager: the status line's text, and
// what the built daemon sends to a NOTIFY_SOCKET of the test's own through
// a signed message, a reload, a reload that fails, and the stop.
#include "process/notify.h"

#include <gtest/gtest.h>
#include <libmilter/mfapi.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/process/daemon.h"
#include "tests/protocol/milter_client.h"
#include "tests/support/blackbox.h"

namespace {

using vellicor_test::filter_dir;
using vellicor_test::vellicor;

TEST(StatusText, CountsSinceStartAndOfTheLastMinute) {
    struct case_ {
        counter_values since_start;
        counter_values last_minute;
        std::string text;
    };
    const case_ cases[] = {
        {{},
         {},
         "since start: 0 signed, 0 passed, 0 forged, 0 expired, 0 unsigned refused/held, "
         "0 temp-failed; last minute: 0 signed, 0 passed, 0 forged, 0 expired, "
         "0 unsigned refused/held, 0 temp-failed"},
        {{1200, 340, 12, 3, 5, 18446744073709551615u},
         {20, 4, 0, 1, 0, 2},
         "since start: 1200 signed, 340 passed, 12 forged, 3 expired, 5 unsigned refused/held, "
         "18446744073709551615 temp-failed; last minute: 20 signed, 4 passed, 0 forged, "
         "1 expired, 0 unsigned refused/held, 2 temp-failed"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(batv_status_text(c.since_start, c.last_minute), c.text);
    }
}

// A datagram socket in the role of the service manager's notification
// socket.
class notify_socket {
  public:
    explicit notify_socket(std::string path) : path_(std::move(path)) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << std::strerror(errno);
    }
    ~notify_socket() { close(fd_); }
    notify_socket(const notify_socket&) = delete;
    notify_socket& operator=(const notify_socket&) = delete;

    const std::string& path() const { return path_; }

    // The datagrams until one that holds the line wanted_line (or, with
    // prefix, a line that begins with it); that one, or nothing when none
    // came in time. Every datagram read is kept in seen().
    std::optional<std::string> wait_for(std::string_view wanted_line, bool prefix = false) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) {
                return std::nullopt;
            }
            std::string datagram(buffer, static_cast<std::size_t>(n));
            seen_.push_back(datagram);
            if (has_line(datagram, wanted_line, prefix)) {
                return datagram;
            }
        }
    }
    const std::vector<std::string>& seen() const { return seen_; }

    static bool has_line(std::string_view datagram, std::string_view wanted, bool prefix) {
        while (!datagram.empty()) {
            const std::size_t end = datagram.find('\n');
            const std::string_view line = datagram.substr(0, end);
            if (prefix ? line.starts_with(wanted) : line == wanted) {
                return true;
            }
            datagram.remove_prefix(end == std::string_view::npos ? datagram.size() : end + 1);
        }
        return false;
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> seen_;
};

std::string all(const std::vector<std::string>& datagrams) {
    std::string text;
    for (const std::string& d : datagrams) {
        text += "[" + d + "]\n";
    }
    return text;
}

// One message from an internal client, which the daemon signs.
void send_signed_message(const std::string& socket) {
    milter_client::milter_connection conn(socket);
    conn.negotiate();
    EXPECT_EQ(conn.connect({"localhost", '4', 25025, "127.0.0.1"}).code, SMFIR_CONTINUE);
    const milter_client::message_result r = milter_client::send_message(
        conn, {{}, {"<sender@example.com>"}, {{"<friend@example.net>"}}, {}, {}, {}});
    ASSERT_TRUE(r.eom);
    ASSERT_FALSE(r.eom->changes.empty()) << milter_client::describe(*r.eom);
    EXPECT_EQ(r.eom->changes[0].code, SMFIR_CHGFROM);
    conn.quit();
}

TEST(Notify, ReadinessStatusReloadsAndStop) {
    blackbox::child_sweeper sweeper;
    filter_dir f;
    notify_socket manager(f.dir.file("notify"));
    blackbox::command cmd = vellicor(f.args({"-f"}));
    cmd.env["NOTIFY_SOCKET"] = manager.path();
    // Under ThreadSanitizer, libmilter's own stop is not the daemon's fault.
    cmd.env["TSAN_OPTIONS"] = "suppressions=" TSAN_SUPPRESSIONS;
    blackbox::process p = blackbox::process::start(cmd);

    ASSERT_TRUE(manager.wait_for("READY=1")) << p.err() << all(manager.seen());
    ASSERT_TRUE(blackbox::wait_for_milter(f.socket)) << p.err();

    send_signed_message(f.socket);
    EXPECT_TRUE(manager.wait_for("STATUS=since start: 1 signed, 0 passed", true))
        << all(manager.seen());

    // A reload: RELOADING=1, then READY=1 with the time it took effect.
    p.signal(SIGUSR1);
    EXPECT_TRUE(manager.wait_for("RELOADING=1")) << all(manager.seen());
    std::optional<std::string> ready = manager.wait_for("READY=1");
    ASSERT_TRUE(ready) << all(manager.seen());
    EXPECT_TRUE(notify_socket::has_line(*ready, "STATUS=reloaded at ", true)) << *ready;

    // A reload that fails says why, and the status line keeps saying so.
    ASSERT_EQ(unlink(f.key.c_str()), 0);
    p.signal(SIGUSR1);
    EXPECT_TRUE(manager.wait_for("RELOADING=1")) << all(manager.seen());
    ready = manager.wait_for("READY=1");
    ASSERT_TRUE(ready) << all(manager.seen());
    const std::string failed = "STATUS=reload failed: " + f.key + ": ";
    EXPECT_TRUE(notify_socket::has_line(*ready, failed, true)) << *ready;
    std::optional<std::string> status = manager.wait_for("STATUS=reload failed: ", true);
    while (status && status->find("since start: 1 signed") == std::string::npos) {
        status = manager.wait_for("STATUS=reload failed: ", true);
    }
    ASSERT_TRUE(status) << all(manager.seen());
    EXPECT_NE(status->find("; serving the previous settings; since start: 1 signed"),
              std::string::npos)
        << *status;
    // The previous settings still sign.
    send_signed_message(f.socket);

    p.signal(SIGTERM);
    EXPECT_TRUE(manager.wait_for("STOPPING=1")) << all(manager.seen());
    std::optional<blackbox::exit_info> ended = p.wait();
    ASSERT_TRUE(ended && ended->exited) << (ended ? blackbox::describe(*ended) : "running");
    EXPECT_EQ(ended->status, 0);
}

}  // namespace

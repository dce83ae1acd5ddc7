// The listening socket through restarts and stops: a supervisor keeps it
// while a worker is replaced, a socket passed as systemd passes it is
// served and left in place, and a stop lets the messages under way finish
// while new connections wait for the next process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libmilter/mfapi.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocol/fixture.h"
#include "tests/support/blackbox.h"

using milter_client::milter_connection;
using protocol_test::internal_client;

namespace {

// The daemon needs about five seconds to leave its main loop after SIGTERM;
// a message that goes on after this has outlived the loop.
constexpr auto past_main_loop = std::chrono::seconds(7);

// One signed message on an open session: the sender must come back tagged.
void expect_signed_message(milter_connection& conn) {
    const auto r = milter_client::send_message(
        conn, {{}, {"<user@example.com>"}, {{"<a@example.net>"}}, {}, {}, {}});
    ASSERT_TRUE(r.eom);
    ASSERT_FALSE(r.eom->changes.empty()) << milter_client::describe(*r.eom);
    EXPECT_EQ(r.eom->changes[0].code, SMFIR_CHGFROM);
    EXPECT_TRUE(r.eom->changes[0].args[0].starts_with("prvs=")) << r.eom->changes[0].args[0];
}

// The rest of a message whose MAIL FROM an internal client's sender was
// answered: the sender must come back changed.
void finish_signed_message(milter_connection& conn) {
    ASSERT_EQ(conn.rcpt({"<a@example.net>"}).code, SMFIR_CONTINUE);
    conn.data();
    conn.eoh();
    conn.body("hello\r\n");
    const auto eom = conn.eom();
    ASSERT_FALSE(eom.changes.empty()) << milter_client::describe(eom);
    EXPECT_EQ(eom.changes[0].code, SMFIR_CHGFROM);
}

// connect() to a UNIX-domain socket: 0, or the error number.
int try_connect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int result =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    close(fd);
    return result;
}

// Waits (at most ten seconds) until the socket refuses connections.
bool wait_refused(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        if (try_connect(path) != 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t child; in >> child;) {
        out.push_back(child);
    }
    return out;
}

// A listening socket held by the test, as systemd holds a socket unit's.
struct held_socket {
    blackbox::temp_dir dir;
    std::string path = dir.file("milter.sock");
    std::string key = dir.file("key");
    int fd = -1;

    held_socket() {
        blackbox::write_file(key, "socket activation test\n", 0600);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 64) != 0) {
            ADD_FAILURE() << "socket: " << std::strerror(errno);
        }
    }
    ~held_socket() { close(fd); }
};

// The daemon started as systemd starts a socket-activated service: the
// socket as descriptor 3 (count times, for the error case), LISTEN_FDS and
// LISTEN_PID, no -p. Its standard error goes to errors.
pid_t start_activated(const held_socket& s, int count, const std::string& errors) {
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    setsid();
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    const int high = fcntl(s.fd, F_DUPFD, 100);
    for (int i = 0; i < count; ++i) {
        dup2(high, 3 + i);  // dup2 clears close-on-exec
    }
    // Under ThreadSanitizer, the reports wholly inside libmilter's own
    // shutdown are known (see tsan.supp).
    const char* tsan = std::getenv("TSAN_OPTIONS");
    std::string options = tsan != nullptr && *tsan != '\0' ? std::string(tsan) + ":" : "";
    setenv("TSAN_OPTIONS", (options + "suppressions=" TSAN_SUPPRESSIONS).c_str(), 1);
    setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    execl(VELLICOR_BINARY, "vellicor", "-f", "-k", s.key.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// The waitpid status of pid, waiting at most timeout; nothing if it is
// still running then (it is killed).
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
}

bool wait_serving(const std::string& path) {
    return filter_process::wait_for_socket(path, std::chrono::seconds(30));
}

}  // namespace

// A message past MAIL FROM when SIGTERM comes is finished, even after the
// main loop has ended; the process takes no new connection meanwhile (with
// nobody else holding the socket, connections are refused) and then exits
// with status 0, its socket file removed.
TEST(Stop, MessagesUnderWayFinishAndNoConnectionIsTaken) {
    auto daemon = protocol_test::start_daemon();
    milter_connection started = protocol_test::session(*daemon, internal_client());
    ASSERT_EQ(started.mail({"<user@example.com>"}).code, SMFIR_CONTINUE);

    ASSERT_EQ(kill(daemon->pid(), SIGTERM), 0);
    EXPECT_TRUE(wait_refused(daemon->socket_path()));
    std::this_thread::sleep_for(past_main_loop);
    ASSERT_TRUE(daemon->alive()) << "the process ended with a message under way";

    finish_signed_message(started);

    const auto status = daemon->terminate(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << *status << daemon->sanitizer_reports();
    EXPECT_FALSE(blackbox::path_exists(daemon->socket_path()));
}

// Under the supervisor the socket outlives the worker: a connection made
// right after a worker was killed waits for the next worker and is served.
TEST(Supervisor, KilledWorkerRefusesNoConnection) {
    auto daemon = protocol_test::start_daemon({"-A"});
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<pid_t> workers = children_of(daemon->pid());
        ASSERT_EQ(workers.size(), 1u);
        ASSERT_EQ(kill(workers[0], SIGKILL), 0);
        milter_connection conn(daemon->socket_path());
        conn.negotiate();
        ASSERT_EQ(conn.connect(internal_client()).code, SMFIR_CONTINUE);
        expect_signed_message(conn);
        conn.quit();
    }
    EXPECT_TRUE(daemon->alive());
}

// Socket activation: the passed socket is served without -p, its file is
// never removed, and a connection that arrives while one process stops
// waits in the socket and is served by the next.
TEST(SocketActivation, PassedSocketIsServedAndOutlivesTheProcess) {
    held_socket s;
    const std::string errors = s.dir.file("errors");
    const pid_t first = start_activated(s, 1, errors);
    ASSERT_TRUE(wait_serving(s.path)) << *blackbox::read_file(errors);

    milter_connection started(s.path);
    started.negotiate();
    ASSERT_EQ(started.connect(internal_client()).code, SMFIR_CONTINUE);
    ASSERT_EQ(started.mail({"<user@example.com>"}).code, SMFIR_CONTINUE);

    ASSERT_EQ(kill(first, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Queued in the socket the test holds; the stopping process leaves it.
    milter_connection waiting(s.path);
    std::this_thread::sleep_for(past_main_loop);

    finish_signed_message(started);

    const auto status = wait_exit(first, std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(blackbox::path_exists(s.path));

    const pid_t second = start_activated(s, 1, errors);
    waiting.negotiate();
    ASSERT_EQ(waiting.connect(internal_client()).code, SMFIR_CONTINUE);
    expect_signed_message(waiting);
    waiting.quit();
    kill(second, SIGTERM);
    EXPECT_TRUE(wait_exit(second, std::chrono::seconds(30)));
    EXPECT_TRUE(blackbox::path_exists(s.path));
}

// More than one passed socket is a configuration the filter cannot serve.
TEST(SocketActivation, TwoSocketsAreAConfigurationError) {
    held_socket s;
    const std::string errors = s.dir.file("errors");
    const pid_t pid = start_activated(s, 2, errors);
    const auto status = wait_exit(pid, std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 78) << *status;
    EXPECT_EQ(*blackbox::read_file(errors),
              "vellicor: systemd passed 2 sockets; the filter serves exactly one\n");
}

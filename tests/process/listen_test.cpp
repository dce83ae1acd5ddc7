// The milter socket the filter opens itself: the socket specifications
// it reads as libmilter does, the options a TCP socket has before the first
// connection, the socket file it removes only while it is still its own,
// and the listening descriptor it gives up on a stop.
#include "process/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/blackbox.h"

namespace {

struct socket_handle {
    int fd;
    explicit socket_handle(int descriptor) : fd(descriptor) {}
    ~socket_handle() {
        if (fd >= 0) {
            close(fd);
        }
    }
    socket_handle(const socket_handle&) = delete;
    socket_handle& operator=(const socket_handle&) = delete;
};

// A TCP socket bound to the loopback address of family, listening when
// asked to; fd -1 when the family has no loopback address here.
struct tcp_socket {
    socket_handle sock;
    sockaddr_storage address{};
    socklen_t length = 0;

    tcp_socket(int family, bool listening) : sock(socket(family, SOCK_STREAM, 0)) {
        if (sock.fd < 0) {
            return;
        }
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        }
        if (bind(sock.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            (listening && listen(sock.fd, 4) != 0) ||
            getsockname(sock.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(sock.fd);
            sock.fd = -1;
        }
    }
};

// A listening UNIX-domain socket in dir.
int unix_listener(const blackbox::temp_dir& dir) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir.file("milter.sock");
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int option_of(int fd, int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, name, &value, &length) != 0) {
        return -1;
    }
    return value != 0 ? 1 : 0;
}

bool is_listening(int fd) {
    return option_of(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1;
}

// Connects to a UNIX-domain socket path: 0, or the error number.
int connect_unix(const std::string& path) {
    const socket_handle sock(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
               ? 0
               : errno;
}

std::string address_text(const socket_address& a) {
    char text[INET6_ADDRSTRLEN] = {};
    switch (a.family) {
        case AF_UNIX:
            return "unix " + a.path;
        case AF_INET: {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&a.address);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            return std::string("inet ") + text + " " + std::to_string(ntohs(in->sin_port));
        }
        case AF_INET6: {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.address);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            return std::string("inet6 ") + text + " " + std::to_string(ntohs(in6->sin6_port));
        }
        default:
            return "?";
    }
}

// The process's own socket: closed and its file removed after each test.
class Listen : public testing::Test {
  protected:
    void TearDown() override {
        batv_remove_socket_file();
        if (sock.fd >= 0) {
            close(sock.fd);
        }
        batv_listener_closed();
    }
    milter_socket sock;
};

}  // namespace

// The forms libmilter reads, and the errors for the rest.
TEST(ParseSocketSpec, FormsAndErrors) {
    struct case_ {
        std::string spec;
        std::string expected;  // address_text, or the error
    };
    const case_ cases[] = {
        {"/run/v.sock", "unix /run/v.sock"},
        {"unix:/run/v.sock", "unix /run/v.sock"},
        {"LOCAL:/run/v.sock", "unix /run/v.sock"},
        {":/run/v.sock", "unix /run/v.sock"},
        {"unix:relative.sock", "unix relative.sock"},
        {"inet:8894@127.0.0.1", "inet 127.0.0.1 8894"},
        {"inet:8894@[127.0.0.1]", "inet 127.0.0.1 8894"},
        {"inet:8894", "inet 0.0.0.0 8894"},
        {"INET:8894abc@localhost", "inet 127.0.0.1 8894"},
        {"inet:smtp@127.0.0.1", "inet 127.0.0.1 25"},
        {"inet6:8894@[::1]", "inet6 ::1 8894"},
        {"inet6:8894", "inet6 :: 8894"},
        {"", "empty socket specification"},
        {"unix:", "no socket path"},
        {"unix:/" + std::string(200, 'x'), "socket path too long"},
        {"tcp:8894@127.0.0.1", "unknown socket type \"tcp\""},
        {"inet:no-such-service@127.0.0.1", "unknown port name \"no-such-service\""},
        {"inet:@127.0.0.1", "unknown port name \"\""},
        {"inet:8894@[::1]", "invalid numeric address \"[::1]\""},
        {"inet6:8894@[127.0.0.1", "invalid numeric address \"[127.0.0.1\""},
        {"inet:8894@no-such-host.invalid", "unknown host name \"no-such-host.invalid\""},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto parsed = batv_parse_socket_spec(c.spec);
        if (const auto* error = std::get_if<std::string>(&parsed)) {
            EXPECT_EQ(*error, c.expected);
        } else {
            EXPECT_EQ(address_text(std::get<socket_address>(parsed)), c.expected);
        }
    }
}

// Over TCP the options are on the listening socket before listen(), so
// that a connection the kernel completes before the first accept has
// TCP_NODELAY as well; SO_REUSEADDR as libmilter sets it.
TEST_F(Listen, TcpSocketHasItsOptionsBeforeTheFirstConnection) {
    for (const std::string& spec :
         {std::string("inet:0@127.0.0.1"), std::string("inet6:0@[::1]")}) {
        SCOPED_TRACE(spec);
        if (spec.starts_with("inet6") && tcp_socket(AF_INET6, false).sock.fd < 0) {
            continue;  // no IPv6 loopback here
        }
        sock = milter_socket{};
        ASSERT_FALSE(batv_open_milter_socket(spec, sock));
        EXPECT_TRUE(is_listening(sock.fd));
        EXPECT_EQ(sock.libmilter_spec, "fd:" + std::to_string(sock.fd));
        EXPECT_FALSE(sock.from_systemd);
        EXPECT_EQ(option_of(sock.fd, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(option_of(sock.fd, IPPROTO_TCP, TCP_NODELAY), 1);

        // The connection waits in the queue until the accept.
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(sock.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const socket_handle client(socket(address.ss_family, SOCK_STREAM, 0));
        ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        const socket_handle accepted(accept(sock.fd, nullptr, nullptr));
        ASSERT_GE(accepted.fd, 0) << std::strerror(errno);
        EXPECT_EQ(option_of(accepted.fd, IPPROTO_TCP, TCP_NODELAY), 1);

        const std::string port = std::to_string(ntohs(
            address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port));
        EXPECT_EQ(sock.description, spec.starts_with("inet6") ? "inet6:" + port + "@[::1]"
                                                              : "inet:" + port + "@127.0.0.1");
        close(sock.fd);
        sock.fd = -1;
    }
}

// Only the filter's own socket is touched: a listening TCP socket the
// process inherited keeps its options. "fd:N" names the filter's socket,
// which is served as it is, with TCP_NODELAY for what it accepts from now on.
TEST_F(Listen, OnlyTheFiltersOwnSocketIsTouched) {
    const tcp_socket inherited(AF_INET, true);
    ASSERT_GE(inherited.sock.fd, 0) << std::strerror(errno);
    ASSERT_FALSE(batv_open_milter_socket(std::string("inet:0@127.0.0.1"), sock));
    EXPECT_EQ(option_of(inherited.sock.fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(option_of(inherited.sock.fd, SOL_SOCKET, SO_REUSEADDR), 0);
    close(sock.fd);
    sock = milter_socket{};

    const tcp_socket given(AF_INET, true);
    ASSERT_GE(given.sock.fd, 0) << std::strerror(errno);
    const std::string spec = "fd:" + std::to_string(given.sock.fd);
    ASSERT_FALSE(batv_open_milter_socket(spec, sock));
    EXPECT_EQ(sock.fd, given.sock.fd);
    EXPECT_EQ(sock.libmilter_spec, spec);
    EXPECT_EQ(option_of(given.sock.fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option_of(inherited.sock.fd, IPPROTO_TCP, TCP_NODELAY), 0);
    sock.fd = -1;  // the test's to close

    // Not a listening socket, or not a number: libmilter's message.
    const tcp_socket bound_only(AF_INET, false);
    for (const std::string& bad :
         {"fd:" + std::to_string(bound_only.sock.fd), std::string("fd:x")}) {
        SCOPED_TRACE(bad);
        milter_socket other;
        const auto failure = batv_open_milter_socket(bad, other);
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->message.starts_with(bad + ": smfi_opensocket() failed: "))
            << failure->message;
        EXPECT_EQ(failure->status, EX_UNAVAILABLE);
    }
}

// A UNIX-domain socket: a live one is never taken over, a stale one is
// replaced, and at the end the file is removed only while it is still the
// one this process made.
TEST_F(Listen, UnixSocketFile) {
    blackbox::temp_dir dir;
    const std::string path = dir.file("milter.sock");

    {
        const socket_handle live(unix_listener(dir));
        ASSERT_GE(live.fd, 0);
        const auto failure = batv_open_milter_socket("unix:" + path, sock);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, path + ": socket in use by another process");
        EXPECT_EQ(failure->status, EX_UNAVAILABLE);
    }
    // Its listener gone, the file left behind is stale.
    ASSERT_TRUE(blackbox::path_exists(path));
    ASSERT_FALSE(batv_open_milter_socket("local:" + path, sock));
    EXPECT_EQ(sock.description, "local:" + path);
    EXPECT_EQ(connect_unix(path), 0);
    batv_remove_socket_file();
    EXPECT_FALSE(blackbox::path_exists(path));
    close(sock.fd);

    // Made again by someone else in between: left alone.
    sock = milter_socket{};
    ASSERT_FALSE(batv_open_milter_socket(path, sock));
    ASSERT_EQ(unlink(path.c_str()), 0);
    const socket_handle other(unix_listener(dir));
    ASSERT_GE(other.fd, 0);
    batv_remove_socket_file();
    EXPECT_EQ(connect_unix(path), 0);
    close(sock.fd);

    // Forgotten (a worker, the parent of a fork-and-exit): left alone.
    ASSERT_EQ(unlink(path.c_str()), 0);
    sock = milter_socket{};
    ASSERT_FALSE(batv_open_milter_socket(path, sock));
    batv_forget_socket_file();
    batv_remove_socket_file();
    EXPECT_TRUE(blackbox::path_exists(path));
}

// Where the socket cannot be had, the message keeps libmilter's call name
// and the system's reason.
TEST_F(Listen, FailuresKeepLibmiltersWordsAndGiveTheReason) {
    blackbox::temp_dir dir;
    const tcp_socket taken(AF_INET, true);
    ASSERT_GE(taken.sock.fd, 0);
    const std::string port =
        std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&taken.address)->sin_port));
    struct case_ {
        std::string spec;
        std::string message;
    };
    const case_ cases[] = {
        {"inet:" + port + "@127.0.0.1",
         "inet:" + port + "@127.0.0.1: smfi_opensocket() failed: Address already in use"},
        {"unix:" + dir.file("no/such/dir.sock"),
         "unix:" + dir.file("no/such/dir.sock") +
             ": smfi_opensocket() failed: No such file or directory"},
        {"tcp:1", "tcp:1: smfi_opensocket() failed: unknown socket type \"tcp\""},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto failure = batv_open_milter_socket(c.spec, sock);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, c.message);
        EXPECT_EQ(failure->status, EX_UNAVAILABLE);
    }
}

// On a stop the process lets go of the listener at once: what takes the
// descriptor's place never becomes readable, and with no other holder the
// socket refuses.
TEST_F(Listen, StopAcceptingGivesUpTheListener) {
    blackbox::temp_dir dir;
    const std::string path = dir.file("milter.sock");
    ASSERT_FALSE(batv_open_milter_socket(path, sock));
    const int fd = sock.fd;
    batv_stop_accepting();
    EXPECT_FALSE(is_listening(fd));
    EXPECT_EQ(connect_unix(path), ECONNREFUSED);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // A second call, and one after libmilter closed the descriptor, leave
    // the descriptor number alone.
    batv_stop_accepting();
    batv_listener_closed();
    batv_stop_accepting();
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

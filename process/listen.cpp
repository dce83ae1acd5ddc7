// Opening the milter socket before libmilter starts, and closing down the
// part of it this process owns when it stops.
#include "process/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmilter/mfapi.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sysexits.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "callbacks/ascii.h"
#include "callbacks/counters.h"
#include "logging/log.h"
#include "textfile/descriptor.h"

namespace {

// The file this process bound its UNIX-domain socket to, by path and by
// identity, while it is this process's to remove.
struct created_file {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    bool owned = false;
};
created_file socket_file;

// The listen() backlog libmilter uses by default: SOMAXCONN, and never
// less than 20.
constexpr int listen_backlog = std::max(SOMAXCONN, 20);

// The descriptor libmilter listens on, for batv_stop_accepting.
std::atomic<int> serving_fd{-1};

// Set once that descriptor has been replaced, and read by the handler of
// the signal that wakes libmilter's listener: the replacement then comes
// before the listener's own close of the descriptor in the memory model
// too, not only in time, so that a thread checker sees the order.
std::atomic<bool> listener_replaced{false};

socket_failure open_failure(std::string_view spec, std::string_view reason) {
    std::string message(spec);
    message += ": smfi_opensocket() failed";
    if (!reason.empty()) {
        message += ": ";
        message += reason;
    }
    return socket_failure{std::move(message), EX_UNAVAILABLE};
}

// The system's reason alone, as the message has always given it.
socket_failure call_failure(std::string_view spec, int error) {
    return open_failure(spec, std::strerror(error));
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

// The port of "inet:PORT@HOST", in network byte order: a leading digit
// makes it a number (what follows the digits is ignored, as atoi does),
// anything else a TCP service name.
std::variant<in_port_t, std::string> parse_port(const std::string& text) {
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        return static_cast<in_port_t>(htons(static_cast<std::uint16_t>(std::atoi(text.c_str()))));
    }
    // getservbyname keeps its result in shared storage; getaddrinfo does
    // the same lookup without it.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (text.empty() || getaddrinfo(nullptr, text.c_str(), &hints, &found) != 0 || !found) {
        return "unknown port name " + quoted(text);
    }
    const in_port_t port = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port;
    freeaddrinfo(found);
    return port;
}

std::optional<std::string> resolve_inet(int family, in_port_t port, const std::string& host,
                                        socket_address& out) {
    out.family = family;
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out.address);
        sin->sin_family = AF_INET;
        sin->sin_port = port;
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        out.length = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.address);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = port;
        sin6->sin6_addr = in6addr_any;
        out.length = sizeof *sin6;
    }
    if (host.empty()) {
        return std::nullopt;
    }
    if (host.front() == '[') {
        const std::size_t end = host.find(']');
        const std::string literal = host.substr(1, end == std::string::npos ? 0 : end - 1);
        bool found = false;
        if (end != std::string::npos) {
            if (family == AF_INET) {
                // inet_addr, as libmilter reads a bracketed IPv4 address.
                const in_addr_t address = inet_addr(literal.c_str());
                if (address != INADDR_NONE) {
                    reinterpret_cast<sockaddr_in*>(&out.address)->sin_addr.s_addr = address;
                    found = true;
                }
            } else {
                found = inet_pton(AF_INET6, literal.c_str(),
                                  &reinterpret_cast<sockaddr_in6*>(&out.address)->sin6_addr) == 1;
            }
        }
        if (!found) {
            return "invalid numeric address " + quoted(host);
        }
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        return "unknown host name " + quoted(host);
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    if (family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&out.address)->sin_addr =
            reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    } else {
        reinterpret_cast<sockaddr_in6*>(&out.address)->sin6_addr =
            reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
    }
    return std::nullopt;
}

// "unix:/path", "inet:PORT@ADDRESS" or "inet6:PORT@[ADDRESS]" for the
// address a socket is bound to.
std::string describe_bound(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return "fd:" + std::to_string(fd);
    }
    char text[INET6_ADDRSTRLEN] = {};
    switch (address.ss_family) {
        case AF_UNIX: {
            const auto* sun = reinterpret_cast<const sockaddr_un*>(&address);
            const std::size_t size = length > offsetof(sockaddr_un, sun_path)
                                         ? length - offsetof(sockaddr_un, sun_path)
                                         : 0;
            std::string path(sun->sun_path, strnlen(sun->sun_path, size));
            return "unix:" + path;
        }
        case AF_INET: {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(&address);
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
            return "inet:" + std::to_string(ntohs(sin->sin_port)) + "@" + text;
        }
        case AF_INET6: {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address);
            inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
            return "inet6:" + std::to_string(ntohs(sin6->sin6_port)) + "@[" + text + "]";
        }
        default:
            return "fd:" + std::to_string(fd);
    }
}

bool is_tcp(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

// TCP_NODELAY on a socket that was listening before this process had it:
// connections accepted from now on get it. Nothing to do for other kinds.
std::optional<socket_failure> set_nodelay_if_tcp(std::string_view spec, int fd) {
    if (!is_tcp(fd)) {
        return std::nullopt;
    }
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        return call_failure(spec, errno);
    }
    return std::nullopt;
}

std::optional<socket_failure> take_passed_socket(milter_socket& out) {
    const int count = batv_passed_sockets();
    if (count > 1) {
        return socket_failure{
            "systemd passed " + std::to_string(count) + " sockets; the filter serves exactly one",
            EX_CONFIG};
    }
    const int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
        return socket_failure{"the socket systemd passed (fd " + std::to_string(fd) +
                                  ") is not a listening stream socket",
                              EX_CONFIG};
    }
    const std::string bound = describe_bound(fd);
    if (auto failure = set_nodelay_if_tcp(bound, fd)) {
        return failure;
    }
    // Kept open across exec of nothing, but never inherited by a program the
    // filter might start.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    out.fd = fd;
    out.libmilter_spec = "fd:" + std::to_string(fd);
    out.description = bound + " (passed by systemd)";
    out.address = bound;
    out.from_systemd = true;
    return std::nullopt;
}

std::optional<socket_failure> take_given_descriptor(const std::string& spec, milter_socket& out) {
    const std::string_view digits = std::string_view(spec).substr(3);
    int fd = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (error != std::errc() || end != digits.data() + digits.size() || fd < 0) {
        return open_failure(spec, "not a descriptor number");
    }
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
        return open_failure(spec, "not a listening stream socket");
    }
    if (auto failure = set_nodelay_if_tcp(spec, fd)) {
        return failure;
    }
    out.fd = fd;
    out.libmilter_spec = spec;
    out.description = spec;
    return std::nullopt;
}

}  // namespace

std::variant<socket_address, std::string> batv_parse_socket_spec(std::string_view spec) {
    if (spec.empty()) {
        return std::string("empty socket specification");
    }
    int family = AF_UNIX;
    std::string_view rest = spec;
    if (const std::size_t colon = spec.find(':'); colon != std::string_view::npos) {
        const std::string_view protocol = spec.substr(0, colon);
        rest = spec.substr(colon + 1);
        auto is = [&](std::string_view name) {
            return protocol.size() == name.size() && batv_starts_with_ignoring_case(protocol, name);
        };
        if (protocol.empty() || is("unix") || is("local")) {
            family = AF_UNIX;
        } else if (is("inet")) {
            family = AF_INET;
        } else if (is("inet6")) {
            family = AF_INET6;
        } else {
            return "unknown socket type " + quoted(protocol);
        }
    }

    socket_address out;
    if (family == AF_UNIX) {
        auto* sun = reinterpret_cast<sockaddr_un*>(&out.address);
        if (rest.empty()) {
            return std::string("no socket path");
        }
        if (rest.size() >= sizeof sun->sun_path || rest.find('\0') != std::string_view::npos) {
            return std::string("socket path too long");
        }
        sun->sun_family = AF_UNIX;
        std::memcpy(sun->sun_path, rest.data(), rest.size());
        out.family = AF_UNIX;
        out.length = sizeof(sockaddr_un);
        out.path = std::string(rest);
        return out;
    }

    const std::size_t at = rest.find('@');
    const std::string port_text(rest.substr(0, at));
    const std::string host(at == std::string_view::npos ? std::string_view() : rest.substr(at + 1));
    const auto port = parse_port(port_text);
    if (const auto* error = std::get_if<std::string>(&port)) {
        return *error;
    }
    if (auto error = resolve_inet(family, std::get<in_port_t>(port), host, out)) {
        return *error;
    }
    return out;
}

int batv_passed_sockets() {
    static const int count = [] {
        const int n = sd_listen_fds(1);
        return n > 0 ? n : 0;
    }();
    return count;
}

std::optional<socket_failure> batv_open_milter_socket(const std::optional<std::string>& spec,
                                                      milter_socket& out) {
    if (batv_passed_sockets() > 0) {
        auto failure = take_passed_socket(out);
        if (!failure) {
            serving_fd = out.fd;
        }
        return failure;
    }
    if (!spec) {
        return open_failure("", "no socket");
    }
    if (batv_starts_with_ignoring_case(*spec, "fd:")) {
        auto failure = take_given_descriptor(*spec, out);
        if (!failure) {
            serving_fd = out.fd;
        }
        return failure;
    }

    // A live UNIX-domain socket is never taken over, a stale one is
    // removed, and anything that is not a socket is left alone.
    if (auto failure = batv_socket_cleanup(*spec)) {
        return failure;
    }
    auto parsed = batv_parse_socket_spec(*spec);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        return open_failure(*spec, *error);
    }
    const socket_address& address = std::get<socket_address>(parsed);

    descriptor sock(socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        return call_failure(*spec, errno);
    }
    const int on = 1;
    if (address.family != AF_UNIX) {
        if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            return call_failure(*spec, errno);
        }
        // Set before listen(), so that no connection is ever accepted
        // without it: the changes and the reply at end of message leave at
        // once instead of waiting for the MTA's delayed acknowledgements.
        if (setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            return call_failure(*spec, errno);
        }
    }
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
        return call_failure(*spec, errno);
    }
    created_file file;
    if (address.family == AF_UNIX) {
        struct stat st {};
        if (lstat(address.path.c_str(), &st) == 0) {
            file = created_file{address.path, st.st_dev, st.st_ino, true};
        }
    }
    if (listen(sock.get(), listen_backlog) != 0) {
        const int error = errno;
        if (file.owned) {
            unlink(file.path.c_str());
        }
        return call_failure(*spec, error);
    }

    socket_file = std::move(file);
    out.fd = sock.release();
    out.libmilter_spec = "fd:" + std::to_string(out.fd);
    out.description = address.family == AF_UNIX ? *spec : describe_bound(out.fd);
    out.from_systemd = false;
    serving_fd = out.fd;
    return std::nullopt;
}

void batv_forget_socket_file() {
    socket_file.owned = false;
}

void batv_remove_socket_file() {
    if (!socket_file.owned) {
        return;
    }
    socket_file.owned = false;
    struct stat st {};
    if (lstat(socket_file.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == socket_file.device && st.st_ino == socket_file.inode) {
        unlink(socket_file.path.c_str());
    }
}

void batv_stop_accepting() noexcept {
    const int fd = serving_fd.exchange(-1);
    if (fd < 0) {
        return;
    }
    // A descriptor that never becomes readable, put in place of the
    // listening socket in one step: libmilter's poll() on that descriptor
    // never wakes for a connection again, and this process no longer holds
    // the listener.
    const descriptor idle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (idle.get() >= 0) {
        dup3(idle.get(), fd, O_CLOEXEC);
    }
    listener_replaced.store(true, std::memory_order_release);
}

void batv_listener_closed() noexcept {
    serving_fd = -1;
}

namespace {

// The thread that runs libmilter's listener, and a signal that interrupts
// its poll() without doing anything else.
std::atomic<bool> listener_known{false};
pthread_t listener_thread;
constexpr int wake_signal = SIGURG;

void ignore_wake(int) {
    (void)listener_replaced.load(std::memory_order_acquire);
}

// libmilter's listener looks at its stop flag only between two poll()s of
// up to five seconds, and smfi_stop, which sets the flag at once, then
// waits for the listener's lock held across the poll(). The listener is
// interrupted until smfi_stop is through, so that smfi_main returns at once
// instead of at the end of the wait.
void end_main_loop() {
    std::atomic<bool> stopped{false};
    std::thread stopper([&stopped] {
        smfi_stop();
        stopped = true;
    });
    for (int i = 0; i < 1000 && !stopped.load(); ++i) {
        if (listener_known.load()) {
            pthread_kill(listener_thread, wake_signal);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopper.join();
}

// Waits for the messages under way, for stop_grace_seconds at most.
void wait_for_messages(bool logging) {
    if (batv_close_messages()) {
        return;
    }
    long left = batv_messages_in_progress();
    if (logging) {
        batv_log(LOG_INFO, "waiting up to %d s for %ld message%s in progress", stop_grace_seconds,
                 left, left == 1 ? "" : "s");
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(stop_grace_seconds);
    while (!batv_close_messages()) {
        if (std::chrono::steady_clock::now() >= until) {
            left = batv_messages_in_progress();
            if (logging) {
                batv_log(LOG_WARNING, "stopping with %ld message%s still in progress", left,
                         left == 1 ? "" : "s");
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void batv_serving_thread() {
    struct sigaction action {};
    action.sa_handler = ignore_wake;
    // poll() returns EINTR all the same; other calls carry on.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(wake_signal, &action, nullptr);
    listener_thread = pthread_self();
    listener_known = true;
}

void batv_stop_serving(bool logging) {
    batv_stop_accepting();
    wait_for_messages(logging);
    end_main_loop();
}

// The milter socket the filter serves. The filter opens it itself, or takes
// the one systemd passed, and hands it to libmilter as "fd:N", so that the
// socket options are in place before the first connection arrives, a
// supervisor can keep one socket listening across worker restarts, and the
// file it created is removed when, and only when, it is still that file.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "process/socket.h"

// A socket specification in libmilter's form, resolved: "/path",
// "unix:/path" and "local:/path" (the prefixes in any case, and an empty
// one), "inet:PORT[@HOST]" and "inet6:PORT[@HOST]", where PORT is a number
// or a service name and HOST a name, "[address]" or nothing for every
// address.
struct socket_address {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
    std::string path;  // AF_UNIX only
};

// The address, or why spec names none. Host and service names are looked
// up here. "fd:N" is not an address; see batv_open_milter_socket.
std::variant<socket_address, std::string> batv_parse_socket_spec(std::string_view spec);

// The sockets systemd passed to this process (LISTEN_FDS for this PID),
// read once and cached; the environment variables are then removed, so
// that nothing started later takes them for its own.
int batv_passed_sockets();

// The socket the process serves.
struct milter_socket {
    int fd = -1;
    std::string libmilter_spec;  // what smfi_setconn gets: "fd:N"
    std::string description;     // for the log: what is listened on
    std::string address;         // of a passed socket: "unix:/path", "inet:PORT@ADDRESS", ...
    bool from_systemd = false;
};

// Opens the socket: the one systemd passed when there is one (spec is then
// not needed and not used), else spec. A UNIX-domain socket is checked
// first (a live one is never taken over, a stale one removed), and created
// with the process umask; a TCP socket gets SO_REUSEADDR and TCP_NODELAY
// before listen(), so that every connection accepted from it has the
// option. "fd:N" names a socket the caller opened: it is served as it is,
// with TCP_NODELAY set on it when it is a TCP socket. The failure carries
// the message after "progname: " and the exit status.
std::optional<socket_failure> batv_open_milter_socket(const std::optional<std::string>& spec,
                                                      milter_socket& out);

// The socket file the process created is removed at exit by the process
// that serves it; a process forked off to go on elsewhere (the parent of a
// fork-and-exit, a supervisor's worker) forgets it first.
void batv_forget_socket_file();
// Removes the socket file this process created, when the path still names
// that file (not a socket another filter made there since).
void batv_remove_socket_file();

// Stops this process accepting connections at once, on a stop: the
// listening descriptor is replaced by one that never becomes ready, so
// that libmilter's listener sees nothing more while it winds down and the
// connections still queued stay for the next process when another process
// (systemd, the supervisor) keeps the socket. Safe to call more than once,
// and from any thread before libmilter closes the descriptor.
void batv_stop_accepting() noexcept;
// How long a stop waits for the messages under way.
constexpr int stop_grace_seconds = 30;

// The stop, before libmilter hears of it: no connection is accepted any
// more (batv_stop_accepting), and sessions with a message under way (past
// MAIL FROM) may finish it, for stop_grace_seconds at most; libmilter ends
// every session once it stops. Once none is under way no other begins (a
// MAIL FROM then is temp-failed, and its MTA sends the message again).
// Sessions between messages are not waited for: their MTA connects again,
// to the next process. Then libmilter is told to stop, and its main loop
// returns at once instead of at the end of its next five-second wait. With
// logging, the wait and a wait that ran out are logged.
void batv_stop_serving(bool logging);

// Called on the thread that is about to run smfi_main: the thread whose
// wait batv_stop_serving cuts short.
void batv_serving_thread();

// After libmilter has closed the descriptor: batv_stop_accepting no longer
// touches that descriptor number, which may name something else by then.
void batv_listener_closed() noexcept;

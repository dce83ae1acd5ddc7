// TCP_NODELAY on the milter socket, so that the changes and the reply the
// milter library writes at end of message leave at once instead of waiting
// for the MTA to acknowledge the packet before each of them.
#pragma once

#include <string>
#include <vector>

// What batv_set_nodelay found and did.
struct nodelay_result {
    int listening = 0;  // listening TCP sockets (IPv4 and IPv6) of the process
    int failed = 0;     // of those, the ones the option could not be set on
    int error = 0;      // the error number of the first failure, or 0
    int queued = 0;     // connections waiting in their accept queues when the option was set
};

// A listening socket, by descriptor and by the identity of the socket
// behind it.
struct listening_socket {
    int fd = -1;
    unsigned long long inode = 0;
    bool operator==(const listening_socket&) const = default;
};

// The listening TCP sockets the process has: taken before smfi_opensocket,
// they are those it inherited, which are not the filter's to change.
std::vector<listening_socket> batv_listening_tcp_sockets();

// Sets TCP_NODELAY on the milter library's own listening socket, right
// after smfi_opensocket; the sockets it accepts inherit the option. For a
// TCP socket address (inet:, inet6:) that is every listening TCP socket of
// the process except those in inherited; for "fd:N" descriptor N when it is
// a listening TCP socket; for any other address (a UNIX-domain socket)
// nothing is touched. Nothing here ends start-up: a failure, or a TCP
// socket address for which no listening socket turns up, is reported on
// standard error and, with Syslog, in the system log at LOG_WARNING, and
// the filter serves all the same.
nodelay_result batv_set_nodelay(const std::string& spec,
                                const std::vector<listening_socket>& inherited = {});

// For the first callback of each session: while connections that were
// queued before the listening sockets had the option may still be served
// without it, sets it on every accepted TCP socket of those listeners' ports
// that lacks it, and returns how many it set. Once as many sessions as were
// queued have called it, it does nothing.
int batv_nodelay_catch_up() noexcept;

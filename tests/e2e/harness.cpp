// Processes, SMTP and queue reading for the end-to-end tests, and the
// fixtures' common steps.
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// Generous: the machine may be loaded and the filter built with sanitizers.
constexpr auto start_timeout = std::chrono::seconds(60);
constexpr int io_timeout_ms = 60'000;

// Owns at most one descriptor and closes it on reset or destruction. Copying is deleted so that
// two guards never close the same number, and a value below zero means the guard is empty.
class fd_guard {
  public:
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    ~fd_guard() { reset(); }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return fd_; }
    // Closes the held descriptor, if there is one, before taking the new one, so reset() with no
    // argument just releases it.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// Must be called right after the failing call, before anything else can change errno.
std::string errno_text(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

void pause_briefly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The pointers point into the strings of argv, so argv must outlive the result and stay unchanged.
// The trailing nullptr is the terminator that execv and execvp need.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& arg : argv) {
        out.push_back(const_cast<char*>(arg.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Tells whether something is listening on the socket path: a successful connect counts as
// readiness, and the guard closes the probe at once.
bool unix_socket_accepts(const std::filesystem::path& path) {
    fd_guard fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string text = path.string();
    // sun_path must hold the path and its terminating NUL, so a path as long as the array or
    // longer cannot be used and counts as not accepting.
    if (text.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A line-oriented SMTP client session over TCP to 127.0.0.1.
class smtp_session {
  public:
    // Connects from source, an IPv4 address, when one is given.
    std::optional<std::string> open(int port, const std::string& source = "") {
        // reset closes any descriptor from an earlier open, so a session can be reopened.
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd_.get() < 0) {
            return errno_text("socket()");
        }
        // Binding to source with port zero fixes the client address the server sees, while the
        // kernel still chooses the local port. The destination is always the loopback address.
        if (!source.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1) {
                return "not an IPv4 address: " + source;
            }
            if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                return errno_text("bind()");
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            return errno_text("connect()");
        }
        return std::nullopt;
    }

    // Reads one reply, following its continuation lines ("250-...").
    std::optional<std::string> read_reply(smtp_reply& reply) {
        // Loops over lines. For "250-PIPELINING" followed by "250 SMTPUTF8", the first is skipped
        // as a continuation, and the second, whose fourth character is a space, sets code 250 and
        // line. A bare "250" also ends the reply.
        for (;;) {
            std::string line;
            if (auto failure = read_line(line)) {
                return failure;
            }
            // find_first_not_of returns npos when every character is a digit, so this rejects only
            // lines whose first three characters are not all digits.
            if (line.size() < 3 || line.find_first_not_of("0123456789") < 3) {
                return "malformed reply line: " + line;
            }
            if (line.size() == 3 || line[3] == ' ') {
                reply.code = std::stoi(line.substr(0, 3));
                reply.line = line;
                return std::nullopt;
            }
            if (line[3] != '-') {
                return "malformed reply line: " + line;
            }
        }
    }

    // Appends CRLF and loops until every byte is sent, since send may take only part of the
    // buffer. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    std::optional<std::string> send_line(std::string_view line) {
        std::string out(line);
        out += "\r\n";
        std::string_view rest = out;
        while (!rest.empty()) {
            ssize_t n = send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return errno_text("send()");
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
        return std::nullopt;
    }

    // Prefixes a read failure with the command, so the message shows which step got no valid
    // reply.
    std::optional<std::string> command(std::string_view line, smtp_reply& reply) {
        if (auto failure = send_line(line)) {
            return failure;
        }
        if (auto failure = read_reply(reply)) {
            return std::string(line) + ": " + *failure;
        }
        return std::nullopt;
    }

  private:
    // buffer_ keeps bytes received past the current line, and a later call returns them before
    // touching the socket again. Each wait is bounded by io_timeout_ms, and EINTR from poll or
    // recv just retries.
    std::optional<std::string> read_line(std::string& line) {
        for (;;) {
            auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return std::nullopt;
            }
            pollfd pfd{fd_.get(), POLLIN, 0};
            int ready = poll(&pfd, 1, io_timeout_ms);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                return "no reply from the SMTP server within 60 seconds";
            }
            char chunk[4096];
            ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero bytes means the server closed the stream. A negative result other than EINTR is
            // reported the same way.
            if (n <= 0) {
                return "connection closed by the SMTP server";
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    fd_guard fd_;
    std::string buffer_;
};

// Expects a reply code; gives an explanation otherwise.
std::optional<std::string> expect_code(const smtp_reply& reply, int code, std::string_view what) {
    // Only an exact code match passes, and the message quotes the full last reply line.
    if (reply.code == code) {
        return std::nullopt;
    }
    return std::string(what) + " answered: " + reply.line;
}

// The smallest JSON reader that postqueue -j needs: objects, arrays,
// strings, numbers and literals.
struct json_value {
    // One struct serves every kind, and which fields matter depends on kind. Object members keep
    // their order from the input.
    enum kind_type { null_kind, bool_kind, number_kind, string_kind, array_kind, object_kind };
    kind_type kind = null_kind;
    std::string text;                // string_kind, and the literal text of a number
    std::vector<std::string> names;  // object_kind: member names, parallel to items
    std::vector<json_value> items;   // array elements or object member values

    // Linear search over names. With a duplicated name the first one wins, and a missing name
    // gives nullptr.
    const json_value* member(std::string_view name) const {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                return &items[i];
            }
        }
        return nullptr;
    }
};

// Recursive-descent parser over a borrowed view, so text_ must outlive the reader. pos_ only
// advances, and on failure the value may be partly filled.
class json_reader {
  public:
    explicit json_reader(std::string_view text) : text_(text) {}

    // Succeeds only when one value is read and nothing but blanks follows it, so a line holding
    // two objects is rejected.
    bool read_document(json_value& value) {
        if (!read_value(value)) {
            return false;
        }
        skip_blanks();
        return pos_ == text_.size();
    }

  private:
    void skip_blanks() {
        while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) != nullptr) {
            ++pos_;
        }
    }

    // Skips blanks first, so every structural character may be preceded by whitespace.
    bool take(char c) {
        skip_blanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Appends to out rather than replacing it. The opening quote is consumed by take, and reading
    // stops at the first unescaped quote. A string that reaches the end of text without a closing
    // quote fails.
    bool read_string(std::string& out) {
        if (!take('"')) {
            return false;
        }
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) {
                return false;
            }
            char e = text_[pos_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (pos_ + 4 > text_.size()) {
                        return false;
                    }
                    unsigned long code =
                        std::strtoul(std::string(text_.substr(pos_, 4)).c_str(), nullptr, 16);
                    pos_ += 4;
                    // Addresses are ASCII here; anything else stays visible.
                    if (code < 0x80) {
                        out += static_cast<char>(code);
                    } else {
                        out += "\\u" + std::string(text_.substr(pos_ - 4, 4));
                    }
                    break;
                }
                default:
                    out += e;
                    break;
            }
        }
        return false;
    }

    bool read_value(json_value& value) {
        skip_blanks();
        if (pos_ >= text_.size()) {
            return false;
        }
        char c = text_[pos_];
        if (c == '"') {
            value.kind = json_value::string_kind;
            return read_string(value.text);
        }
        if (c == '{') {
            ++pos_;
            value.kind = json_value::object_kind;
            if (take('}')) {
                return true;
            }
            // Each member needs a quoted name, a colon and a value, and a comma loops back for the
            // next one. A trailing comma before the brace therefore fails on the missing name.
            do {
                std::string name;
                json_value item;
                if (!read_string(name) || !take(':') || !read_value(item)) {
                    return false;
                }
                value.names.push_back(std::move(name));
                value.items.push_back(std::move(item));
            } while (take(','));
            return take('}');
        }
        if (c == '[') {
            ++pos_;
            value.kind = json_value::array_kind;
            if (take(']')) {
                return true;
            }
            do {
                json_value item;
                if (!read_value(item)) {
                    return false;
                }
                value.items.push_back(std::move(item));
            } while (take(','));
            return take(']');
        }
        // Literals are matched by prefix only, and text keeps the literal so that a bool can be
        // told true from false.
        for (std::string_view literal : {"true", "false", "null"}) {
            if (text_.substr(pos_, literal.size()) == literal) {
                pos_ += literal.size();
                value.kind = literal == "null" ? json_value::null_kind : json_value::bool_kind;
                value.text = literal;
                return true;
            }
        }
        // A number is taken as the longest run of sign, digit, point and exponent characters and
        // kept as text without checking its form. An empty run means no value starts here.
        size_t start = pos_;
        while (pos_ < text_.size() && std::strchr("+-.eE0123456789", text_[pos_]) != nullptr) {
            ++pos_;
        }
        if (pos_ == start) {
            return false;
        }
        value.kind = json_value::number_kind;
        value.text = text_.substr(start, pos_ - start);
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// Returns an empty string when the member is absent or is not a string, so callers cannot tell
// those cases from an empty value.
std::string string_member(const json_value& object, std::string_view name) {
    const json_value* item = object.member(name);
    return item != nullptr && item->kind == json_value::string_kind ? item->text : std::string();
}

}  // namespace

// Runs argv with stdin on /dev/null and captures stdout and stderr in full. status is the exit
// code: 127 when the program could not be executed, or -1 when the child did not exit normally.
// err also carries setup failures.
command_result run_command(const std::vector<std::string>& argv) {
    command_result result;
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps these pipe ends from surviving the child's exec. dup2 below gives the child
    // copies on descriptors 1 and 2 that do survive it.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.err = errno_text("pipe2()");
        return result;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = errno_text("pipe2()");
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    fd_guard out_read(out_pipe[0]), out_write(out_pipe[1]);
    fd_guard err_read(err_pipe[0]), err_write(err_pipe[1]);
    // Built before fork, so the child only calls open, dup2, exec and _exit.
    auto args = c_argv(argv);
    pid_t pid = fork();
    if (pid < 0) {
        result.err = errno_text("fork()");
        return result;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
        }
        dup2(out_write.get(), STDOUT_FILENO);
        dup2(err_write.get(), STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the read ends never see end of file and the loop
    // below never finishes.
    out_write.reset();
    err_write.reset();
    // Both pipes are drained together, so a child that fills one pipe while the other is being
    // waited on cannot block forever. A stream leaves the poll set at end of file or on a read
    // error, and poll ignores a negative fd.
    pollfd pfds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(pfds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (pfds[i].fd < 0 || pfds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            ssize_t n = read(pfds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                pfds[i].fd = -1;
                --open_count;
            }
        }
    }
    // The child is reaped only after both pipes close, retrying on EINTR.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

temp_dir::temp_dir() : temp_dir(std::filesystem::temp_directory_path()) {}

// mkdtemp replaces the six X characters in place and creates the directory with owner-only access.
// The permissions call then widens it to 0755.
temp_dir::temp_dir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "vellicor-e2e.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp()");
    }
    path_ = pattern;
    // Postfix's processes run as postfix and reach the instance through here.
    std::filesystem::permissions(
        path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                   std::filesystem::perms::others_exec);
}

// Removes the whole tree. Errors are dropped because a destructor must not throw.
temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Creates or truncates the file. Write errors are not reported.
void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty string, which the polling loops rely on while a
// file does not exist yet.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binding to port zero lets the kernel pick a free loopback port, which getsockname reveals. The
// socket closes on return, so the port is only likely to stay free, and start_on_free_port tries
// up to three ports.
int free_port() {
    fd_guard fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return -1;
    }
    return ntohs(addr.sin_port);
}

// Kills a child that is still running and reaps it. A child already reaped by running() has a
// negative pid_ and is left alone.
filter_process::~filter_process() {
    if (pid_ > 0 && running()) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
}

// Polls without blocking. Once the child is reaped its status is kept and pid_ turns negative, so
// later calls return false. A waitpid error also returns false.
bool filter_process::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
        status_ = status;
        pid_ = -pid_;  // reaped; keep the number for messages
        return false;
    }
    return got == 0;
}

// Forks and execs argv[0] by path, since execv does no PATH search, with stdin on /dev/null and
// both output streams in log_file. It returns nullopt only after the PID file holds the child's
// PID and the socket accepts. It then gives the socket to group postfix with mode 0660.
std::optional<std::string> filter_process::start(const std::vector<std::string>& argv,
                                                 const std::filesystem::path& log_file,
                                                 const std::filesystem::path& pid_file,
                                                 const std::filesystem::path& socket_path) {
    auto args = c_argv(argv);
    // Recorded before fork so that the child can compare against it.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        return errno_text("fork()");
    }
    if (pid_ == 0) {
        // Dies with the test, whatever way the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test process died before prctl took effect, the child has already been reparented
        // and the death signal will never come, so it exits at once.
        if (getppid() != parent) {
            _exit(127);
        }
        int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (log < 0 || null < 0) {
            _exit(127);
        }
        dup2(null, STDIN_FILENO);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    // The PID file must match exactly, newline included; a file holding any other PID keeps the
    // loop waiting.
    std::string expected_pid = std::to_string(pid_) + "\n";
    auto deadline = clock::now() + start_timeout;
    for (;;) {
        // Checked first, so a filter that exits early is reported with its output instead of after
        // the full timeout.
        if (!running()) {
            return "the filter ended during start-up (status " + std::to_string(status_) +
                   "); its output: " + read_file(log_file);
        }
        if (read_file(pid_file) == expected_pid && unix_socket_accepts(socket_path)) {
            break;
        }
        if (clock::now() > deadline) {
            return "the filter did not write its PID file and accept connections within 60 "
                   "seconds; its output: " +
                   read_file(log_file);
        }
        pause_briefly();
    }
    // libmilter creates the socket with the process umask; Postfix's smtpd
    // runs as postfix and needs to write to it.
    const group* postfix_group = getgrnam("postfix");
    if (postfix_group == nullptr) {
        return "no group postfix";
    }
    // A uid of -1 leaves the owner unchanged and only sets the group.
    if (chown(socket_path.c_str(), static_cast<uid_t>(-1), postfix_group->gr_gid) != 0 ||
        chmod(socket_path.c_str(), 0660) != 0) {
        return errno_text("chown() or chmod() of the milter socket");
    }
    return std::nullopt;
}

// Wraps argv so it runs in a private mount namespace under PRIVATE_SYSLOG_SCRIPT. The result is
// unshare --mount --propagation private, then the script, log_file and dev_dir, then argv
// unchanged.
std::vector<std::string> with_private_syslog(const std::vector<std::string>& argv,
                                             const std::filesystem::path& log_file,
                                             const std::filesystem::path& dev_dir) {
    // unshare and the script exec what follows them, so the command keeps
    // the process that was started.
    std::vector<std::string> out = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                                    PRIVATE_SYSLOG_SCRIPT};
    out.push_back(log_file.string());
    out.push_back(dev_dir.string());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Rereads the whole file every 50 ms until text appears or start_timeout passes. A missing file
// counts as not containing it.
bool wait_for_text(const std::filesystem::path& file, std::string_view text) {
    const auto deadline = clock::now() + start_timeout;
    while (read_file(file).find(text) == std::string::npos) {
        if (clock::now() > deadline) {
            return false;
        }
        pause_briefly();
    }
    return true;
}

postfix_instance::~postfix_instance() {
    stop();
}

// A nonzero port_ marks a started instance. Clearing it makes stop idempotent, so the destructor
// and a restart may both call it.
void postfix_instance::stop() {
    if (port_ != 0) {
        run_command({POSTFIX_INSTANCE_SCRIPT, "stop", dir_.string()});
        port_ = 0;
    }
}

// dir_ and port_ are set only on success, so a failed start leaves nothing for stop() to stop. The
// milter argument is passed to the script unchanged.
std::optional<std::string> postfix_instance::start(const std::filesystem::path& dir, int port,
                                                   const std::string& milter) {
    command_result result =
        run_command({POSTFIX_INSTANCE_SCRIPT, "start", dir.string(), std::to_string(port), milter});
    if (result.status != 0) {
        // The script stops what it started when it fails.
        return "postfix-instance.sh start failed: " + result.err + result.out;
    }
    dir_ = dir;
    port_ = port;
    return std::nullopt;
}

namespace {

// The harness's own message: a plain text note with the envelope's
// addresses in its header.
std::string default_message(const transaction& mail) {
    // Builds "<a@x>, <b@y>" from the recipients, adding a comma and space before every recipient
    // after the first.
    std::string to;
    for (const auto& recipient : mail.recipients) {
        to += (to.empty() ? "" : ", ") + ("<" + recipient + ">");
    }
    return "From: <" +
           (mail.sender.empty() ? std::string("MAILER-DAEMON@example.net") : mail.sender) +
           ">\nTo: " + to + "\nSubject: end-to-end test\nMessage-ID: <e2e." +
           std::to_string(getpid()) + "." +
           std::to_string(clock::now().time_since_epoch().count()) +
           "@example.org>\n\nA message of the end-to-end tests.\n";
}

// What follows the recipients: the message, or QUIT at once (a callout).
enum class dialogue_end { data, quit };

// Runs one SMTP dialogue and records the replies in the result. A transport or protocol failure
// returns early with failure set and whatever replies were gathered. Rejections of MAIL or RCPT
// are not failures; they are kept for the test to check.
transaction_result send_over(int port, const session_origin& origin, const transaction& mail,
                             std::optional<std::string_view> message, dialogue_end ending) {
    const std::string& source = origin.source;
    const std::optional<outside_client>& client = origin.client;
    transaction_result result;
    smtp_session session;
    smtp_reply reply;
    // Returns a copy of result with the reason set, so the caller still gets the partial replies.
    auto fail = [&](std::string why) {
        result.failure = std::move(why);
        return result;
    };
    if (auto failure = session.open(port, source)) {
        return fail(*failure);
    }
    if (auto failure = session.read_reply(reply)) {
        return fail("greeting: " + *failure);
    }
    if (auto failure = expect_code(reply, 220, "the greeting")) {
        return fail(*failure);
    }
    if (auto failure = session.command("EHLO client.example.org", reply)) {
        return fail(*failure);
    }
    if (auto failure = expect_code(reply, 250, "EHLO")) {
        return fail(*failure);
    }
    // After XCLIENT the server reports the given address and name for the rest of the session. The
    // code sends a fresh EHLO with the new name before MAIL.
    if (client) {
        // The server greets again and hands the session, with the new client
        // identity, to a new milter connection.
        if (auto failure =
                session.command("XCLIENT ADDR=" + client->addr + " NAME=" + client->name, reply)) {
            return fail(*failure);
        }
        if (auto failure = expect_code(reply, 220, "XCLIENT")) {
            return fail(*failure);
        }
        if (auto failure = session.command("EHLO " + client->name, reply)) {
            return fail(*failure);
        }
        if (auto failure = expect_code(reply, 250, "EHLO after XCLIENT")) {
            return fail(*failure);
        }
    }
    // mail_parameters, when given, follow the address after one space, as in "MAIL FROM:<a@x>
    // SIZE=100".
    std::string mail_from = "MAIL FROM:<" + mail.sender + ">";
    if (!mail.mail_parameters.empty()) {
        mail_from += " " + mail.mail_parameters;
    }
    if (auto failure = session.command(mail_from, result.mail)) {
        return fail(*failure);
    }
    bool accepted = false;
    // Recipients are tried only after a 250 for MAIL. The DATA phase runs only if at least one
    // RCPT got 250.
    if (result.mail.code == 250) {
        for (const auto& recipient : mail.recipients) {
            smtp_reply rcpt;
            if (auto failure = session.command("RCPT TO:<" + recipient + ">", rcpt)) {
                return fail(*failure);
            }
            accepted = accepted || rcpt.code == 250;
            result.rcpt.push_back(rcpt);
        }
    }
    if (ending == dialogue_end::quit) {
        // A verifying server hangs up after RCPT, without RSET.
    } else if (accepted) {
        if (auto failure = session.command("DATA", reply)) {
            return fail(*failure);
        }
        if (auto failure = expect_code(reply, 354, "DATA")) {
            return fail(*failure);
        }
        // own stays empty when the caller gave a message. text then views one of the two, so own
        // must live until the loop ends.
        const std::string own = message ? std::string() : default_message(mail);
        std::string_view text = message ? *message : std::string_view(own);
        // Sends the text line by line. Because it splits on LF, a trailing newline ends the loop
        // without an extra empty line, while a last line without one is still sent.
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            std::string line(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            // Dot-stuffing: a line ".x" goes out as "..x" so that it cannot be read as the end of
            // data.
            if (line.starts_with(".")) {
                line.insert(0, ".");
            }
            if (auto failure = session.send_line(line)) {
                return fail(*failure);
            }
        }
        smtp_reply end;
        if (auto failure = session.command(".", end)) {
            return fail(*failure);
        }
        result.data = end;
        // Two reply forms give the queue ID. "250 2.0.0 Ok: queued as 4XyZ" yields "4XyZ", and
        // "250 2.0.0 abc123 Message accepted for delivery" yields "abc123". Any other reply leaves
        // queue_id unset.
        constexpr std::string_view queued = "250 2.0.0 Ok: queued as ";
        constexpr std::string_view accepted_prefix = "250 2.0.0 ";
        constexpr std::string_view accepted_suffix = " Message accepted for delivery";
        if (end.line.starts_with(queued)) {
            result.queue_id = end.line.substr(queued.size());
        } else if (end.line.starts_with(accepted_prefix) && end.line.ends_with(accepted_suffix)) {
            result.queue_id = end.line.substr(
                accepted_prefix.size(),
                end.line.size() - accepted_prefix.size() - accepted_suffix.size());
        }
    } else {
        // With no recipient accepted, RSET clears the MAIL command before QUIT.
        if (auto failure = session.command("RSET", reply)) {
            return fail(*failure);
        }
    }
    // The QUIT reply is read, but its code is not checked.
    if (auto failure = session.command("QUIT", reply)) {
        return fail(*failure);
    }
    return result;
}

}  // namespace

// These four wrappers choose origin, message and ending for send_over. send_mail uses the default
// source and an optional XCLIENT identity, and send_mail_from uses only a source address.
// send_message sends a given message, and callout stops after RCPT.
transaction_result send_mail(int port, const std::optional<outside_client>& client,
                             const transaction& mail) {
    return send_over(port, {"", client}, mail, std::nullopt, dialogue_end::data);
}

transaction_result send_mail_from(int port, const std::string& source, const transaction& mail) {
    return send_over(port, {source, std::nullopt}, mail, std::nullopt, dialogue_end::data);
}

transaction_result send_message(int port, const session_origin& origin, const transaction& mail,
                                std::string_view message) {
    return send_over(port, origin, mail, message, dialogue_end::data);
}

transaction_result callout(int port, const session_origin& origin, const transaction& mail) {
    return send_over(port, origin, mail, std::nullopt, dialogue_end::quit);
}

// postqueue -j prints one JSON object per queued message, each on its own line, and each is read
// into a queued_message. The first line that is not an object aborts the listing and is quoted in
// the message; entries already appended stay.
std::optional<std::string> list_queue(const std::string& config_dir,
                                      std::vector<queued_message>& messages) {
    command_result result = run_command({"postqueue", "-c", config_dir, "-j"});
    if (result.status != 0) {
        return "postqueue -j failed: " + result.err;
    }
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        json_value object;
        if (!json_reader(line).read_document(object) || object.kind != json_value::object_kind) {
            return "postqueue -j wrote something that is not a JSON object: " + line;
        }
        queued_message message;
        message.queue_name = string_member(object, "queue_name");
        message.queue_id = string_member(object, "queue_id");
        message.sender = string_member(object, "sender");
        // Each recipient's address member is taken, and an element without a string address gives
        // an empty one.
        if (const json_value* recipients = object.member("recipients")) {
            for (const auto& recipient : recipients->items) {
                message.recipients.push_back(string_member(recipient, "address"));
            }
        }
        messages.push_back(std::move(message));
    }
    return std::nullopt;
}

// Parses postcat output by its "*** " section markers. Name and value lines from the envelope
// section go into file.envelope. Lines of the message contents go into file.headers, where a
// folded line is joined to the header before it by a newline.
std::optional<std::string> read_queue_file(const std::string& config_dir,
                                           const std::string& queue_id, queue_file& file) {
    command_result result = run_command({"postcat", "-c", config_dir, "-eh", "-q", queue_id});
    if (result.status != 0) {
        return "postcat -q " + queue_id + " failed: " + result.err;
    }
    enum { before, envelope, headers, after } section = before;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Any marker other than the two known ones starts a section whose lines are ignored, as
        // are lines before the first marker.
        if (line.starts_with("*** ")) {
            if (line.starts_with("*** ENVELOPE RECORDS")) {
                section = envelope;
            } else if (line.starts_with("*** MESSAGE CONTENTS")) {
                section = headers;
            } else {
                section = after;
            }
            continue;
        }
        if (section == envelope) {
            auto colon = line.find(": ");
            if (colon != std::string::npos) {
                // Envelope lines without ": " are skipped. The split is at the first ": ", so
                // "sender: a@x" gives name "sender" and value "a@x".
                file.envelope.emplace(line.substr(0, colon), line.substr(colon + 2));
            }
        } else if (section == headers) {
            if ((line.starts_with(" ") || line.starts_with("\t")) && !file.headers.empty()) {
                file.headers.back() += "\n" + line;
            } else {
                file.headers.push_back(line);
            }
        }
    }
    return std::nullopt;
}

// Hashes, with SHA-1, the four characters of key digit and zero-padded day, then the address, then
// the key. It returns the first three digest bytes as six uppercase hex digits. key_number 0 and
// day 42 give the prefix "0042", and an empty result means hashing failed.
std::string tag_hash(int key_number, unsigned day, std::string_view address, std::string_view key) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%1d%03u", key_number, day);
    std::string input = std::string(prefix) + std::string(address) + std::string(key);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1 ||
        length < 3) {
        return "";
    }
    char hex[7];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", digest[0], digest[1], digest[2]);
    return hex;
}

std::string tagged_address(int key_number, unsigned day, std::string_view address,
                           std::string_view key) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "prvs=%1d%03u", key_number, day);
    return std::string(prefix) + tag_hash(key_number, day, address, key) + "=" +
           std::string(address);
}

std::string sendmail_tagged_address(int key_number, unsigned day, std::string_view address,
                                    std::string_view key) {
    const std::size_t at = address.rfind('@');
    char tag[16];
    std::snprintf(tag, sizeof tag, "+prvs=%1d%03u", key_number, day);
    return std::string(address.substr(0, at)) + tag + tag_hash(key_number, day, address, key) +
           std::string(address.substr(at));
}

// Days since the epoch modulo 1000. A time 1234 days and a few seconds after the epoch gives 234.
unsigned cycle_day(std::time_t now) {
    return static_cast<unsigned>((now / 86400) % 1000);
}

// Wraps the same way as the cycle: cycle day 998 plus 5 days ahead gives 3.
unsigned expiry_day(std::time_t now, unsigned days_ahead) {
    return (cycle_day(now) + days_ahead) % 1000;
}

// Uses key number 0 and expiry_day with the default value of days_ahead.
std::string signed_address(std::time_t now, std::string_view address, std::string_view key) {
    return tagged_address(0, expiry_day(now), address, key);
}

// Returns the UTC date two days from now as "YYYY-MM-DD". The 16-byte buffer holds the ten
// characters and the NUL.
std::string day_after_tomorrow() {
    const std::time_t then = std::time(nullptr) + 2 * 86400;
    std::tm day{};
    gmtime_r(&then, &day);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &day);
    return text;
}

// Returns the last count lines, keeping the final newline. For "a\nb\nc\n" and count 2, the loop
// finds the newlines at 3 and 1 and returns "b\nc\n". With fewer lines than count the whole text
// comes back, and count 0 gives an empty string.
std::string last_lines(const std::string& text, std::size_t count) {
    std::size_t start = text.size();
    // A trailing newline belongs to the last line, so the search starts before it.
    std::size_t search_end = text.ends_with('\n') ? text.size() - 1 : text.size();
    while (count > 0 && search_end > 0) {
        const std::size_t newline = text.rfind('\n', search_end - 1);
        if (newline == std::string::npos) {
            return text;
        }
        start = newline + 1;
        search_end = newline;
        --count;
    }
    return count > 0 ? text : text.substr(start);
}

// Checks that a started filter is still alive. On any failure it prints to stderr the MTA log, the
// filter's output and, with private syslog, the last 60 lines of its log.
void filter_fixture::TearDown() {
    if (filter && filter->pid() != -1) {
        EXPECT_TRUE(filter->running()) << "the filter ended while serving";
    }
    if (HasFailure() && tmp_) {
        std::cerr << mta_log() << "--- filter output:\n" << read_file(dir() / "vellicor.log");
        if (private_syslog_) {
            std::cerr << "--- filter log:\n" << last_lines(read_file(syslog_file()), 60);
        }
        std::cerr << "---\n";
    }
}

// Creates the temporary directory under parent and writes secret_ plus a newline to the key file.
// The file is limited to owner read and write.
void filter_fixture::make_directory(const std::filesystem::path& parent) {
    tmp_.emplace(parent);
    write_file(dir() / "key", secret_ + "\n");
    std::filesystem::permissions(
        dir() / "key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The filter's own arguments come first and the caller's options after them, and private_syslog_
// is kept for TearDown. ASSERT_FALSE returns from this void method on failure, which is why start
// wraps the call in ASSERT_NO_FATAL_FAILURE.
void filter_fixture::start_filter(const std::string& socket_spec,
                                  const std::filesystem::path& socket,
                                  const std::vector<std::string>& options, bool private_syslog) {
    const auto pid_file = dir() / "vellicor.pid";
    std::vector<std::string> argv = {VELLICOR_BINARY,
                                     "-f",
                                     "-l",
                                     "-p",
                                     socket_spec,
                                     "-k",
                                     (dir() / "key").string(),
                                     "-P",
                                     pid_file.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    private_syslog_ = private_syslog;
    if (private_syslog) {
        argv = with_private_syslog(argv, syslog_file(), dir() / "dev");
    }
    // A fresh filter_process replaces any earlier one, whose destructor kills and reaps it.
    filter.emplace();
    const auto failure = filter->start(argv, dir() / "vellicor.log", pid_file, socket);
    ASSERT_FALSE(failure) << *failure;
}

void filter_fixture::start_on_free_port(
    const std::function<std::optional<std::string>(int port)>& start_mta) {
    std::optional<std::string> failure;
    // Tries up to three ports, since a port from free_port may be taken before the MTA binds it.
    // Only the last failure is reported.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = free_port();
        ASSERT_GT(port, 0);
        failure = start_mta(port);
        if (!failure) {
            break;
        }
    }
    ASSERT_FALSE(failure) << *failure;
}

// Finds the first log line containing ": " followed by line, and returns the word before that
// colon. For example, "host vellicor[42]: started" with line "started" gives "vellicor[42]". An
// empty result means the line was not logged.
std::string filter_fixture::logged_job(const std::string& line) const {
    if (!logged(": " + line)) {
        return "";
    }
    const std::string log = read_file(syslog_file());
    const std::size_t at = log.find(": " + line);
    const std::size_t start = log.rfind(' ', at - 1) + 1;
    return log.substr(start, at - start);
}

// Skips the test when not running as root. The temporary directory is created in the system temp
// directory.
void postfix_fixture::SetUp() {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private Postfix instance needs root";
    }
    make_directory(std::filesystem::temp_directory_path());
}

// Shows the last 40 lines of the instance's maillog.
std::string postfix_fixture::mta_log() const {
    return "--- end of the Postfix log:\n" +
           last_lines(read_file(dir() / "postfix" / "maillog"), 40);
}

// Stops any running instance first, so start can be called again with new options. It then starts
// the filter, then an instance whose milter is the filter's socket.
void postfix_fixture::start(const std::vector<std::string>& options, bool private_syslog) {
    postfix.stop();
    const auto socket = dir() / "milter.sock";
    const std::string socket_spec = "unix:" + socket.string();
    ASSERT_NO_FATAL_FAILURE(start_filter(socket_spec, socket, options, private_syslog));
    start_on_free_port(
        [&](int port) { return postfix.start(dir() / "postfix", port, socket_spec); });
}

// A listing failure is only a non-fatal expectation, so the test goes on with the messages read so
// far.
std::vector<queued_message> postfix_fixture::queue() {
    std::vector<queued_message> messages;
    const auto failure = list_queue(postfix.config_dir(), messages);
    EXPECT_FALSE(failure) << *failure;
    return messages;
}

// Copies the first queued message with this ID into queued. When none matches, FAIL records a
// fatal failure and queued is left as it was.
void postfix_fixture::find_queued(const std::string& queue_id, queued_message& queued) {
    for (const auto& message : queue()) {
        if (message.queue_id == queue_id) {
            queued = message;
            return;
        }
    }
    FAIL() << "message " << queue_id << " is not in the queue";
}

}  // namespace e2e

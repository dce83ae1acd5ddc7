/*
 * Drives a private Sendmail through the instance script's check, start, stop and run commands, and
 * reads what it leaves on disk. sendmail_instance records its directory and port only after a
 * successful start, and stop clears the directory. Log reading, queue-file reading and mailbox
 * reading all build their paths from that directory. A test starts the filter first, hands its
 * socket to the daemon user, then starts Sendmail on a free port. It sends mail, waits for the qf
 * file to disappear, then reads the mailboxes.
 */
#include "tests/e2e/sendmail.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

// Joins standard output and standard error, in that order, and strips trailing newlines so the
// text fits on one failure line: "bad\n\n" becomes "bad".
std::string script_output(const command_result& result) {
    std::string text = result.out + result.err;
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Strips one pair of angle brackets only when both are present: "<a@b>" gives "a@b", "<>" gives
// "", and "<a@b" stays as it is.
std::string without_brackets(std::string address) {
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
        address = address.substr(1, address.size() - 2);
    }
    return address;
}

}  // namespace

// A zero exit status from the script's check means Sendmail can run, so the result is empty.
// Otherwise the script's output is the reason.
std::optional<std::string> sendmail_unavailable() {
    command_result result = run_command({SENDMAIL_INSTANCE_SCRIPT, "check"});
    if (result.status == 0) {
        return std::nullopt;
    }
    return script_output(result);
}

sendmail_instance::~sendmail_instance() {
    stop();
}

std::optional<std::string> sendmail_instance::start(const std::filesystem::path& dir, int port,
                                                    const std::filesystem::path& socket) {
    // Stopping first means a second start on the same object never leaves the earlier instance
    // running. Because dir_ is set only after success, a failed start leaves the object stopped.
    stop();
    command_result result = run_command({SENDMAIL_INSTANCE_SCRIPT, "start", dir.string(),
                                         std::to_string(port), socket.string()});
    if (result.status != 0) {
        return "scripts/sendmail-instance.sh start failed: " + script_output(result);
    }
    dir_ = dir;
    port_ = port;
    return std::nullopt;
}

void sendmail_instance::stop() {
    if (dir_.empty()) {
        return;
    }
    // The stop command's exit status is not checked, and dir_ is cleared either way, so a second
    // stop does nothing.
    run_command({SENDMAIL_INSTANCE_SCRIPT, "stop", dir_.string()});
    dir_.clear();
}

std::string sendmail_instance::log() const {
    return dir_.empty() ? std::string() : read_file(dir_ / "maillog");
}

std::optional<std::string> read_sendmail_envelope(const sendmail_instance& mta,
                                                  const std::string& queue_id,
                                                  sendmail_envelope& envelope) {
    const std::filesystem::path file = mta.dir() / "queue" / ("qf" + queue_id);
    const std::string text = read_file(file);
    // An empty read is taken to mean there is no queue file.
    if (text.empty()) {
        return "no queue file " + file.string();
    }
    // Reset only after the file has been read, so stale recipients from a reused struct never mix
    // with the new ones.
    envelope = {};
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // A later S line replaces an earlier sender. A line "R" + flags + ":<bob@x>" adds "bob@x",
        // and an R line with no colon is skipped.
        if (line.starts_with("S")) {
            envelope.sender = without_brackets(line.substr(1));
        } else if (line.starts_with("R")) {
            // R, the recipient's flags, a colon, the address.
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                envelope.recipients.push_back(without_brackets(line.substr(colon + 1)));
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> wait_until_done(const sendmail_instance& mta,
                                           const std::string& queue_id) {
    const std::filesystem::path file = mta.dir() / "queue" / ("qf" + queue_id);
    // The file's existence is checked before the deadline, so a queue file already gone returns at
    // once. Otherwise it polls every 50 ms on the steady clock for up to 60 seconds.
    const auto deadline = clock::now() + std::chrono::seconds(60);
    while (std::filesystem::exists(file)) {
        if (clock::now() > deadline) {
            return "Sendmail still holds " + file.string() + " after 60 seconds";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::map<std::string, std::vector<std::string>> delivered(const sendmail_instance& mta) {
    std::map<std::string, std::vector<std::string>> boxes;
    std::error_code error;
    // With the error_code overloads, a missing mail or user directory yields no entries instead of
    // throwing. Indexing boxes creates an entry for every user directory, even one with no
    // messages yet.
    for (const auto& box : std::filesystem::directory_iterator(mta.dir() / "mail", error)) {
        std::vector<std::string>& messages = boxes[box.path().filename().string()];
        for (const auto& message : std::filesystem::directory_iterator(box.path(), error)) {
            // The local mailer writes under a dot name and renames.
            if (!message.path().filename().string().starts_with(".")) {
                messages.push_back(read_file(message.path()));
            }
        }
    }
    return boxes;
}

// Matching is case-sensitive on "name:" and stops at the first empty line, so body lines never
// count. For "Content-Type: a;" followed by "\tb=c" the value is "a;\n\tb=c", with one leading
// space dropped.
std::vector<std::string> header_values(const std::string& message, const std::string& name) {
    std::vector<std::string> values;
    const std::string prefix = name + ":";
    bool in_field = false;
    std::istringstream lines(message);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            break;  // end of the header
        }
        if (in_field && (line.front() == ' ' || line.front() == '\t')) {
            values.back() += "\n" + line;
            continue;
        }
        // Reset on every line that is not a continuation, so continuation lines of other fields
        // are never appended to a value.
        in_field = line.starts_with(prefix);
        if (in_field) {
            std::string value = line.substr(prefix.size());
            if (value.starts_with(" ")) {
                value.erase(0, 1);
            }
            values.push_back(value);
        }
    }
    return values;
}

void sendmail_fixture::SetUp() {
    if (auto reason = sendmail_unavailable()) {
        // GTEST_SKIP returns from SetUp, so /run is created only where Sendmail can run.
        GTEST_SKIP() << "no private Sendmail here: " << *reason;
    }
    make_directory("/run");
}

std::string sendmail_fixture::mta_log() const {
    return "--- Sendmail's log:\n" + mta.log();
}

// The ASSERT macros return from this function on failure, so Sendmail starts only once the filter
// runs and the socket and its directory belong to daemon. Each call of the lambda increments
// instances_, giving sendmail.1, sendmail.2 and so on, and never reuses an instance directory.
void sendmail_fixture::start(const std::vector<std::string>& options, bool private_syslog) {
    const auto run = dir() / "run";
    std::filesystem::create_directories(run);
    const auto socket = run / "vellicor.sock";
    ASSERT_NO_FATAL_FAILURE(
        start_filter("local:" + socket.string(), socket, options, private_syslog));
    // getpwnam returns null when no user named daemon exists, and the assertion below stops there.
    const passwd* owner = getpwnam("daemon");
    ASSERT_NE(owner, nullptr) << "no user daemon";
    ASSERT_EQ(chown(run.c_str(), owner->pw_uid, owner->pw_gid), 0);
    ASSERT_EQ(chmod(run.c_str(), 0750), 0);
    ASSERT_EQ(chown(socket.c_str(), owner->pw_uid, owner->pw_gid), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0770), 0);
    start_on_free_port([&](int port) {
        return mta.start(dir() / ("sendmail." + std::to_string(++instances_)), port, socket);
    });
}

}  // namespace e2e

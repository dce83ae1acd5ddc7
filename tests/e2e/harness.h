// Pieces of the end-to-end tests: the filter process, a private Postfix
// instance, an SMTP client, the reading of Postfix's queue, an independent
// computation of the tags the filter is expected to make, and the fixtures
// the tests derive from.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// A program's exit status and what it wrote.
struct command_result {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH) and waits for it.
command_result run_command(const std::vector<std::string>& argv);

// A fresh directory that the postfix user can search, removed with all its
// contents at the end; in the system's temporary directory unless another
// parent is given.
class temp_dir {
  public:
    temp_dir();
    explicit temp_dir(const std::filesystem::path& parent);
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

// The filter, run in the foreground with its output in a log file. It is
// killed with SIGKILL at the end: these tests do not check the graceful
// stop, which takes libmilter about five seconds.
class filter_process {
  public:
    filter_process() = default;
    ~filter_process();
    filter_process(const filter_process&) = delete;
    filter_process& operator=(const filter_process&) = delete;

    // Starts the binary with argv, waits until it has written pid_file and
    // accepts connections on socket_path, then makes the socket writable
    // for the postfix group. Returns an explanation when that fails.
    std::optional<std::string> start(const std::vector<std::string>& argv,
                                     const std::filesystem::path& log_file,
                                     const std::filesystem::path& pid_file,
                                     const std::filesystem::path& socket_path);
    // True while the process has not ended.
    bool running();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// argv made to run in a mount namespace of its own whose /dev/log belongs
// to a syslogd that writes log_file: the filter's log lines become
// readable without touching the machine's logging. dev_dir (created) holds
// that namespace's /dev. The command keeps the process, so PID files and
// signals work as without; the syslogd ends with it.
std::vector<std::string> with_private_syslog(const std::vector<std::string>& argv,
                                             const std::filesystem::path& log_file,
                                             const std::filesystem::path& dev_dir);

// Waits until file contains text; false when it does not within 60 seconds.
// Log lines reach a syslogd's file a moment after they were sent.
bool wait_for_text(const std::filesystem::path& file, std::string_view text);

// A Postfix instance run by scripts/postfix-instance.sh, stopped at the end.
class postfix_instance {
  public:
    postfix_instance() = default;
    ~postfix_instance();
    postfix_instance(const postfix_instance&) = delete;
    postfix_instance& operator=(const postfix_instance&) = delete;

    std::optional<std::string> start(const std::filesystem::path& dir, int port,
                                     const std::string& milter);
    // Stops the instance; its directory, queue included, stays.
    void stop();
    const std::filesystem::path& dir() const { return dir_; }
    std::string config_dir() const { return (dir_ / "etc").string(); }
    int port() const { return port_; }

  private:
    std::filesystem::path dir_;
    int port_ = 0;
};

// One SMTP reply: its code and its last line, code included, as in
// "550 5.7.1 BATV signature validation failed".
struct smtp_reply {
    int code = 0;
    std::string line;
};

// The client identity that XCLIENT gives a session.
struct outside_client {
    std::string addr;
    std::string name;
};

struct transaction {
    std::string sender;                   // without angle brackets
    std::string mail_parameters;          // ESMTP parameters of MAIL FROM, or empty
    std::vector<std::string> recipients;  // without angle brackets
};

struct transaction_result {
    smtp_reply mail;
    std::vector<smtp_reply> rcpt;
    std::optional<smtp_reply> data;  // the reply to the message's final dot
    // From Postfix's "250 2.0.0 Ok: queued as ID" or Sendmail's
    // "250 2.0.0 ID Message accepted for delivery".
    std::string queue_id;
    std::string failure;  // what went wrong in the dialogue, if anything
};

// Sends one message over its own session: EHLO, XCLIENT and EHLO again when
// a client is given, MAIL, RCPT for each recipient, and DATA when at least
// one recipient was accepted.
transaction_result send_mail(int port, const std::optional<outside_client>& client,
                             const transaction& mail);

// The same dialogue without XCLIENT, over a connection from the loopback
// address source (127.0.0.2, say): the way to be an outside client to an
// MTA without XCLIENT, such as Sendmail, which sees the address itself.
transaction_result send_mail_from(int port, const std::string& source, const transaction& mail);

// Where a session comes from: a loopback source address to connect from
// (none: the kernel's choice, 127.0.0.1), and the client identity XCLIENT
// gives it (none: no XCLIENT).
struct session_origin {
    std::string source;
    std::optional<outside_client> client;
};

// Sends one message whose text (header and body, lines ended by "\n") is
// given; dot-stuffing and line ends are made here. The dialogue is that of
// send_mail.
transaction_result send_message(int port, const session_origin& origin, const transaction& mail,
                                std::string_view message);

// A sender verification callout: MAIL, RCPT for each recipient, then QUIT
// straight away, as a verifying server does.
transaction_result callout(int port, const session_origin& origin, const transaction& mail);

// A message as postqueue -j lists it.
struct queued_message {
    std::string queue_name;
    std::string queue_id;
    std::string sender;
    std::vector<std::string> recipients;
};

// Every message in the instance's queues, or an explanation.
std::optional<std::string> list_queue(const std::string& config_dir,
                                      std::vector<queued_message>& messages);

// A queue file as postcat -eh shows it.
struct queue_file {
    std::multimap<std::string, std::string> envelope;  // record name to value
    std::vector<std::string> headers;  // "Name: value", continuation lines joined by newlines
};

std::optional<std::string> read_queue_file(const std::string& config_dir,
                                           const std::string& queue_id, queue_file& file);

// Tags as the filter should make them, computed here with OpenSSL's EVP
// interface from the published rules: "prvs=" K DDD HHHHHH "=" address,
// where HHHHHH are the first three bytes of SHA-1 over K, DDD, the address
// and the secret key.
std::string tag_hash(int key_number, unsigned day, std::string_view address, std::string_view key);
std::string tagged_address(int key_number, unsigned day, std::string_view address,
                           std::string_view key);
// The sendmail form of the same tag, local "+prvs=" K DDD HHHHHH "@" domain,
// with the same hash over the plain address.
std::string sendmail_tagged_address(int key_number, unsigned day, std::string_view address,
                                    std::string_view key);
// Day number within the 1000-day cycle at time now.
unsigned cycle_day(std::time_t now);
// The day number days_ahead days after time now: by default the expiry day
// of a tag made at now with the filter's default lifetime of seven days;
// 999 days ahead is yesterday, the expiry day of a tag just expired.
unsigned expiry_day(std::time_t now, unsigned days_ahead = 7);
// The standard-form tag with key number 0 that the filter makes at time
// now with its default lifetime.
std::string signed_address(std::time_t now, std::string_view address, std::string_view key);

// The UTC day after tomorrow as YYYY-MM-DD: still ahead should the day
// change while a test runs.
std::string day_after_tomorrow();

// The last count lines of a text, for the report of a failed test.
std::string last_lines(const std::string& text, std::size_t count);

// What every end-to-end fixture does around its MTA: a temporary
// directory with the key file, the filter started from there, the check
// that it still runs at the end, and the logs shown when a test fails.
class filter_fixture : public ::testing::Test {
  protected:
    explicit filter_fixture(std::string secret) : secret_(std::move(secret)) {}
    void TearDown() override;

    // Makes the directory below parent and writes the key file into it;
    // called from SetUp once the test is known to run.
    void make_directory(const std::filesystem::path& parent);
    const std::filesystem::path& dir() const { return tmp_->path(); }
    // Where the filter's log lines go when it runs with a private syslogd.
    std::filesystem::path syslog_file() const { return dir() / "vellicor.syslog"; }

    // Starts the filter in the foreground with -l, its socket (-p
    // socket_spec, the file socket), the key file, a PID file and the
    // options; with private_syslog, its log lines go to syslog_file().
    void start_filter(const std::string& socket_spec, const std::filesystem::path& socket,
                      const std::vector<std::string>& options, bool private_syslog);
    // Starts the MTA with start_mta on a port that is free when chosen;
    // should something take it before the MTA binds it, another is tried.
    void start_on_free_port(const std::function<std::optional<std::string>(int port)>& start_mta);

    // Waits until syslog_file() contains text.
    bool logged(std::string_view text) const { return wait_for_text(syslog_file(), text); }
    // The job ID of the filter's log line that ends in line, once the line
    // is there; empty when it does not come.
    std::string logged_job(const std::string& line) const;

    // The MTA's log for the report of a failed test, with a title line.
    virtual std::string mta_log() const = 0;

  private:
    std::string secret_;
    bool private_syslog_ = false;
    std::optional<temp_dir> tmp_;

  protected:
    // Declared after the directory: the filter stops before it is removed.
    std::optional<filter_process> filter;
};

// The fixture of the tests through a private Postfix instance, which needs
// root. The instance lives in dir() / "postfix".
class postfix_fixture : public filter_fixture {
  protected:
    using filter_fixture::filter_fixture;
    void SetUp() override;
    std::string mta_log() const override;

    // Starts the filter with the options, then Postfix pointed at its
    // socket. A second start stops both first: the instance keeps its
    // queue, so messages are found by their queue IDs.
    void start(const std::vector<std::string>& options, bool private_syslog = false);
    // Every message in the instance's queues; the one with that queue ID.
    std::vector<queued_message> queue();
    void find_queued(const std::string& queue_id, queued_message& queued);

    postfix_instance postfix;
};

}  // namespace e2e

// Key rotation and reloading, through the running daemon: tags of a retired
// key listed in the KeyList verify, SIGUSR1 makes the daemon take a new
// configuration, key and KeyList (alone and under the supervisor), a
// reload that fails keeps the old settings, and settings that need a
// restart keep their values. What the daemon logs about each reload comes
// through a private /dev/log.
#include <gtest/gtest.h>
#include <libmilter/mfapi.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/protocol/fixture.h"
#include "tests/protocol/milter_client.h"
#include "tests/protocol/prvs_oracle.h"
#include "tests/support/blackbox.h"
#include "tests/support/syslog_capture.h"

namespace {

using milter_client::milter_connection;
using protocol_test::format_changes;
using protocol_test::replace_file;

const std::string key_a = "first-secret-0123456789";
const std::string key_b = "second-secret-9876543210";

milter_connection open_session(const std::string& socket, const milter_client::client_info& who) {
    milter_connection conn(socket);
    conn.negotiate(milter_client::all_actions, milter_client::all_steps);
    conn.macros(SMFIC_CONNECT, {{"j", "mx.test.example"}});
    EXPECT_EQ(conn.connect(who).code, SMFIR_CONTINUE);
    return conn;
}

// The sender the daemon installs for a message from an internal client, or
// empty when it changed none.
std::string signed_sender(const std::string& socket, const std::string& sender) {
    milter_connection conn = open_session(socket, protocol_test::internal_client());
    auto r = milter_client::send_message(
        conn, {{}, {"<" + sender + ">"}, {{"<someone@example.net>"}}, {}, {}, {}});
    conn.quit();
    if (!r.eom || r.eom->changes.empty() || r.eom->changes[0].code != SMFIR_CHGFROM) {
        return {};
    }
    return r.eom->changes[0].args.at(0);
}

// A bounce from an outside client to rcpt.
milter_client::message_result bounce(const std::string& socket, const std::string& rcpt) {
    milter_connection conn = open_session(socket, protocol_test::outside_client());
    auto r = milter_client::send_message(conn, {{}, {"<>"}, {{"<" + rcpt + ">"}}, {}, {}, {}});
    conn.quit();
    return r;
}

// A standard-form tag of plain made today (or at the turn of the day just
// before) with key number k, key and the default lifetime of 7 days.
bool made_with(const std::string& tagged, const std::string& plain, int k, const std::string& key) {
    const unsigned today = prvs_oracle::day_of(std::time(nullptr));
    for (const unsigned day : {today, (today + 999) % 1000}) {
        if (tagged == prvs_oracle::standard_address(k, (day + 7) % 1000, plain, key)) {
            return true;
        }
    }
    return false;
}

std::string tag_today(int k, const std::string& plain, const std::string& key) {
    return prvs_oracle::standard_address(k, (prvs_oracle::day_of(std::time(nullptr)) + 7) % 1000,
                                         plain, key);
}

// A bounce accepted at RCPT whose tagged recipient is replaced by plain.
void expect_accepted(const std::string& socket, const std::string& tagged,
                     const std::string& plain) {
    SCOPED_TRACE(tagged);
    auto r = bounce(socket, tagged);
    ASSERT_EQ(r.rcpts.size(), 1u);
    EXPECT_EQ(r.rcpts[0].code, SMFIR_CONTINUE) << milter_client::describe(r.rcpts[0]);
    ASSERT_TRUE(r.eom);
    EXPECT_EQ(format_changes(*r.eom),
              (std::vector<std::string>{"delrcpt <" + tagged + ">", "addrcpt " + plain}));
}

char rcpt_verdict(const std::string& socket, const std::string& rcpt) {
    auto r = bounce(socket, rcpt);
    return r.rcpts.empty() ? 0 : r.rcpts[0].code;
}

// ---- retired keys through the daemon

TEST(KeyList, TagsOfARetiredKeyVerifyWithThatKey) {
    // The daemon's current key is the fixture's (-k) under number 1; key 0
    // is retired and listed.
    auto daemon = protocol_test::start_daemon({"-c", "{dir}/conf"},
                                              {{"conf", "KeyVersion 1\nKeyList {dir}/keylist\n"},
                                               {"keylist", "# retired keys\n0 {dir}/old.key\n\n"},
                                               {"old.key", key_a + "\n"}});
    const std::string socket = daemon->socket_path();
    const std::string plain = "alice@example.org";

    expect_accepted(socket, tag_today(0, plain, key_a), plain);
    expect_accepted(socket, tag_today(1, plain, daemon->key()), plain);
    // Each number has its own key: key 0's tag made with the current key,
    // and the other way round, are forgeries.
    EXPECT_EQ(rcpt_verdict(socket, tag_today(0, plain, daemon->key())), SMFIR_REJECT);
    EXPECT_EQ(rcpt_verdict(socket, tag_today(1, plain, key_a)), SMFIR_REJECT);
    // A number in neither is a version mismatch, as without a list.
    EXPECT_EQ(rcpt_verdict(socket, tag_today(2, plain, key_a)), SMFIR_TEMPFAIL);
    // Signing keeps to the current key.
    EXPECT_TRUE(made_with(signed_sender(socket, plain), plain, 1, daemon->key()));
    protocol_test::expect_healthy(*daemon);
}

// In header mode a retired key's tag passes like a current one.
TEST(KeyList, HeaderModeReportsARetiredKeysTagAsPass) {
    auto daemon = protocol_test::start_daemon({"-r", "-c", "{dir}/conf"},
                                              {{"conf", "KeyVersion 1\nKeyList {dir}/keylist\n"},
                                               {"keylist", "0 {dir}/old.key\n"},
                                               {"old.key", key_a + "\n"}});
    const std::string plain = "alice@example.org";
    const std::string retired = tag_today(0, plain, key_a);
    const std::string unknown = tag_today(2, plain, key_a);
    milter_connection conn = open_session(daemon->socket_path(), protocol_test::outside_client());
    auto r = milter_client::send_message(
        conn, {{}, {"<>"}, {{"<" + retired + ">"}, {"<" + unknown + ">"}}, {}, {}, {}});
    conn.quit();
    ASSERT_TRUE(r.eom);
    const std::string ar = "insheader 1 Authentication-Results: mx.test.example; x-batv=";
    EXPECT_EQ(format_changes(*r.eom),
              (std::vector<std::string>{ar + "fail (version mismatch) smtp.rcpt=" + unknown,
                                        ar + "pass smtp.rcpt=" + retired,
                                        "delrcpt <" + retired + ">", "addrcpt " + plain}));
    protocol_test::expect_healthy(*daemon);
}

// ---- reloading, with the log

class Reload : public testing::Test {
  protected:
    void SetUp() override {
        if (!blackbox::running_as_root()) {
            GTEST_SKIP() << "a private /dev/log needs root";
        }
        blackbox::write_file(dir.file("a.key"), key_a + "\n", 0600);
        blackbox::write_file(dir.file("b.key"), key_b + "\n", 0600);
    }

    // The configuration: the socket, Syslog, then more.
    std::string config(const std::string& more) const {
        return "Socket unix:" + socket + "\nSyslog yes\n" + more;
    }
    // Key b current under number 1, with the KeyList.
    std::string rotated() const {
        return config("KeyFile " + dir.file("b.key") + "\nKeyVersion 1\nKeyList " +
                      dir.file("keylist") + "\n");
    }
    // Key a retired under 0.
    void list_key_a() const { replace_file(dir.file("keylist"), "0 " + dir.file("a.key") + "\n"); }

    // The filter with args, -f and -c conf; adjust changes the command
    // before it starts.
    blackbox::process start(std::vector<std::string> args, const std::string& conf,
                            const std::function<void(blackbox::command&)>& adjust = {}) {
        replace_file(dir.file("conf"), conf);
        blackbox::command cmd;
        cmd.program = VELLICOR_BINARY;
        cmd.argv0 = "vellicor";
        args.insert(args.end(), {"-f", "-c", dir.file("conf")});
        cmd.args = std::move(args);
        cmd.dev_log = capture.socket_path();
        if (adjust) {
            adjust(cmd);
        }
        blackbox::process p = blackbox::process::start(cmd);
        EXPECT_TRUE(blackbox::wait_for_milter(socket)) << p.err();
        return p;
    }

    // Writes the configuration, sends SIGUSR1 to pid and waits for the line
    // that ends the reload: what the reload logged before it.
    std::vector<std::string> reload(pid_t pid, const std::string& conf) {
        replace_file(dir.file("conf"), conf);
        capture.drain();
        capture.clear();
        kill(pid, SIGUSR1);
        auto last = capture.wait_for([](const blackbox::syslog_line& l) {
            return l.message == "settings reloaded" ||
                   l.message == "reload failed; keeping the old settings";
        });
        EXPECT_TRUE(last) << "no end of the reload in the log";
        std::vector<std::string> lines;
        for (const blackbox::syslog_line& l : capture.lines()) {
            lines.push_back(l.message);
        }
        return lines;
    }

    blackbox::temp_dir dir{0755};
    std::string socket = dir.file("milter.sock");
    blackbox::syslog_capture capture{dir.path()};
    blackbox::child_sweeper sweeper;
    const std::string plain = "alice@example.org";
};

TEST_F(Reload, TakesANewKeyAndKeepsTheRetiredOneValid) {
    blackbox::process p = start({}, config("KeyFile " + dir.file("a.key") + "\n"));
    const std::string old_tag = signed_sender(socket, plain);
    EXPECT_TRUE(made_with(old_tag, plain, 0, key_a)) << old_tag;

    list_key_a();
    EXPECT_EQ(reload(p.pid(), rotated()), std::vector<std::string>{"settings reloaded"});
    const std::string new_tag = signed_sender(socket, plain);
    EXPECT_TRUE(made_with(new_tag, plain, 1, key_b)) << new_tag;
    expect_accepted(socket, old_tag, plain);
    expect_accepted(socket, new_tag, plain);

    // Once the retired key is dropped from the list, its tags are a
    // version mismatch again.
    replace_file(dir.file("keylist"), "# key 0: its tags have expired\n");
    EXPECT_EQ(reload(p.pid(), rotated()), std::vector<std::string>{"settings reloaded"});
    EXPECT_EQ(rcpt_verdict(socket, old_tag), SMFIR_TEMPFAIL);
    expect_accepted(socket, new_tag, plain);
    EXPECT_TRUE(p.running());
}

// Refusing unsigned bounce reports needs the header step, which is agreed
// when a milter connection opens: a reload that turns it on acts on
// connections opened after it, and the exempt list is read again.
TEST_F(Reload, UnsignedBounceReportsFromTheNextConnectionOn) {
    blackbox::process p = start({}, config("KeyFile " + dir.file("a.key") + "\n"));
    const auto report = [&](milter_connection& conn, const std::string& rcpt) {
        milter_client::message msg;
        msg.mail_args = {"<>"};
        msg.rcpts = {{"<" + rcpt + ">"}};
        msg.headers = {{"Content-Type", "multipart/report; report-type=delivery-status"}};
        auto r = milter_client::send_message(conn, msg);
        return r.eom ? r.eom->final.code : 0;
    };
    milter_connection before = open_session(socket, protocol_test::outside_client());
    EXPECT_EQ(report(before, plain), SMFIR_CONTINUE);

    blackbox::write_file(dir.file("exempt"), "abuse@*\n", 0644);
    const std::string refuse =
        config("KeyFile " + dir.file("a.key") + "\nUnsignedBounces refuse\nUnsignedBouncesExempt " +
               dir.file("exempt") + "\n");
    EXPECT_EQ(reload(p.pid(), refuse), std::vector<std::string>{"settings reloaded"});
    // The connection negotiated before: no headers, so no report seen.
    EXPECT_EQ(report(before, plain), SMFIR_CONTINUE);
    before.quit();
    milter_connection after = open_session(socket, protocol_test::outside_client());
    EXPECT_EQ(report(after, plain), SMFIR_REJECT);
    EXPECT_EQ(report(after, "abuse@example.org"), SMFIR_CONTINUE);
    after.quit();

    replace_file(dir.file("exempt"), "alice@*\n");
    EXPECT_EQ(reload(p.pid(), refuse), std::vector<std::string>{"settings reloaded"});
    milter_connection again = open_session(socket, protocol_test::outside_client());
    EXPECT_EQ(report(again, plain), SMFIR_CONTINUE);
    EXPECT_EQ(report(again, "abuse@example.org"), SMFIR_REJECT);
    again.quit();
    EXPECT_TRUE(p.running());
}

TEST_F(Reload, AFailedReloadKeepsTheOldSettings) {
    blackbox::process p = start({}, config("KeyFile " + dir.file("a.key") + "\n"));
    const std::string conf = dir.file("conf");
    struct case_ {
        const char* name;
        std::string conf;
        std::vector<std::string> logged;
    };
    const case_ cases[] = {
        {"invalid value",
         config("KeyFile " + dir.file("a.key") + "\nMode sx\n"),
         {conf + ": invalid mode", "reload failed; keeping the old settings"}},
        {"missing key file",
         config("KeyFile " + dir.file("none.key") + "\n"),
         {dir.file("none.key") + ": fopen(): No such file or directory",
          "reload failed; keeping the old settings"}},
        {"unreadable retired key",
         config("KeyFile " + dir.file("b.key") + "\nKeyVersion 1\nKeyList " + dir.file("bad") +
                "\n"),
         {dir.file("bad") + ": line 1: " + dir.file("gone.key") +
              ": fopen(): No such file or directory",
          "reload failed; keeping the old settings"}},
        {"KeyList naming the current key file",
         config("KeyFile " + dir.file("b.key") + "\nKeyVersion 1\nKeyList " + dir.file("bad3") +
                "\n"),
         {dir.file("bad3") + ": line 1: " + dir.path() + "/./b.key is the current KeyFile",
          "reload failed; keeping the old settings"}},
        {"KeyList naming the current number",
         config("KeyFile " + dir.file("b.key") + "\nKeyVersion 0\nKeyList " + dir.file("bad2") +
                "\n"),
         {dir.file("bad2") + ": line 1: key 0 is the current KeyVersion",
          "reload failed; keeping the old settings"}},
        {"configuration file gone", "", {}},
    };
    blackbox::write_file(dir.file("bad"), "0 " + dir.file("gone.key") + "\n", 0644);
    blackbox::write_file(dir.file("bad2"), "0 " + dir.file("a.key") + "\n", 0644);
    blackbox::write_file(dir.file("bad3"), "0 " + dir.path() + "/./b.key\n", 0644);
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> logged;
        if (c.conf.empty()) {
            std::remove(conf.c_str());
            capture.drain();
            capture.clear();
            kill(p.pid(), SIGUSR1);
            ASSERT_TRUE(capture.wait_for_prefix("reload failed"));
            ASSERT_FALSE(capture.lines().empty());
            EXPECT_EQ(
                capture.lines()[0].message.rfind(conf + ": configuration error at line 0: ", 0), 0u)
                << capture.lines()[0].message;
        } else {
            EXPECT_EQ(reload(p.pid(), c.conf), c.logged);
        }
        // Still the first key, still serving.
        EXPECT_TRUE(made_with(signed_sender(socket, plain), plain, 0, key_a));
        EXPECT_TRUE(p.running());
    }
}

TEST_F(Reload, SettingsThatNeedARestartKeepTheirValues) {
    blackbox::process p = start({}, config("KeyFile " + dir.file("a.key") + "\n"));
    const std::string conf = "Socket unix:" + dir.file("other.sock") + "\nSyslog yes\nKeyFile " +
                             dir.file("b.key") + "\nKeyVersion 1\n" + "PidFile " + dir.file("pid") +
                             "\nMilterDebug 3\n";
    EXPECT_EQ(reload(p.pid(), conf),
              (std::vector<std::string>{
                  "reload: Socket needs a restart to change; keeping the old value",
                  "reload: PidFile needs a restart to change; keeping the old value",
                  "reload: MilterDebug needs a restart to change; keeping the old value",
                  "settings reloaded"}));
    // The rest is in force, on the old socket.
    EXPECT_TRUE(made_with(signed_sender(socket, plain), plain, 1, key_b));
    EXPECT_FALSE(blackbox::path_exists(dir.file("other.sock")));
    EXPECT_FALSE(blackbox::path_exists(dir.file("pid")));
}

// A session keeps the settings it started with to its close: a reload
// between RCPT TO and end of message changes nothing for that message, and
// the next session on the same milter connection takes the new settings.
TEST_F(Reload, ASessionKeepsItsSettingsToItsClose) {
    const std::string key = "KeyFile " + dir.file("a.key") + "\n";
    blackbox::process p = start({}, config(key + "AddAuthenticationResults yes\n"));
    const std::string forged = tag_today(0, plain, key_b);
    const std::string header =
        "insheader 1 Authentication-Results: mx.test.example; x-batv=fail (verification "
        "failed) smtp.rcpt=" +
        forged;

    milter_connection conn = open_session(socket, protocol_test::outside_client());
    EXPECT_EQ(conn.mail({"<>"}).code, SMFIR_CONTINUE);
    EXPECT_EQ(conn.rcpt({"<" + forged + ">"}).code, SMFIR_CONTINUE);
    EXPECT_EQ(reload(p.pid(), config(key)), std::vector<std::string>{"settings reloaded"});
    // Still header mode at end of message: the forged tag is reported, not
    // delivered quietly as if it had been checked in normal mode.
    const milter_client::eom_result first = conn.eom();
    EXPECT_EQ(format_changes(first),
              (std::vector<std::string>{header, "delrcpt <" + forged + ">", "addrcpt " + plain}));

    // The next session on the same milter connection starts after the
    // reload: normal mode, the forged tag is refused.
    conn.quit_nc();
    conn.macros(SMFIC_CONNECT, {{"j", "mx.test.example"}});
    EXPECT_EQ(conn.connect(protocol_test::outside_client()).code, SMFIR_CONTINUE);
    EXPECT_EQ(conn.mail({"<>"}).code, SMFIR_CONTINUE);
    EXPECT_EQ(conn.rcpt({"<" + forged + ">"}).code, SMFIR_REJECT);
    conn.quit();
    EXPECT_TRUE(p.running());
}

// Lowering SignatureTTL leaves the tags made before good through the day
// they were made to expire on.
TEST_F(Reload, TagsMadeBeforeTheTtlWasLoweredStayGood) {
    blackbox::process p = start({}, config("KeyFile " + dir.file("a.key") + "\n"));
    const std::string tag = signed_sender(socket, plain);
    EXPECT_TRUE(made_with(tag, plain, 0, key_a)) << tag;
    EXPECT_EQ(reload(p.pid(), config("KeyFile " + dir.file("a.key") + "\nSignatureTTL 3\n")),
              std::vector<std::string>{"settings reloaded"});
    expect_accepted(socket, tag, plain);
}

// With the configuration on standard input, a reload reads the text start-up
// read, not the standard input the filter has now.
TEST_F(Reload, ConfigurationFromStandardInputIsKept) {
    // The key on the command line, the rest on standard input.
    const std::string conf = config("KeyVersion 1\nMode s\n");
    blackbox::process p = start({}, conf, [&](blackbox::command& cmd) {
        // bash's exec gives the filter its argv[0] and standard input.
        cmd.args = {"-c", "exec -a vellicor \"$0\" -f -k \"$1\" -c - < \"$2\"", VELLICOR_BINARY,
                    dir.file("b.key"), dir.file("conf")};
        cmd.program = "/bin/bash";
        cmd.argv0.reset();
    });
    replace_file(dir.file("conf"), "# emptied\n");
    capture.drain();
    capture.clear();
    kill(p.pid(), SIGUSR1);
    // Syslog comes from standard input too: an emptied configuration would
    // log nothing.
    EXPECT_TRUE(capture.wait_for(
        [](const blackbox::syslog_line& l) { return l.message == "settings reloaded"; },
        blackbox::milliseconds{5000}));
    // Still key number 1, and still signing only: a bounce to a forged tag
    // is not even looked at.
    EXPECT_TRUE(made_with(signed_sender(socket, plain), plain, 1, key_b));
    EXPECT_EQ(rcpt_verdict(socket, tag_today(1, plain, key_a)), SMFIR_CONTINUE);
    EXPECT_TRUE(p.running());
}

// With BaseDirectory, a reload reads the files again as the filter's user
// even when that user cannot enter the directory the filter started in.
TEST_F(Reload, BaseDirectoryWithAStartDirectoryTheUserCannotEnter) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    ASSERT_EQ(chown(dir.file("a.key").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chown(dir.file("b.key").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    blackbox::temp_dir start_dir{0700};
    const std::string base = "BaseDirectory /\nUserID nobody\n";
    blackbox::process p = start({}, config(base + "KeyFile " + dir.file("a.key") + "\n"),
                                [&](blackbox::command& cmd) { cmd.cwd = start_dir.path(); });
    list_key_a();
    EXPECT_EQ(reload(p.pid(), config(base + "KeyFile " + dir.file("b.key") +
                                     "\nKeyVersion 1\nKeyList " + dir.file("keylist") + "\n")),
              std::vector<std::string>{"settings reloaded"});
    EXPECT_TRUE(made_with(signed_sender(socket, plain), plain, 1, key_b));
    // A relative path is still taken from the start directory, which the
    // user cannot enter: the reload fails and says why.
    EXPECT_EQ(
        reload(p.pid(), config(base + "KeyFile " + dir.file("a.key") + "\nInclude more.conf\n")),
        (std::vector<std::string>{
            "more.conf: configuration error at line 0: error reading configuration "
            "file: Permission denied",
            "reload failed; keeping the old settings"}));
    EXPECT_TRUE(made_with(signed_sender(socket, plain), plain, 1, key_b));
}

// A worker that the supervisor restarts serves the settings of the last
// reload that succeeded: the new key signs, a key taken off the KeyList
// stays off, and the worker says which settings it has.
TEST_F(Reload, ARestartedWorkerServesTheSettingsOfTheLastReload) {
    blackbox::process p = start({"-A"}, config("KeyFile " + dir.file("a.key") + "\n"));
    const std::string old_tag = signed_sender(socket, plain);
    // Kills the worker that logged the last line and waits for the next
    // one: what it says about its settings.
    const auto restart_worker = [&](pid_t worker) {
        capture.drain();
        capture.clear();
        kill(worker, SIGKILL);
        auto line = capture.wait_for_prefix("worker restarted with ");
        EXPECT_TRUE(line) << "no restart in the log";
        EXPECT_TRUE(blackbox::wait_for_milter(socket));
        return line ? std::make_pair(line->message, static_cast<pid_t>(line->pid.value_or(0)))
                    : std::make_pair(std::string(), pid_t{0});
    };

    list_key_a();
    EXPECT_EQ(reload(p.pid(), rotated()), std::vector<std::string>{"settings reloaded"});
    pid_t worker = static_cast<pid_t>(capture.lines().back().pid.value_or(0));
    ASSERT_GT(worker, 0);
    ASSERT_NE(worker, p.pid());
    auto [said, next] = restart_worker(worker);
    EXPECT_EQ(said.rfind("worker restarted with the settings of the reload at ", 0), 0u) << said;
    EXPECT_TRUE(made_with(signed_sender(socket, plain), plain, 1, key_b));
    expect_accepted(socket, old_tag, plain);

    // Key 0 retired for good, then a reload that fails: the restarted
    // worker keeps to the last good one.
    replace_file(dir.file("keylist"), "# key 0: its tags have expired\n");
    EXPECT_EQ(reload(p.pid(), rotated()), std::vector<std::string>{"settings reloaded"});
    EXPECT_EQ(reload(p.pid(), config("KeyFile " + dir.file("none.key") + "\n")).back(),
              "reload failed; keeping the old settings");
    restart_worker(next);
    EXPECT_EQ(rcpt_verdict(socket, old_tag), SMFIR_TEMPFAIL);
    EXPECT_TRUE(made_with(signed_sender(socket, plain), plain, 1, key_b));
    EXPECT_TRUE(p.running());
}

TEST_F(Reload, TheSupervisorPassesTheRequestOn) {
    blackbox::process p = start({"-A"}, config("KeyFile " + dir.file("a.key") + "\n"));
    EXPECT_TRUE(made_with(signed_sender(socket, plain), plain, 0, key_a));
    list_key_a();
    const std::vector<std::string> logged = reload(p.pid(), rotated());
    EXPECT_EQ(logged, std::vector<std::string>{"settings reloaded"});
    // The worker reloaded, not the supervisor.
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_NE(capture.lines().back().pid, std::optional<long>(p.pid()));
    EXPECT_TRUE(made_with(signed_sender(socket, plain), plain, 1, key_b));
    EXPECT_TRUE(p.running());
}

}  // namespace

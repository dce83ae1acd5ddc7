// Delivery status reports to untagged addresses through a real Sendmail
// (scripts/sendmail-instance.sh): refused at end of data while callouts
// still pass, delivered to a valid tag, and quarantined in the rollout
// period, from where Sendmail's own commands release them. The filter logs
// to a syslogd of its own. The outside client connects from 127.0.0.2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/reports.h"
#include "tests/e2e/sendmail.h"

namespace {

using e2e::transaction_result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char secret[] = "e2e-sendmail-report-2024";
constexpr char outside[] = "127.0.0.2";
const std::string report_line = "BATV unsigned bounce report from 127.0.0.2 ";

// The UTC day after tomorrow as YYYY-MM-DD: still ahead should the day
// change while a test runs.
std::string day_after_tomorrow() {
    const std::time_t then = std::time(nullptr) + 2 * 86400;
    std::tm day{};
    gmtime_r(&then, &day);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &day);
    return text;
}

// The names of the files in the instance's queue directory.
std::vector<std::string> queue_files(const e2e::sendmail_instance& mta) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(mta.dir() / "queue", error)) {
        names.push_back(file.path().filename().string());
    }
    return names;
}

class SendmailBounceReportE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = e2e::sendmail_unavailable()) {
            GTEST_SKIP() << "no private Sendmail here: " << *reason;
        }
        // Sendmail refuses sockets and queues below /tmp.
        tmp.emplace("/run");
        e2e::write_file(tmp->path() / "key", std::string(secret) + "\n");
        std::filesystem::permissions(tmp->path() / "key", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
    }

    void TearDown() override {
        if (filter) {
            EXPECT_TRUE(filter->running()) << "the filter ended while serving";
        }
        if (HasFailure() && tmp) {
            std::cerr << "--- Sendmail's log:\n"
                      << mta.log() << "--- filter output:\n"
                      << e2e::read_file(tmp->path() / "vellicor.log") << "--- filter log:\n"
                      << e2e::read_file(syslog_file()) << "---\n";
        }
    }

    std::filesystem::path syslog_file() const { return tmp->path() / "vellicor.syslog"; }

    // Starts the filter with UnsignedBounces refuse and SetReplies, plus
    // the lines given, then Sendmail pointed at its socket, which belongs
    // to another user as the systemd unit has it (see sendmail_test.cpp).
    void start(const std::string& more) {
        const auto config = tmp->path() / "vellicor.conf";
        e2e::write_file(config, "UnsignedBounces refuse\nSetReplies yes\nLogResults yes\n" + more);
        const auto run = tmp->path() / "run";
        std::filesystem::create_directories(run);
        const auto socket = run / "vellicor.sock";
        const auto pid_file = tmp->path() / "vellicor.pid";
        const std::vector<std::string> argv = {VELLICOR_BINARY,
                                               "-f",
                                               "-l",
                                               "-p",
                                               "local:" + socket.string(),
                                               "-k",
                                               (tmp->path() / "key").string(),
                                               "-P",
                                               pid_file.string(),
                                               "-c",
                                               config.string()};
        filter.emplace();
        auto failure =
            filter->start(e2e::with_private_syslog(argv, syslog_file(), tmp->path() / "dev"),
                          tmp->path() / "vellicor.log", pid_file, socket);
        ASSERT_FALSE(failure) << *failure;
        const passwd* owner = getpwnam("daemon");
        ASSERT_NE(owner, nullptr) << "no user daemon";
        ASSERT_EQ(chown(run.c_str(), owner->pw_uid, owner->pw_gid), 0);
        ASSERT_EQ(chmod(run.c_str(), 0750), 0);
        ASSERT_EQ(chown(socket.c_str(), owner->pw_uid, owner->pw_gid), 0);
        ASSERT_EQ(chmod(socket.c_str(), 0770), 0);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int port = e2e::free_port();
            ASSERT_GT(port, 0);
            failure =
                mta.start(tmp->path() / ("sendmail." + std::to_string(attempt)), port, socket);
            if (!failure) {
                break;
            }
        }
        ASSERT_FALSE(failure) << *failure;
    }

    transaction_result send_report(const std::string& recipient) {
        transaction_result result =
            e2e::send_message(mta.port(), {outside, std::nullopt}, {"", "", {recipient}},
                              e2e::delivery_status_report({recipient}, recipient));
        EXPECT_EQ(result.failure, "");
        EXPECT_EQ(result.mail.code, 250) << result.mail.line;
        EXPECT_EQ(result.rcpt.size(), 1u);
        for (const auto& reply : result.rcpt) {
            EXPECT_THAT(reply.line, StartsWith("250 2.1.5 "));
        }
        return result;
    }

    // Sendmail with the instance's configuration, in its namespaces.
    e2e::command_result sendmail(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {SENDMAIL_INSTANCE_SCRIPT, "run", mta.dir().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::run_command(argv);
    }

    std::optional<e2e::temp_dir> tmp;
    std::optional<e2e::filter_process> filter;
    e2e::sendmail_instance mta;
};

// A callout to an untagged local address passes; a report to it is refused
// at end of data with the filter's reply and leaves nothing behind; a
// report to a valid tag (the standard form, which the README's rule strips
// for local delivery) reaches the plain user once.
TEST_F(SendmailBounceReportE2e, RefuseTurnsAwayReportsToUntaggedAddresses) {
    ASSERT_NO_FATAL_FAILURE(start(""));
    {
        SCOPED_TRACE("callout");
        const transaction_result probe =
            e2e::callout(mta.port(), {outside, std::nullopt}, {"", "", {"alice@batv.test"}});
        EXPECT_EQ(probe.failure, "");
        EXPECT_EQ(probe.mail.code, 250) << probe.mail.line;
        ASSERT_EQ(probe.rcpt.size(), 1u);
        EXPECT_EQ(probe.rcpt[0].line, "250 2.1.5 <alice@batv.test>... Recipient ok");
    }
    {
        SCOPED_TRACE("report to an untagged address");
        const transaction_result result = send_report("alice@batv.test");
        ASSERT_TRUE(result.data);
        EXPECT_EQ(result.data->line, "550 5.7.1 BATV signature missing");
        const std::string line = report_line + "rejected: `alice@batv.test'\n";
        ASSERT_TRUE(e2e::wait_for_text(syslog_file(), line)) << line;
        // The job ID of the filter's line is Sendmail's queue ID.
        const std::string log = e2e::read_file(syslog_file());
        const std::size_t at = log.find(": " + line);
        const std::size_t start = log.rfind(' ', at - 1) + 1;
        const std::string job = log.substr(start, at - start);
        EXPECT_TRUE(e2e::wait_for_text(mta.dir() / "maillog",
                                       job + ": Milter: data, reject=550 5.7.1 BATV signature "
                                             "missing"))
            << job;
        EXPECT_TRUE(e2e::wait_for_text(syslog_file(), "action=verify job=" + job +
                                                          " client=[127.0.0.2] addr=127.0.0.2 "
                                                          "rcpt=alice@batv.test result=refused\n"));
        EXPECT_THAT(queue_files(mta), IsEmpty());
        EXPECT_THAT(e2e::delivered(mta), IsEmpty());
    }
    {
        SCOPED_TRACE("report to a valid tag");
        const unsigned day = (e2e::cycle_day(std::time(nullptr)) + 7) % 1000;
        const std::string tag = e2e::tagged_address(0, day, "bob@batv.test", secret);
        const transaction_result result = send_report(tag);
        ASSERT_TRUE(result.data);
        ASSERT_THAT(result.data->line,
                    MatchesRegex("250 2\\.0\\.0 .* Message accepted for delivery"));
        auto failure = e2e::wait_until_done(mta, result.queue_id);
        ASSERT_FALSE(failure) << *failure;
        const auto boxes = e2e::delivered(mta);
        ASSERT_EQ(boxes.size(), 1u) << "delivered to more than one user";
        ASSERT_EQ(boxes.count("bob"), 1u);
        ASSERT_EQ(boxes.at("bob").size(), 1u) << "delivered more than once";
        EXPECT_THAT(e2e::header_values(boxes.at("bob")[0], "Content-Type"),
                    ElementsAre(StartsWith("multipart/report; report-type=delivery-status;")));
        EXPECT_THAT(e2e::read_file(syslog_file()),
                    ::testing::Not(HasSubstr(result.queue_id + ": " + report_line)));
    }
}

// Before the day UnsignedBouncesFrom names, a report to an untagged address
// is accepted and quarantined with the filter's reason: mailq -qQ lists
// it, nothing is delivered, and sendmail -qQ -qI<ID> -Q releases it, after
// which a queue run delivers it.
TEST_F(SendmailBounceReportE2e, BeforeTheRefusalDayReportsAreQuarantined) {
    ASSERT_NO_FATAL_FAILURE(start("UnsignedBouncesFrom " + day_after_tomorrow() + "\n"));
    const transaction_result result = send_report("alice@batv.test");
    ASSERT_TRUE(result.data);
    ASSERT_THAT(result.data->line, MatchesRegex("250 2\\.0\\.0 .* Message accepted for delivery"));
    const std::string id = result.queue_id;
    EXPECT_TRUE(e2e::wait_for_text(syslog_file(),
                                   id + ": " + report_line + "quarantined: `alice@batv.test'\n"));
    EXPECT_TRUE(e2e::wait_for_text(syslog_file(), "action=verify job=" + id +
                                                      " client=[127.0.0.2] addr=127.0.0.2 "
                                                      "rcpt=alice@batv.test result=quarantined\n"));

    // A quarantined queue file is named hf and carries the reason.
    const std::string held = e2e::read_file(mta.dir() / "queue" / ("hf" + id));
    EXPECT_THAT(held, HasSubstr("\nqunsigned bounce report\n"));
    const e2e::command_result listing = sendmail({"-bp", "-qQ"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_THAT(listing.out, HasSubstr(id));
    EXPECT_THAT(listing.out, HasSubstr("QUARANTINE: unsigned bounce report"));
    EXPECT_THAT(e2e::delivered(mta), IsEmpty());

    const e2e::command_result release = sendmail({"-qQ", "-qI" + id, "-Q"});
    ASSERT_EQ(release.status, 0) << release.out << release.err;
    EXPECT_THAT(queue_files(mta), ::testing::Contains("qf" + id));
    const e2e::command_result run = sendmail({"-qI" + id});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto failure = e2e::wait_until_done(mta, id);
    ASSERT_FALSE(failure) << *failure;
    const auto boxes = e2e::delivered(mta);
    ASSERT_EQ(boxes.count("alice"), 1u);
    EXPECT_EQ(boxes.at("alice").size(), 1u);
}

}  // namespace

// Delivery status reports to untagged addresses through a real Sendmail
// (scripts/sendmail-instance.sh): refused at end of data while callouts
// still pass, delivered to a valid tag, and quarantined in the rollout
// period, from where Sendmail's own commands release them. The filter logs
// to a syslogd of its own. The outside client connects from 127.0.0.2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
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

// The filter's LogResults line about alice@batv.test in message job.
std::string result_line(const std::string& job, const std::string& result) {
    return "action=verify job=" + job +
           " client=[127.0.0.2] addr=127.0.0.2 rcpt=alice@batv.test result=" + result + "\n";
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

class SendmailBounceReportE2e : public e2e::sendmail_fixture {
  protected:
    SendmailBounceReportE2e() : sendmail_fixture(secret) {}

    // Starts the filter with UnsignedBounces refuse and SetReplies, plus
    // the lines given, logging to a syslogd of its own, then Sendmail.
    void start(const std::string& more) {
        const auto config = dir() / "vellicor.conf";
        e2e::write_file(config, "UnsignedBounces refuse\nSetReplies yes\nLogResults yes\n" + more);
        sendmail_fixture::start({"-c", config.string()}, true);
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
        // The job ID of the filter's line is Sendmail's queue ID.
        const std::string job = logged_job(line);
        ASSERT_NE(job, "") << "no line " << line;
        EXPECT_TRUE(e2e::wait_for_text(mta.dir() / "maillog",
                                       job + ": Milter: data, reject=550 5.7.1 BATV signature "
                                             "missing"))
            << job;
        EXPECT_TRUE(logged(result_line(job, "refused")));
        EXPECT_THAT(queue_files(mta), IsEmpty());
        EXPECT_THAT(e2e::delivered(mta), IsEmpty());
    }
    {
        SCOPED_TRACE("report to a valid tag");
        const std::string tag = e2e::signed_address(std::time(nullptr), "bob@batv.test", secret);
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
    ASSERT_NO_FATAL_FAILURE(start("UnsignedBouncesFrom " + e2e::day_after_tomorrow() + "\n"));
    const transaction_result result = send_report("alice@batv.test");
    ASSERT_TRUE(result.data);
    ASSERT_THAT(result.data->line, MatchesRegex("250 2\\.0\\.0 .* Message accepted for delivery"));
    const std::string id = result.queue_id;
    EXPECT_TRUE(logged(id + ": " + report_line + "quarantined: `alice@batv.test'\n"));
    EXPECT_TRUE(logged(result_line(id, "quarantined")));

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

// Delivery status reports to untagged addresses through a real Postfix:
// refused at end of data, held in the rollout period, delivered to tags,
// exempt addresses and postmaster, and delivered as before when the
// configuration does not ask for more. The filter logs to a syslogd of its
// own, so its lines are checked with the queue IDs Postfix gave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/reports.h"

namespace {

using e2e::outside_client;
using e2e::queued_message;
using e2e::transaction_result;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

constexpr char secret[] = "e2e-report-secret-1717";
constexpr char ok_rcpt[] = "250 2.1.5 Ok";
constexpr char refused_reply[] = "550 5.7.1 BATV signature missing";
constexpr char queued_prefix[] = "250 2.0.0 Ok: queued as ";
const outside_client outside{"192.0.2.10", "mx.example.net"};
// What the filter's lines about a client put before their recipients.
const std::string report_line = "BATV unsigned bounce report from 192.0.2.10 ";
const std::string result_head = " client=mx.example.net addr=192.0.2.10 ";

// The filter's LogResults line for message job, given what follows the
// client: the recipient and the result.
std::string result_line(const std::string& job, const std::string& recipient_result) {
    return "action=verify job=" + job + result_head + recipient_result + "\n";
}

class BounceReportE2e : public e2e::postfix_fixture {
  protected:
    BounceReportE2e() : postfix_fixture(secret) {}

    void SetUp() override {
        postfix_fixture::SetUp();
        if (!IsSkipped()) {
            e2e::write_file(dir() / "exempt",
                            "# role addresses that take reports\nabuse@example.org\n");
        }
    }

    // Starts the filter with the configuration file's lines, logging to a
    // syslogd of its own, then Postfix pointed at its socket.
    void start(const std::string& configuration) {
        const auto config = dir() / "vellicor.conf";
        e2e::write_file(config, configuration);
        postfix_fixture::start({"-c", config.string()}, true);
    }

    // The configuration that refuses reports, with an exempt list.
    std::string refusing(const std::string& more = "") const {
        return "UnsignedBounces refuse\nSetReplies yes\nLogResults yes\nUnsignedBouncesExempt " +
               (dir() / "exempt").string() + "\n" + more;
    }

    transaction_result send(const std::vector<std::string>& recipients, const std::string& text) {
        transaction_result result =
            e2e::send_message(postfix.port(), {"", outside}, {"", "", recipients}, text);
        EXPECT_EQ(result.failure, "");
        return result;
    }
};

// With UnsignedBounces refuse, a callout to an untagged address is still
// answered 250, and at end of data a delivery status report is turned away
// when all its recipients are untagged, delivered without the untagged
// ones when some are not, and delivered whole when none is. Other null-
// sender mail to the same address is delivered.
TEST_F(BounceReportE2e, RefuseTurnsAwayReportsToUntaggedAddresses) {
    ASSERT_NO_FATAL_FAILURE(start(refusing()));
    const std::string user = "user@example.org";
    const std::string other = "other@example.org";

    {
        SCOPED_TRACE("callout");
        const transaction_result probe =
            e2e::callout(postfix.port(), {"", outside}, {"", "", {user}});
        EXPECT_EQ(probe.failure, "");
        EXPECT_EQ(probe.mail.line, "250 2.1.0 Ok");
        ASSERT_EQ(probe.rcpt.size(), 1u);
        EXPECT_EQ(probe.rcpt[0].line, ok_rcpt);
        EXPECT_FALSE(probe.data);
    }

    const std::string tag = e2e::signed_address(std::time(nullptr), user, secret);
    struct case_ {
        const char* name;
        std::vector<std::string> recipients;
        std::string text;
        std::vector<std::string> queued;    // live recipients; none: refused whole
        std::vector<std::string> canceled;  // recipients Postfix marks done in the queue file
        std::string log;                    // the line about the report, after its job ID
        std::vector<std::string> results;   // LogResults lines, after client and addr
    };
    const case_ cases[] = {
        {"report to an untagged address",
         {user},
         e2e::delivery_status_report({user}, user),
         {},
         {},
         report_line + "rejected: `" + user + "'",
         {"rcpt=" + user + " result=refused"}},
        {"report to two untagged addresses",
         {user, other},
         e2e::delivery_status_report({user, other}, user),
         {},
         {},
         report_line + "rejected: `" + user + "', `" + other + "'",
         {"rcpt=" + user + " result=refused", "rcpt=" + other + " result=refused"}},
        {"read receipt",
         {user},
         e2e::read_receipt(user),
         {user},
         {},
         "",
         {"rcpt=" + user + " result=not-signed"}},
        {"auto-reply",
         {user},
         e2e::auto_reply(user),
         {user},
         {},
         "",
         {"rcpt=" + user + " result=not-signed"}},
        {"report to a valid tag",
         {tag},
         e2e::delivery_status_report({tag}, tag),
         {user},
         {tag},
         "",
         {"rcpt=" + tag + " result=pass"}},
        {"report to postmaster",
         {"postmaster@example.org"},
         e2e::delivery_status_report({"postmaster@example.org"}, user),
         {"postmaster@example.org"},
         {},
         "",
         {}},
        {"report to an exempt address",
         {"abuse@example.org"},
         e2e::delivery_status_report({"abuse@example.org"}, user),
         {"abuse@example.org"},
         {},
         "",
         {}},
        // Last: its line is the last one the filter writes, so when it is
        // there, so is every line of the cases above.
        {"report to a valid tag and an untagged address",
         {tag, other},
         e2e::delivery_status_report({tag, other}, tag),
         {user},
         {tag, other},
         report_line + "recipients removed: `" + other + "'",
         {"rcpt=" + tag + " result=pass", "rcpt=" + other + " result=refused"}},
    };

    std::vector<std::string> quiet_jobs;  // queued without a line about the report
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t queued_before = queue().size();
        const transaction_result result = send(c.recipients, c.text);
        EXPECT_EQ(result.mail.line, "250 2.1.0 Ok");
        ASSERT_EQ(result.rcpt.size(), c.recipients.size());
        for (const auto& reply : result.rcpt) {
            EXPECT_EQ(reply.line, ok_rcpt);
        }
        ASSERT_TRUE(result.data);
        std::string job;
        if (c.queued.empty()) {
            EXPECT_EQ(result.data->line, refused_reply);
            EXPECT_EQ(queue().size(), queued_before) << "a refused report was queued";
            // Not in the reply: the filter's line and Postfix's log name it.
            job = logged_job(c.log + "\n");
            ASSERT_NE(job, "") << "no line " << c.log;
            EXPECT_TRUE(e2e::wait_for_text(postfix.dir() / "maillog",
                                           job + ": milter-reject: END-OF-MESSAGE from "
                                                 "mx.example.net[192.0.2.10]: 5.7.1 BATV "
                                                 "signature missing;"));
        } else {
            ASSERT_THAT(result.data->line, StartsWith(queued_prefix));
            job = result.queue_id;
            queued_message queued;
            ASSERT_NO_FATAL_FAILURE(find_queued(job, queued));
            EXPECT_EQ(queued.queue_name, "incoming");
            EXPECT_EQ(queued.sender, "MAILER-DAEMON");
            EXPECT_THAT(queued.recipients, ElementsAreArray(c.queued));
            // The queue file itself: a recipient the filter deleted is
            // kept as canceled_recipient, never live beside the plain
            // address.
            e2e::queue_file file;
            auto failure = e2e::read_queue_file(postfix.config_dir(), job, file);
            ASSERT_FALSE(failure) << *failure;
            const auto records = [&](const std::string& name) {
                std::vector<std::string> values;
                for (auto [it, end] = file.envelope.equal_range(name); it != end; ++it) {
                    values.push_back(it->second);
                }
                return values;
            };
            EXPECT_THAT(records("recipient"), ElementsAreArray(c.queued));
            EXPECT_THAT(records("canceled_recipient"), UnorderedElementsAreArray(c.canceled));
            if (c.log.empty()) {
                quiet_jobs.push_back(job);
            } else {
                EXPECT_TRUE(logged(job + ": " + c.log + "\n")) << job + ": " + c.log;
            }
        }
        // The result lines are written at end of data, with Postfix's ID.
        for (const auto& line : c.results) {
            const std::string wanted = result_line(job, line);
            EXPECT_TRUE(logged(wanted)) << wanted;
        }
    }
    const std::string log = e2e::read_file(syslog_file());
    for (const auto& job : quiet_jobs) {
        EXPECT_THAT(log, Not(HasSubstr(job + ": BATV unsigned bounce report")));
    }
}

// Before the day UnsignedBouncesFrom names, refuse holds a report to an
// untagged address in Postfix's hold queue, from which postsuper -H
// releases it; a read receipt is delivered as ever.
TEST_F(BounceReportE2e, BeforeTheRefusalDayReportsAreHeld) {
    ASSERT_NO_FATAL_FAILURE(
        start(refusing("UnsignedBouncesFrom " + e2e::day_after_tomorrow() + "\n")));
    const std::string user = "user@example.org";
    struct case_ {
        const char* name;
        std::string text;
        std::string queue_name;
    };
    const case_ cases[] = {
        {"read receipt", e2e::read_receipt(user), "incoming"},
        {"report", e2e::delivery_status_report({user}, user), "hold"},
    };
    std::string held;
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        const transaction_result result = send({user}, c.text);
        ASSERT_TRUE(result.data);
        ASSERT_THAT(result.data->line, StartsWith(queued_prefix));
        queued_message queued;
        ASSERT_NO_FATAL_FAILURE(find_queued(result.queue_id, queued));
        EXPECT_EQ(queued.queue_name, c.queue_name);
        EXPECT_THAT(queued.recipients, ElementsAreArray({user}));
        if (c.queue_name == "hold") {
            held = result.queue_id;
        }
    }
    ASSERT_NE(held, "");
    const std::string line = held + ": " + report_line + "quarantined: `" + user + "'\n";
    EXPECT_TRUE(logged(line)) << line;
    const std::string quarantined = result_line(held, "rcpt=" + user + " result=quarantined");
    EXPECT_TRUE(logged(quarantined)) << quarantined;
    EXPECT_TRUE(e2e::wait_for_text(postfix.dir() / "maillog",
                                   held + ": milter-hold: END-OF-MESSAGE from "
                                          "mx.example.net[192.0.2.10]: milter triggers HOLD "
                                          "action;"));
    const std::string log = e2e::read_file(syslog_file());
    EXPECT_EQ(log.find(report_line), log.rfind(report_line)) << "a line about the read receipt too";

    // Releasing it puts it back on its way, to the same recipient.
    const e2e::command_result release =
        e2e::run_command({"postsuper", "-c", postfix.config_dir(), "-H", held});
    ASSERT_EQ(release.status, 0) << release.err;
    queued_message released;
    ASSERT_NO_FATAL_FAILURE(find_queued(held, released));
    EXPECT_NE(released.queue_name, "hold");
    EXPECT_THAT(released.recipients, ElementsAreArray({user}));
}

// A configuration without the new keys delivers a report to an untagged
// address as before: only the line that the tag is missing.
TEST_F(BounceReportE2e, WithoutTheNewKeysReportsAreDeliveredAsBefore) {
    ASSERT_NO_FATAL_FAILURE(start("SetReplies yes\nLogResults yes\n"));
    const std::string user = "user@example.org";
    const transaction_result result = send({user}, e2e::delivery_status_report({user}, user));
    ASSERT_TRUE(result.data);
    ASSERT_THAT(result.data->line, StartsWith(queued_prefix));
    queued_message queued;
    ASSERT_NO_FATAL_FAILURE(find_queued(result.queue_id, queued));
    EXPECT_EQ(queued.queue_name, "incoming");
    EXPECT_THAT(queued.recipients, ElementsAreArray({user}));
    EXPECT_TRUE(logged(": BATV signature not present in `" + user + "'\n"));
    const std::string not_signed =
        result_line(result.queue_id, "rcpt=" + user + " result=not-signed");
    EXPECT_TRUE(logged(not_signed)) << not_signed;
    EXPECT_THAT(e2e::read_file(syslog_file()), Not(HasSubstr("BATV unsigned bounce report")));
}

}  // namespace

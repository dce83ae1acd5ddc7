// Authentication-Results headers of outside mail through a real Sendmail
// (scripts/sendmail-instance.sh): in header mode those that claim the
// filter's authserv-id, here Sendmail's host name (the macro j), go before
// its own result is added; RemoveARAll and RemoveARFrom take all or the
// named ones; mail from 127.0.0.1, an internal client, keeps them. Sendmail
// numbers for a removal only the headers the client sent, so the fields
// that stay in a delivered message show whether the filter's numbers were
// right. The outside client connects from 127.0.0.2; the filter logs to a
// syslogd of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/authres_fields.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/sendmail.h"

namespace {

using e2e::field;
using e2e::kept;
using e2e::kept_unreadable;
using e2e::removed;
using e2e::results;
using e2e::transaction_result;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr char secret[] = "e2e-sendmail-authres-8601";
constexpr char outside[] = "127.0.0.2";
constexpr char internal[] = "127.0.0.1";
// The macro j of the instance, the id header mode writes without AuthservID.
constexpr char mta_id[] = "mx.batv.test";

// The results fields of a message's header, each with its continuation
// lines joined by newlines, in order.
std::vector<std::string> results_fields(const std::string& message) {
    std::vector<std::string> fields;
    bool in_field = false;
    std::istringstream lines(message);
    std::string line;
    while (std::getline(lines, line) && !line.empty()) {
        if (line.front() == ' ' || line.front() == '\t') {
            if (in_field) {
                fields.back() += "\n" + line;
            }
            continue;
        }
        in_field = e2e::is_results_field(line);
        if (in_field) {
            fields.push_back(line);
        }
    }
    return fields;
}

class SendmailAuthResE2e : public e2e::sendmail_fixture {
  protected:
    SendmailAuthResE2e() : sendmail_fixture(secret) {}

    // Starts the filter with the configuration file's lines (LogResults
    // and LogWhy always on), logging to a syslogd of its own, then a fresh
    // Sendmail pointed at its socket.
    void start(const std::string& configuration) {
        const auto config = dir() / "vellicor.conf";
        e2e::write_file(config, "LogResults yes\nLogWhy yes\n" + configuration);
        sendmail_fixture::start({"-c", config.string()}, true);
    }

    // Sends the bounce with the fields to recipient from source, waits
    // until Sendmail has delivered it and hands back its queue ID and the
    // results fields of the delivered message.
    void deliver(const std::string& source, const std::vector<field>& fields,
                 const std::string& recipient, std::string& queue_id,
                 std::vector<std::string>& delivered_fields) {
        const transaction_result result =
            e2e::send_message(mta.port(), {source, std::nullopt}, {"", "", {recipient}},
                              e2e::bounce_with(fields, recipient));
        ASSERT_EQ(result.failure, "");
        ASSERT_TRUE(result.data);
        ASSERT_THAT(result.data->line,
                    MatchesRegex("250 2\\.0\\.0 .* Message accepted for delivery"));
        queue_id = result.queue_id;
        const auto failure = e2e::wait_until_done(mta, queue_id);
        ASSERT_FALSE(failure) << *failure;
        // Each delivery is a file of its own; Sendmail's Received line
        // names the queue ID.
        for (const auto& [user, messages] : e2e::delivered(mta)) {
            for (const std::string& message : messages) {
                if (message.find(" id " + queue_id + "\n") != std::string::npos) {
                    delivered_fields = results_fields(message);
                    return;
                }
            }
        }
        FAIL() << "no delivered message has queue ID " << queue_id;
    }

    // Sends the bounce from outside and checks the delivered message (the
    // filter's own header, none when own_value is empty, then the fields
    // that stay) and what the filter logged about it.
    void check_outside_bounce(const std::vector<field>& fields, const std::string& recipient,
                              const std::string& own_value) {
        std::string job;
        std::vector<std::string> delivered_fields;
        ASSERT_NO_FATAL_FAILURE(deliver(outside, fields, recipient, job, delivered_fields));
        EXPECT_THAT(delivered_fields, ElementsAreArray(e2e::expected_fields(fields, own_value)));

        e2e::expect_results_log(syslog_file(), job, "client=[127.0.0.2] addr=127.0.0.2", fields);
    }
};

// Header mode without AuthservID: the filter's id is Sendmail's host name.
// Forged results in its name go, in every spelling, wherever they stand
// among the others, which stay in their order; the filter's own result
// takes their place.
TEST_F(SendmailAuthResE2e, HeaderModeReplacesForgedResults) {
    ASSERT_NO_FATAL_FAILURE(start("AddAuthenticationResults yes\n"));
    const std::string tag = e2e::signed_address(std::time(nullptr), "bob@batv.test", secret);
    const std::string forged_pass = results("mx.batv.test; x-batv=pass");
    struct case_ {
        const char* name;
        std::string recipient;
        std::vector<field> fields;
        std::string own_value;
    };
    const case_ cases[] = {
        {"bounce to a valid tag",
         tag,
         {removed(forged_pass, mta_id)},
         "mx.batv.test; x-batv=pass smtp.rcpt=" + tag},
        {"bounce to an untagged address",
         "alice@batv.test",
         {removed(forged_pass + " smtp.rcpt=alice@batv.test", mta_id),
          removed(results("MX.BATV.TEST; x-batv=pass"), "MX.BATV.TEST")},
         "mx.batv.test; x-batv=fail (not signed) smtp.rcpt=alice@batv.test"},
        {"forged headers among others",
         "alice@batv.test",
         {kept(results("other.example.net; spf=pass smtp.mailfrom=example.net")),
          removed(forged_pass, mta_id), kept("X-Spam-Status: No"),
          kept(results("mx.batv.test.example.net; spf=pass")),
          removed("Authentication-Results:\n\tmx.batv.test;\n\tx-batv=pass", mta_id),
          kept_unreadable(results("x-batv=pass")),
          removed(results("(c) mx.batv.test; x-batv=pass"), mta_id),
          removed("authentication-results: mx.batv.test/4AbC1; x-batv=pass", "mx.batv.test/4AbC1"),
          kept(results("other.example.net 1; dkim=pass header.d=example.net")),
          removed(results("\"Mx.Batv.Test\"; x-batv=pass"), "Mx.Batv.Test")},
         "mx.batv.test; x-batv=fail (not signed) smtp.rcpt=alice@batv.test"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        check_outside_bounce(c.fields, c.recipient, c.own_value);
    }
}

// RemoveARAll and RemoveARFrom without header mode, and RemoveARFrom beside
// it: an entry with a leading "." names subdomains only.
TEST_F(SendmailAuthResE2e, RemovalKeys) {
    const std::string other = results("other.example.com; spf=pass smtp.mailfrom=example.com");
    const std::string sub = results("sub.example.net; dkim=pass header.d=example.net");
    const std::string apex = results("example.net; spf=pass smtp.mailfrom=example.net");
    const std::string own = results("mx.batv.test; x-batv=pass");
    const std::string unreadable = results("spf=pass smtp.mailfrom=example.net");
    struct case_ {
        const char* name;
        std::string configuration;
        std::vector<field> fields;
        std::string own_value;
    };
    const case_ cases[] = {
        {"RemoveARAll alone",
         "RemoveARAll yes\n",
         {removed(other, "other.example.com"), removed(sub, "sub.example.net"),
          removed(apex, "example.net"), removed(own, mta_id), removed(unreadable, "")},
         ""},
        {"RemoveARFrom alone",
         "RemoveARFrom other.example.com, .example.net\n",
         {removed(other, "other.example.com"), removed(sub, "sub.example.net"), kept(apex),
          kept(own), kept_unreadable(unreadable)},
         ""},
        {"header mode and RemoveARFrom",
         "AddAuthenticationResults yes\nRemoveARFrom .example.net other.example.com\n",
         {removed(other, "other.example.com"), kept(apex), removed(sub, "sub.example.net"),
          removed(own, mta_id), kept_unreadable(unreadable)},
         "mx.batv.test; x-batv=fail (not signed) smtp.rcpt=alice@batv.test"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.configuration));
        check_outside_bounce(c.fields, "alice@batv.test", c.own_value);
    }
}

// Mail from 127.0.0.1, internal by default, keeps its results headers with
// header mode and RemoveARAll on; the same message from outside loses them.
TEST_F(SendmailAuthResE2e, InternalClientsKeepTheirHeaders) {
    ASSERT_NO_FATAL_FAILURE(start("AddAuthenticationResults yes\nRemoveARAll yes\n"));
    const std::vector<field> fields = {kept(results("mx.batv.test; x-batv=pass")),
                                       kept(results("other.example.net; spf=pass"))};
    std::string job;
    std::vector<std::string> delivered_fields;
    ASSERT_NO_FATAL_FAILURE(deliver(internal, fields, "alice@batv.test", job, delivered_fields));
    EXPECT_THAT(delivered_fields, ElementsAreArray(e2e::expected_fields(fields, "")));

    check_outside_bounce(
        {removed(fields[0].text, mta_id), removed(fields[1].text, "other.example.net")},
        "alice@batv.test", "mx.batv.test; x-batv=fail (not signed) smtp.rcpt=alice@batv.test");
    // Written after the internal message's lines would have been.
    EXPECT_THAT(e2e::logged_results_lines(e2e::read_file(syslog_file()), job), IsEmpty());
}

}  // namespace

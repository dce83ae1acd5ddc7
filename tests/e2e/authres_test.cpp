// Authentication-Results headers of outside mail through a real Postfix:
// in header mode those that claim the filter's own authserv-id go before
// its own result is added, RemoveARAll and RemoveARFrom take all or the
// named ones in every mode, and mail from internal clients keeps its
// headers. Each message is checked in Postfix's queue file, where the
// headers that stay must keep their order, and in the filter's log, which
// a syslogd of its own writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/authres_fields.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::field;
using e2e::kept;
using e2e::kept_unreadable;
using e2e::outside_client;
using e2e::removed;
using e2e::results;
using e2e::transaction_result;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

constexpr char secret[] = "e2e-authres-secret-8601";
constexpr char own_id[] = "mx.example.org";
// Postfix's myhostname, the macro j: the id without AuthservID.
constexpr char mta_id[] = "mail.example.org";
const outside_client outside{"192.0.2.10", "mx.example.net"};
const std::string user = "user@example.org";

class AuthResE2e : public e2e::postfix_fixture {
  protected:
    AuthResE2e() : postfix_fixture(secret) {}

    // Starts the filter with the configuration file's lines (LogResults
    // and LogWhy always on) and the options, logging to a syslogd of its
    // own, then Postfix pointed at its socket. A second call restarts both.
    void start(const std::string& configuration, const std::vector<std::string>& options = {}) {
        const auto config = dir() / "vellicor.conf";
        e2e::write_file(config, "LogResults yes\nLogWhy yes\n" + configuration);
        std::vector<std::string> argv = {"-c", config.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        postfix_fixture::start(argv, true);
    }

    // Sends the bounce with the fields to recipient and returns its queue
    // ID once Postfix has queued it, or an empty one.
    std::string send_bounce(const std::optional<outside_client>& client,
                            const std::vector<field>& fields, const std::string& recipient) {
        const transaction_result result =
            e2e::send_message(postfix.port(), {"", client}, {"", "", {recipient}},
                              e2e::bounce_with(fields, recipient));
        EXPECT_EQ(result.failure, "");
        if (!result.data) {
            ADD_FAILURE() << "no reply to the message";
            return "";
        }
        EXPECT_THAT(result.data->line, StartsWith("250 2.0.0 Ok: queued as "));
        return result.queue_id;
    }

    // The results fields of the queued message, in order, as postcat shows
    // them.
    std::vector<std::string> queued_results_fields(const std::string& queue_id) {
        e2e::queue_file file;
        const auto failure = e2e::read_queue_file(postfix.config_dir(), queue_id, file);
        EXPECT_FALSE(failure) << *failure;
        std::vector<std::string> fields;
        for (const std::string& header : file.headers) {
            if (e2e::is_results_field(header)) {
                fields.push_back(header);
            }
        }
        return fields;
    }

    // Sends the bounce from outside and checks what Postfix queued (the
    // filter's own header, none when own_value is empty, then the fields
    // that stay) and what the filter logged about it.
    void check_outside_bounce(const std::vector<field>& fields, const std::string& recipient,
                              const std::string& own_value) {
        const std::string job = send_bounce(outside, fields, recipient);
        ASSERT_NE(job, "");
        EXPECT_THAT(queued_results_fields(job),
                    ElementsAreArray(e2e::expected_fields(fields, own_value)));

        e2e::expect_results_log(syslog_file(), job, "client=mx.example.net addr=192.0.2.10",
                                fields);
    }
};

// In header mode a message from outside loses every results header that
// claims the filter's authserv-id, whatever the letter case, the folding,
// a comment before it, a version or a job ID after it, and gets the
// filter's own result in their place; headers of other ids and unreadable
// ones stay where they were. A forged "pass" never survives beside a
// "fail" of the filter's own.
TEST_F(AuthResE2e, HeaderModeReplacesForgedResults) {
    ASSERT_NO_FATAL_FAILURE(start(std::string("AuthservID ") + own_id + "\n", {"-r"}));
    const std::string tag = e2e::signed_address(std::time(nullptr), user, secret);
    const std::string foreign_tag =
        e2e::signed_address(std::time(nullptr), user, "another site's secret");
    const std::string forged_pass = results("mx.example.org; x-batv=pass");
    struct case_ {
        const char* name;
        std::string recipient;
        std::vector<field> fields;
        std::string own_value;
    };
    const case_ cases[] = {
        {"bounce to a valid tag",
         tag,
         {removed(forged_pass, own_id)},
         "mx.example.org; x-batv=pass smtp.rcpt=" + tag},
        {"bounce to a tag made with another secret",
         foreign_tag,
         {removed(forged_pass + " smtp.rcpt=" + foreign_tag, own_id)},
         "mx.example.org; x-batv=fail (verification failed) smtp.rcpt=" + foreign_tag},
        {"bounce to an untagged address",
         user,
         {removed(forged_pass, own_id)},
         "mx.example.org; x-batv=fail (not signed) smtp.rcpt=" + user},
        {"two forged headers",
         tag,
         {removed(forged_pass, own_id),
          removed(results("mx.example.org; x-batv=pass smtp.rcpt=" + tag), own_id)},
         "mx.example.org; x-batv=pass smtp.rcpt=" + tag},
        {"forged headers among others",
         user,
         {removed(forged_pass, own_id),
          kept(results("other.example.net; spf=pass smtp.mailfrom=example.net")),
          kept("X-Spam-Status: No"),
          removed(results("MX.Example.ORG; x-batv=pass"), "MX.Example.ORG"),
          removed("Authentication-Results:\n\tmx.example.org;\n\tx-batv=pass", own_id),
          kept(results("mx.example.org.example.net; spf=pass")),
          removed(results("(c) mx.example.org; x-batv=pass"), own_id),
          kept_unreadable(results("x-batv=pass")),
          removed("authentication-results: mx.example.org/4AbC1; x-batv=pass",
                  "mx.example.org/4AbC1"),
          kept(results("other.example.net 1; dkim=pass header.d=example.net")),
          removed(results("\"mx.example.org\"; x-batv=pass"), own_id),
          removed(results("mx.example.org 1; x-batv=pass"), own_id),
          kept(results("(mx.example.org;) other.example.net; arc=pass"))},
         "mx.example.org; x-batv=fail (not signed) smtp.rcpt=" + user},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        check_outside_bounce(c.fields, c.recipient, c.own_value);
    }
}

// RemoveARAll and RemoveARFrom act in header mode and without it; a
// RemoveARFrom entry with a leading "." names the subdomains of a domain,
// not the domain; the id header mode removes is AuthservID or, without it,
// the MTA's host name. Without any of them nothing is removed.
TEST_F(AuthResE2e, RemovalKeysInEveryMode) {
    const std::string other = results("other.example.com; spf=pass smtp.mailfrom=example.com");
    const std::string sub = results("sub.example.net; dkim=pass header.d=example.net");
    const std::string apex = results("example.net; spf=pass smtp.mailfrom=example.net");
    const std::string own = results("mx.example.org; x-batv=pass");
    const std::string mta = results("mail.example.org; x-batv=pass");
    const std::string unreadable = results("spf=pass smtp.mailfrom=example.net");
    const std::string tag = e2e::signed_address(std::time(nullptr), user, secret);
    const std::string authserv_id = std::string("AuthservID ") + own_id + "\n";
    struct case_ {
        const char* name;
        std::string configuration;
        std::vector<field> fields;
        std::string own_value;  // the filter's own header; empty in the other modes
    };
    const case_ cases[] = {
        {"header mode",
         "AddAuthenticationResults yes\n" + authserv_id,
         {kept(other), kept(sub), kept(apex), removed(own, own_id), kept(mta),
          kept_unreadable(unreadable)},
         "mx.example.org; x-batv=pass smtp.rcpt=" + tag},
        {"header mode without AuthservID",
         "AddAuthenticationResults yes\n",
         {kept(other), kept(sub), kept(apex), kept(own), removed(mta, mta_id),
          kept_unreadable(unreadable)},
         "mail.example.org; x-batv=pass smtp.rcpt=" + tag},
        {"header mode and RemoveARAll",
         "AddAuthenticationResults yes\nRemoveARAll yes\n" + authserv_id,
         {removed(other, "other.example.com"), removed(sub, "sub.example.net"),
          removed(apex, "example.net"), removed(own, own_id), removed(mta, mta_id),
          removed(unreadable, "")},
         "mx.example.org; x-batv=pass smtp.rcpt=" + tag},
        {"header mode and RemoveARFrom",
         "AddAuthenticationResults yes\nRemoveARFrom other.example.com, .example.net\n" +
             authserv_id,
         {removed(other, "other.example.com"), removed(sub, "sub.example.net"), kept(apex),
          removed(own, own_id), kept(mta), kept_unreadable(unreadable)},
         "mx.example.org; x-batv=pass smtp.rcpt=" + tag},
        {"RemoveARAll alone",
         "RemoveARAll yes\n" + authserv_id,
         {removed(other, "other.example.com"), removed(sub, "sub.example.net"),
          removed(apex, "example.net"), removed(own, own_id), removed(mta, mta_id),
          removed(unreadable, "")},
         ""},
        {"RemoveARFrom alone",
         "RemoveARFrom .example.net OTHER.example.com\n" + authserv_id,
         {removed(other, "other.example.com"), removed(sub, "sub.example.net"), kept(apex),
          kept(own), kept(mta), kept_unreadable(unreadable)},
         ""},
        {"none of them",
         authserv_id,
         {kept(other), kept(sub), kept(apex), kept(own), kept(mta), kept(unreadable)},
         ""},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.configuration));
        check_outside_bounce(c.fields, tag, c.own_value);
    }
}

// Mail from an internal client (127.0.0.1, internal by default) keeps its
// results headers, even those that claim the filter's id, with
// RemoveARAll on; the same message from outside loses them all.
TEST_F(AuthResE2e, InternalClientsKeepTheirHeaders) {
    ASSERT_NO_FATAL_FAILURE(start(
        std::string("AddAuthenticationResults yes\nRemoveARAll yes\nAuthservID ") + own_id + "\n"));
    const std::string tag = e2e::signed_address(std::time(nullptr), user, secret);
    const std::vector<field> fields = {kept(results("mx.example.org; x-batv=pass")),
                                       kept(results("other.example.net; spf=pass"))};
    const std::string job = send_bounce(std::nullopt, fields, tag);
    ASSERT_NE(job, "");
    EXPECT_THAT(queued_results_fields(job), ElementsAreArray(e2e::expected_fields(fields, "")));

    check_outside_bounce(
        {removed(fields[0].text, own_id), removed(fields[1].text, "other.example.net")}, tag,
        "mx.example.org; x-batv=pass smtp.rcpt=" + tag);
    // Written after the internal message's lines would have been.
    EXPECT_THAT(e2e::logged_results_lines(e2e::read_file(syslog_file()), job),
                ::testing::IsEmpty());
}

}  // namespace

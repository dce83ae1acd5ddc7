// Unsigned bounce reports through the real libmilter: the header step that
// negotiation adds without a reply per header, the refusal and the hold at
// end of message, and a reload that turns it on for milter connections
// opened afterwards.
#include <gtest/gtest.h>
#include <libmilter/mfdef.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/protocol/fixture.h"

namespace {

using milter_client::message;
using milter_client::milter_connection;
using protocol_test::expect_healthy;
using protocol_test::format_changes;
using protocol_test::outside_client;
using protocol_test::session;
using protocol_test::start_daemon;

// The value is folded onto a second line, so the report type has to be read across the fold.
constexpr const char* report_type =
    "multipart/report; report-type=delivery-status;\n\tboundary=\"8F1A2B3C4D.1700000000/mx\"";

// Builds a bounce with the null sender, a From of the mailer daemon and the report's Content-Type.
// The type argument replaces it for the case that needs another kind of report.
message report_to(std::vector<std::vector<std::string>> rcpts, const char* type = report_type) {
    message msg;
    msg.mail_macros = {{"i", "JOB1"}};
    msg.mail_args = {"<>"};
    msg.rcpts = std::move(rcpts);
    msg.headers = {{"Received", "from mx.example.net (mx.example.net [192.0.2.10])"},
                   {"From", "Mail Delivery System <MAILER-DAEMON@mx.example.net>"},
                   {"Subject", "Undelivered Mail Returned to Sender"},
                   {"MIME-Version", "1.0"},
                   {"Content-Type", type},
                   {"Message-Id", "<20261213064000.8F1A2B3C4D@mx.example.net>"}};
    msg.body = "This is a MIME-encapsulated message.\r\n";
    return msg;
}

TEST(BounceReports, RefusedOrHeldAtEndOfMessage) {
    // Both daemons below start from these files. vellicor.conf refuses, with replies set and the
    // exempt list. held.conf refuses only from a start date far ahead.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"vellicor.conf",
         "UnsignedBounces refuse\nSetReplies yes\n"
         "UnsignedBouncesExempt {dir}/exempt\n"},
        {"exempt", "abuse@*\n"},
        {"held.conf", "UnsignedBounces refuse\nUnsignedBouncesFrom 9999-12-31\n"}};
    auto daemon = start_daemon({"-c", "{dir}/vellicor.conf"}, files);
    const std::string plain = "user@example.com";
    const std::string valid = protocol_test::make_tags(plain, daemon->key()).valid;

    milter_connection conn = session(*daemon, outside_client());
    const milter_client::negotiated& agreed = conn.agreed();
    // With the 0x20 taken away, 0x6d leaves the usual 0x4d.
    EXPECT_EQ(agreed.actions, 0x6du);  // quarantine (0x20) besides the usual actions
    // Headers are needed to see the Content-Type, yet no reply is sent per header, so only
    // SMFIP_NR_HDR of the two flags is set.
    EXPECT_EQ(agreed.steps & (SMFIP_NOHDRS | SMFIP_NR_HDR),
              static_cast<std::uint32_t>(SMFIP_NR_HDR));

    struct case_ {
        const char* name;
        message msg;
        char verdict;
        std::string reply;
        std::vector<std::string> changes;
    };
    // Only a delivery-status report to an untagged, non-exempt recipient is refused. The
    // disposition notification, the abuse@* match and the recipient with a valid tag all pass.
    const case_ cases[] = {
        {"refused",
         report_to({{"<" + plain + ">"}}),
         SMFIR_REPLYCODE,
         "550 5.7.1 BATV signature missing",
         {}},
        {"read receipt delivered",
         report_to({{"<" + plain + ">"}}, "multipart/report; report-type=disposition-notification"),
         SMFIR_CONTINUE,
         "",
         {}},
        {"exempt delivered", report_to({{"<abuse@example.com>"}}), SMFIR_CONTINUE, "", {}},
        {"valid tag delivered, untagged removed",
         report_to({{"<" + valid + ">"}, {"<" + plain + ">"}}),
         SMFIR_CONTINUE,
         "",
         {"delrcpt <" + valid + ">", "addrcpt " + plain, "delrcpt <" + plain + ">"}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = milter_client::send_message(conn, c.msg);
        ASSERT_TRUE(r.eom);
        // With SetReplies yes, the refusal comes as SMFIR_REPLYCODE carrying the 550 text rather
        // than as a bare reject.
        EXPECT_EQ(r.eom->final.code, c.verdict) << milter_client::describe(*r.eom);
        EXPECT_EQ(r.eom->final.text, c.reply);
        // In the valid-tag case, the tagged recipient becomes plain and the untagged duplicate is
        // deleted, so plain is left once.
        EXPECT_EQ(format_changes(*r.eom), c.changes);
    }
    conn.quit();
    expect_healthy(*daemon);

    // During the rollout the report is held instead.
    auto rollout = start_daemon({"-c", "{dir}/held.conf"}, files);
    milter_connection held = session(*rollout, outside_client());
    auto r = milter_client::send_message(held, report_to({{"<" + plain + ">"}}));
    ASSERT_TRUE(r.eom);
    EXPECT_EQ(r.eom->final.code, SMFIR_CONTINUE);
    // Held rather than refused: the message continues and is quarantined, with the reason as its
    // text.
    EXPECT_EQ(format_changes(*r.eom),
              std::vector<std::string>{"quarantine unsigned bounce report"});
    held.quit();
    expect_healthy(*rollout);
}

// Without the keys nothing changes: no header step, the report delivered.
TEST(BounceReports, DeliveredByDefault) {
    auto daemon = start_daemon({"-S"});
    milter_connection conn = session(*daemon, outside_client());
    // The whole step mask is compared, not just the header flags, so any change in what is
    // negotiated shows up here.
    EXPECT_EQ(conn.agreed().steps, 0x100372u);
    auto r = milter_client::send_message(conn, report_to({{"<user@example.com>"}}));
    ASSERT_TRUE(r.eom);
    EXPECT_EQ(r.eom->final.code, SMFIR_CONTINUE);
    // No changes at all: the report is neither held nor altered.
    EXPECT_TRUE(r.eom->changes.empty());
    conn.quit();
    expect_healthy(*daemon);
}

}  // namespace

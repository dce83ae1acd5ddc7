// Unsigned bounce reports: the negotiation that asks for headers, the
// header step that recognises a report, and the end-of-message decision for
// each mode, rollout day, exemption and mix of recipients.
#include <string>
#include <vector>

#include "callbacks/callbacks.h"
#include "tests/callbacks/fixture.h"

namespace {

// A delivery-status report whose value is folded onto a second line by CRLF and a tab, with a
// quoted boundary, so the header step must recognise a report type that spans a fold.
constexpr const char* report_type =
    "multipart/report; report-type=delivery-status;\r\n\tboundary=\"4A1B2C3D.1700000000/mx\"";
// Also multipart/report, but with a disposition-notification report type; the cases below expect
// it not to count as a bounce report.
constexpr const char* receipt_type =
    "multipart/report; report-type=disposition-notification; boundary=\"x\"";
// The untagged recipient address used by most cases, given in angle brackets where it is a
// recipient.
const std::string plain = "user@example.org";
// The reply call expected when a report is refused; it is only made because SetUp turns SetReplies
// on.
const std::string reply =
    fake_describe("smfi_setreply", {"550", "5.7.1", "BATV signature missing"});
const std::string held = fake_describe("smfi_quarantine", {"unsigned bounce report"});

// A recipient deletion is expected to carry the address exactly as given at RCPT TO, angle
// brackets included.
std::string delrcpt(const std::string& given) {
    return fake_describe("smfi_delrcpt", {given});
}

// Every test starts in refuse mode with replies on and LogWhy off; cases change the settings they
// need and later cases inherit them.
class unsigned_bounce_test : public callbacks_test {
  protected:
    // The base SetUp runs first so that these settings override whatever it resets.
    void SetUp() override {
        callbacks_test::SetUp();
        settings.LogWhy = 0;
        settings.SetReplies = 1;
        settings.UnsignedBounces = unsigned_bounce_action::refuse;
    }
    // Copies both strings because mlfi_header takes writable char pointers, which
    // std::string::data() gives but a string literal cannot.
    sfsistat header(const char* name, const char* value) {
        std::string n = name;
        std::string v = value;
        return mlfi_header(ctx(), n.data(), v.data());
    }
    // A bounce from outside (job id Q9) to the recipients, as given, with
    // the headers (name, value) after them; logs and calls cleared.
    void bounce(const std::vector<std::string>& recipients,
                const std::vector<std::pair<const char*, const char*>>& headers = {
                    {"Content-Type", report_type}}) {
        open_bounce();
        for (const std::string& r : recipients) {
            envrcpt(r);
        }
        // Every header must answer SMFIS_NOREPLY; the header step never sends the MTA a reply of
        // its own.
        for (const auto& [name, value] : headers) {
            EXPECT_EQ(header(name, value), SMFIS_NOREPLY);
        }
        // Logs and recorded calls from the envelope and header steps are dropped, so the checks
        // that follow see only what end of message does.
        take_logs();
        fake.clear_calls();
    }
};

TEST_F(unsigned_bounce_test, negotiation_asks_for_headers_and_quarantine_only_when_acting) {
    // f1 holds the protocol steps the MTA offers; actions and steps hold the masks expected back
    // in pf0 and pf1.
    struct case_ {
        const char* name;
        unsigned_bounce_action action;
        unsigned long f1;
        unsigned long actions, steps;
    };
    const case_ cases[] = {
        {"deliver: as ever", unsigned_bounce_action::deliver, 0x1fffff, 0x4d, 0x100372},
        {"refuse", unsigned_bounce_action::refuse, 0x1fffff, 0x6d, 0x1003d2},
        {"quarantine", unsigned_bounce_action::quarantine, 0x1fffff, 0x6d, 0x1003d2},
        // Without the no-reply header step the headers stay off.
        {"no-reply headers not offered", unsigned_bounce_action::refuse, 0x1fff7f, 0x6d, 0x100372},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context for each case, so one negotiation cannot leave state behind for the
        // next.
        fake_milter_ctx local;
        settings.UnsignedBounces = c.action;
        unsigned long pf0 = 0, pf1 = 0, pf2 = 0, pf3 = 0;
        EXPECT_EQ(mlfi_negotiate(local.handle(), 0x1ff, c.f1, 0, 0, &pf0, &pf1, &pf2, &pf3),
                  SMFIS_CONTINUE);
        EXPECT_EQ(pf0, c.actions);
        EXPECT_EQ(pf1, c.steps);
        EXPECT_EQ(mlfi_close(local.handle()), SMFIS_CONTINUE);
        // Drains whatever the negotiation logged, so it cannot show up in a later log check.
        take_logs();
    }
    // An MTA without quarantine cannot hold reports.
    fake_milter_ctx local;
    unsigned long pf0 = 0, pf1 = 0, pf2 = 0, pf3 = 0;
    // The loop leaves refuse mode set, and refuse mode can hold reports during the rollout, so an
    // offer of actions without quarantine makes the negotiation fail with SMFIS_REJECT.
    EXPECT_EQ(mlfi_negotiate(local.handle(), 0x1df, 0x1fffff, 0, 0, &pf0, &pf1, &pf2, &pf3),
              SMFIS_REJECT);
    take_logs();
}

TEST_F(unsigned_bounce_test, the_first_content_type_decides) {
    struct case_ {
        const char* name;
        // Headers in the order the MTA passes them; only the first Content-Type, matched by name
        // without regard to case, decides.
        std::vector<std::pair<const char*, const char*>> headers;
        // The expected value of msg_report after the header step: 1 for a delivery-status report,
        // 0 otherwise.
        int report;
    };
    const case_ cases[] = {
        {"report", {{"Subject", "Undelivered Mail"}, {"Content-Type", report_type}}, 1},
        {"name in any case", {{"CONTENT-TYPE", report_type}}, 1},
        {"read receipt", {{"Content-Type", receipt_type}}, 0},
        {"plain text", {{"Content-Type", "text/plain; charset=us-ascii"}}, 0},
        {"no Content-Type", {{"Subject", "x"}}, 0},
        {"a later one does not count",
         {{"Content-Type", "text/plain"}, {"Content-Type", report_type}},
         0},
        {"nor does a later plain one",
         {{"Content-Type", report_type}, {"Content-type", "text/plain"}},
         1},
        {"a similar name is another header", {{"Content-Types", report_type}}, 0},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        bounce({"<" + plain + ">"}, c.headers);
        EXPECT_EQ(msg().msg_report, c.report);
        // Closing between cases lets the next bounce start from a fresh message.
        EXPECT_EQ(mlfi_close(ctx()), SMFIS_CONTINUE);
    }
    // Only a bounce from outside is looked at, and only while reports are
    // acted on.
    settings.UnsignedBounces = unsigned_bounce_action::deliver;
    bounce({"<" + plain + ">"});
    EXPECT_EQ(msg().msg_report, 0);
    EXPECT_EQ(mlfi_close(ctx()), SMFIS_CONTINUE);
    settings.UnsignedBounces = unsigned_bounce_action::refuse;
    // A non-null sender makes this ordinary mail, so a report Content-Type is still not marked.
    open_outside();
    ASSERT_EQ(envfrom({"<someone@example.net>"}), SMFIS_CONTINUE);
    EXPECT_EQ(header("Content-Type", report_type), SMFIS_NOREPLY);
    EXPECT_EQ(msg().msg_report, 0);
}

TEST_F(unsigned_bounce_test, decision_by_mode_day_and_recipients) {
    // A tagged form of the same address, so a case can mix a validly tagged recipient with an
    // untagged one.
    const std::string valid = tagged(plain);
    // The client address the fixture connects from; it appears in every expected log line.
    const std::string addr = "192.0.2.10";
    struct case_ {
        const char* name;
        unsigned_bounce_action action;
        std::optional<std::int64_t> from;  // day count; today is 19675
        int mode;                          // 0 normal, 1 header, 2 test
        std::vector<std::string> recipients;
        bool report;
        sfsistat verdict;
        std::vector<std::string> changes;
        std::vector<log_line> logs;
    };
    // Builds the expected error line: job id, client address, outcome, then each recipient in
    // backquote-quote form, joined by ", ".
    const auto line = [&](const char* what, const std::string& recipients) {
        return err("Q9: BATV unsigned bounce report from " + addr + " " + what + ": " + recipients);
    };
    // With today at day 19675, a rollout day of 19675 has already begun, so refuse mode rejects; a
    // rollout day of 19676 is still ahead, so refuse mode holds the report instead. A tagged
    // recipient beside an untagged one is rewritten to its bare address (deleted, then added back
    // untagged) while the untagged one is deleted; a postmaster, exempt or skipped recipient
    // beside one keeps the message, and only the others are removed.
    const case_ cases[] = {
        {"refused",
         unsigned_bounce_action::refuse,
         std::nullopt,
         0,
         {"<" + plain + ">"},
         true,
         SMFIS_REJECT,
         {reply},
         {line("rejected", "`" + plain + "'")}},
        {"refused from the first day",
         unsigned_bounce_action::refuse,
         19675,
         0,
         {"<" + plain + ">"},
         true,
         SMFIS_REJECT,
         {reply},
         {line("rejected", "`" + plain + "'")}},
        {"held during the rollout",
         unsigned_bounce_action::refuse,
         19676,
         0,
         {"<" + plain + ">"},
         true,
         SMFIS_CONTINUE,
         {held},
         {line("quarantined", "`" + plain + "'")}},
        {"held",
         unsigned_bounce_action::quarantine,
         std::nullopt,
         0,
         {"<" + plain + ">", "<b@example.org>"},
         true,
         SMFIS_CONTINUE,
         {held},
         {line("quarantined", "`" + plain + "', `b@example.org'")}},
        {"not a report",
         unsigned_bounce_action::refuse,
         std::nullopt,
         0,
         {"<" + plain + ">"},
         false,
         SMFIS_CONTINUE,
         {},
         {}},
        {"deliver",
         unsigned_bounce_action::deliver,
         std::nullopt,
         0,
         {"<" + plain + ">"},
         true,
         SMFIS_CONTINUE,
         {},
         {}},
        {"postmaster in any case",
         unsigned_bounce_action::refuse,
         std::nullopt,
         0,
         {"<PostMaster@example.org>"},
         true,
         SMFIS_CONTINUE,
         {},
         {}},
        {"exempt",
         unsigned_bounce_action::refuse,
         std::nullopt,
         0,
         {"<abuse@example.org>"},
         true,
         SMFIS_CONTINUE,
         {},
         {}},
        {"a valid tag beside: only the untagged one goes",
         unsigned_bounce_action::refuse,
         std::nullopt,
         0,
         {"<" + plain + ">", "<" + valid + ">"},
         true,
         SMFIS_CONTINUE,
         {delrcpt("<" + valid + ">"), fake_describe("smfi_addrcpt", {plain}),
          delrcpt("<" + plain + ">")},
         {line("recipients removed", "`" + plain + "'")}},
        {"postmaster beside",
         unsigned_bounce_action::refuse,
         std::nullopt,
         0,
         {"<" + plain + ">", "<postmaster@example.org>"},
         true,
         SMFIS_CONTINUE,
         {delrcpt("<" + plain + ">")},
         {line("recipients removed", "`" + plain + "'")}},
        // A recipient the selection rules skip is delivered as ever.
        {"a skipped recipient beside",
         unsigned_bounce_action::refuse,
         std::nullopt,
         0,
         {"<" + plain + ">", "<postmaster>"},
         true,
         SMFIS_CONTINUE,
         {delrcpt("<" + plain + ">")},
         {line("recipients removed", "`" + plain + "'")}},
        // A recipient refused at RCPT TO never reaches the message.
        {"a forged tag refused before",
         unsigned_bounce_action::refuse,
         std::nullopt,
         0,
         {"<" + forged(valid) + ">", plain},
         true,
         SMFIS_REJECT,
         {reply},
         {line("rejected", "`" + plain + "'")}},
        {"header mode reports instead",
         unsigned_bounce_action::refuse,
         std::nullopt,
         1,
         {"<" + plain + ">"},
         true,
         SMFIS_CONTINUE,
         {fake_describe("smfi_insheader",
                        {"1", "Authentication-Results",
                         "unknown-mta; x-batv=fail (not signed) smtp.rcpt=" + plain})},
         {}},
        {"test mode only says so",
         unsigned_bounce_action::refuse,
         std::nullopt,
         2,
         {"<" + plain + ">"},
         true,
         SMFIS_CONTINUE,
         {},
         {info("Q9 suppressed rejection of unsigned bounce report from " + addr + ": `" + plain +
               "'")}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        settings.UnsignedBounces = c.action;
        settings.UnsignedBouncesFrom = c.from;
        // Mode 1 turns on Authentication-Results and mode 2 turns on test mode; mode 0 leaves both
        // off.
        settings.AddAuthenticationResults = c.mode == 1;
        settings.TestMode = c.mode == 2;
        // The exemption list is rebuilt for each case, so pushes do not pile up across the loop.
        settings.unsigned_bounces_exempt.clear();
        settings.unsigned_bounces_exempt.push_back(allow("^abuse@example\\.org$"));
        // The report flag picks either the delivery-status type or plain text as the only header.
        bounce(c.recipients, {{"Content-Type", c.report ? report_type : "text/plain"}});
        EXPECT_EQ(eom(), c.verdict);
        EXPECT_EQ(fake.changes(), c.changes);
        EXPECT_EQ(take_logs(), c.logs);
        // Closing releases the message, so the next case's bounce starts clean.
        EXPECT_EQ(mlfi_close(ctx()), SMFIS_CONTINUE);
    }
}

TEST_F(unsigned_bounce_test, only_bounces_from_outside) {
    // With AllSenders off, ordinary mail from outside is not a bounce even when its recipient
    // needed a tag.
    settings.AllSenders = 0;
    // Ordinary mail whose untagged recipient needed a tag is not a bounce.
    open_outside();
    // Gives this ordinary message the same job id the bounces use.
    fake.macros["i"] = "Q9";
    ASSERT_EQ(envfrom({"<someone@example.net>"}), SMFIS_CONTINUE);
    envrcpt("<" + plain + ">");
    // msg_report is set directly so that only the non-null sender keeps end of message from
    // acting.
    msg().msg_report = 1;
    fake.clear_calls();
    EXPECT_EQ(eom(), SMFIS_CONTINUE);
    EXPECT_EQ(fake.changes(), std::vector<std::string>{});
    EXPECT_EQ(mlfi_close(ctx()), SMFIS_CONTINUE);
    // An internal client's bounce is not verified at all.
    open_internal();
    ASSERT_EQ(envfrom({"<>"}), SMFIS_CONTINUE);
    envrcpt("<" + plain + ">");
    EXPECT_EQ(header("Content-Type", report_type), SMFIS_NOREPLY);
    fake.clear_calls();
    EXPECT_EQ(eom(), SMFIS_CONTINUE);
    EXPECT_EQ(fake.changes(), std::vector<std::string>{});
}

TEST_F(unsigned_bounce_test, reply_and_result_lines) {
    settings.LogResults = 1;
    settings.SetReplies = 0;
    // The prefix of each per-recipient result line; the recipient and its result follow.
    const std::string head = "action=verify job=Q9 client=mx.outside.example addr=192.0.2.10 rcpt=";
    // Without SetReplies the MTA answers with its own text.
    bounce({"<" + plain + ">"});
    // The reject goes out with no recorded changes because SetReplies is off, so the MTA supplies
    // its own text.
    EXPECT_EQ(eom(), SMFIS_REJECT);
    EXPECT_EQ(fake.changes(), std::vector<std::string>{});
    EXPECT_EQ(take_logs(),
              (std::vector<log_line>{
                  err("Q9: BATV unsigned bounce report from 192.0.2.10 rejected: `" + plain + "'"),
                  info(head + plain + " result=refused")}));
    EXPECT_EQ(mlfi_close(ctx()), SMFIS_CONTINUE);
    // Closing the message adds no further log lines.
    EXPECT_EQ(take_logs(), std::vector<log_line>{});

    settings.UnsignedBounces = unsigned_bounce_action::quarantine;
    const std::string valid = tagged(plain);
    bounce({"<" + valid + ">", "<b@example.org>"});
    EXPECT_EQ(eom(), SMFIS_CONTINUE);
    EXPECT_EQ(take_logs(), (std::vector<log_line>{
                               err("Q9: BATV unsigned bounce report from 192.0.2.10 quarantined: "
                                   "`b@example.org'"),
                               info(head + valid + " result=pass"),
                               info(head + "b@example.org result=quarantined")}));
}

// Failures at end of message temp-fail the message, as for every change.
TEST_F(unsigned_bounce_test, failing_calls) {
    // The tagged recipient is rewritten first (deleted, then added back untagged), so the second
    // smfi_delrcpt call is the deletion of the untagged one; failing that call is what the log
    // line names.
    bounce({"<" + plain + ">", "<" + tagged(plain) + ">"});
    fake.fail("smfi_delrcpt", 2);
    EXPECT_EQ(eom(), SMFIS_TEMPFAIL);
    EXPECT_EQ(take_logs().back(), err("Q9 recipient delete of `" + plain + "' failed"));
    EXPECT_EQ(mlfi_close(ctx()), SMFIS_CONTINUE);

    settings.UnsignedBounces = unsigned_bounce_action::quarantine;
    bounce({"<" + plain + ">"});
    // A failed quarantine call also turns end of message into SMFIS_TEMPFAIL and logs the call's
    // name.
    fake.fail("smfi_quarantine");
    EXPECT_EQ(eom(), SMFIS_TEMPFAIL);
    EXPECT_EQ(take_logs().back(), err("Q9 smfi_quarantine"));
}

}  // namespace

// The counters behind the status line: each moves exactly when its event
// happens and no other does, and the count of messages under way follows a
// session from MAIL FROM to the end of its message on every path.
#include "callbacks/counters.h"

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "callbacks/callbacks.h"
#include "tests/callbacks/alloc_failure.h"
#include "tests/callbacks/fixture.h"

// gtest finds this overload when an EXPECT_EQ on counter_values fails, so a mismatch prints each
// counter by name instead of raw bytes.
void PrintTo(const counter_values& v, std::ostream* out) {
    *out << "{signed " << v.signed_messages << ", passed " << v.passed << ", forged " << v.forged
         << ", expired " << v.expired << ", missing " << v.missing << ", tempfailed "
         << v.tempfailed << "}";
}

namespace {

const std::string plain = "user@example.org";
constexpr const char* report_type = "multipart/report; report-type=delivery-status; boundary=\"x\"";

// What was counted between two snapshots.
counter_values counted(const counter_values& before, const counter_values& after) {
    // Each field is after minus before, in the same order as the braces, so a case states only
    // what should move. For example, signed_messages going from 7 to 8 with nothing else changing
    // gives {signed 1, all others 0}.
    return {after.signed_messages - before.signed_messages,
            after.passed - before.passed,
            after.forged - before.forged,
            after.expired - before.expired,
            after.missing - before.missing,
            after.tempfailed - before.tempfailed};
}

class counters_test : public callbacks_test {
  protected:
    // The base setup runs first, so LogWhy is cleared after it and stays 0 for every case here.
    void SetUp() override {
        callbacks_test::SetUp();
        settings.LogWhy = 0;
    }
    // The copies give mlfi_header writable buffers that live until the call returns.
    sfsistat header(const char* name, const char* value) {
        std::string n = name;
        std::string v = value;
        return mlfi_header(ctx(), n.data(), v.data());
    }
    // A bounce from outside to each recipient, which is a delivery report.
    void report(const std::vector<std::string>& recipients) {
        // Each recipient must be accepted, and the report Content-Type must draw SMFIS_NOREPLY.
        // The caller ends the message itself so it can check the verdict for the UnsignedBounces
        // action it chose.
        open_bounce();
        for (const std::string& r : recipients) {
            EXPECT_EQ(envrcpt("<" + r + ">"), SMFIS_CONTINUE);
        }
        EXPECT_EQ(header("Content-Type", report_type), SMFIS_NOREPLY);
    }
    // Measured against the value read when the fixture was built, so every expected count is
    // relative to this test rather than to what the process held before.
    long under_way() { return batv_messages_in_progress() - under_way_before; }

    long under_way_before = batv_messages_in_progress();
};

// Each case resets the fake context and the settings, snapshots all counters, runs, and closes any
// open connection. It then expects the difference to equal its expected values exactly, so a
// counter that moves when it should not also fails the case.
TEST_F(counters_test, each_event_moves_its_counter) {
    struct case_ {
        const char* name;
        std::function<void()> run;
        counter_values expected;
    };
    const std::string valid = tagged(plain);
    const std::string expired = tagged(plain, today - 5);
    // Mail from an internal client, which is signed, through its end.
    const auto signed_mail = [this](sfsistat end) {
        open_internal();
        ASSERT_EQ(envfrom({"<sender@example.com>"}), SMFIS_CONTINUE);
        ASSERT_EQ(envrcpt("<friend@example.net>"), SMFIS_CONTINUE);
        EXPECT_EQ(eom(), end);
    };
    // The verdict is checked for the recipient only; the end of message is always expected to
    // continue.
    const auto bounce_to = [this](const std::string& rcpt, sfsistat verdict) {
        open_bounce();
        EXPECT_EQ(envrcpt("<" + rcpt + ">"), verdict);
        EXPECT_EQ(eom(), SMFIS_CONTINUE);
    };
    // Designated initializers leave unnamed fields at zero, so {} means no counter may move.
    const case_ cases[] = {
        {"signed message", [&] { signed_mail(SMFIS_CONTINUE); }, {.signed_messages = 1}},
        {"test mode signs nothing",
         [&] {
             settings.TestMode = 1;
             signed_mail(SMFIS_CONTINUE);
         },
         {}},
        {"sender change failed",
         [&] {
             fake.fail("smfi_chgfrom");
             signed_mail(SMFIS_TEMPFAIL);
         },
         {.tempfailed = 1}},
        {"valid tag", [&] { bounce_to(valid, SMFIS_CONTINUE); }, {.passed = 1}},
        {"forged tag",
         [&] {
             open_bounce();
             // Rejected at RCPT TO, so this case never reaches the end of message; the loop's
             // close ends the session.
             EXPECT_EQ(envrcpt("<" + forged(valid) + ">"), SMFIS_REJECT);
         },
         {.forged = 1}},
        {"forged tag in header mode",
         [&] {
             // In header mode the forged recipient is accepted, yet it is still counted as forged.
             settings.AddAuthenticationResults = 1;
             bounce_to(forged(valid), SMFIS_CONTINUE);
         },
         {.forged = 1}},
        {"forged and expired counts as forged",
         [&] {
             settings.TestMode = 1;
             // Test mode lets it through, and forgery outranks expiry: forged moves by 1 and
             // expired stays 0.
             bounce_to(forged(expired), SMFIS_CONTINUE);
         },
         {.forged = 1}},
        {"tag that does not parse",
         [&] {
             open_bounce();
             // A tag that does not parse is temp-failed and moves both forged and tempfailed.
             EXPECT_EQ(envrcpt("<prvs=3X82ABCDEF=" + plain + ">"), SMFIS_TEMPFAIL);
         },
         {.forged = 1, .tempfailed = 1}},
        {"expired tag",
         [&] {
             open_bounce();
             EXPECT_EQ(envrcpt("<" + expired + ">"), SMFIS_REJECT);
         },
         {.expired = 1}},
        {"expired tag in header mode",
         [&] {
             settings.AddAuthenticationResults = 1;
             bounce_to(expired, SMFIS_CONTINUE);
         },
         {.expired = 1}},
        {"version mismatch",
         [&] {
             open_bounce();
             // Temp-failed and counted only as tempfailed, not as forged or expired.
             EXPECT_EQ(envrcpt("<" + tagged(plain, expiry_today, 4) + ">"), SMFIS_TEMPFAIL);
         },
         {.tempfailed = 1}},
        {"untagged bounce delivered", [&] { bounce_to(plain, SMFIS_CONTINUE); }, {}},
        {"unsigned bounce report refused",
         [&] {
             settings.UnsignedBounces = unsigned_bounce_action::refuse;
             report({plain});
             EXPECT_EQ(eom(), SMFIS_REJECT);
         },
         {.missing = 1}},
        {"unsigned bounce report held, one recipient tagged",
         [&] {
             settings.UnsignedBounces = unsigned_bounce_action::quarantine;
             // Of four recipients, the one valid tag counts as passed and two of the three
             // untagged ones count as missing.
             report({plain, "b@example.org", valid, "postmaster@example.org"});
             EXPECT_EQ(eom(), SMFIS_CONTINUE);
         },
         {.passed = 1, .missing = 2}},
        {"unsigned bounce report in test mode",
         [&] {
             settings.UnsignedBounces = unsigned_bounce_action::refuse;
             settings.TestMode = 1;
             // Test mode overrides refuse: the report is delivered and missing stays 0.
             report({plain});
             EXPECT_EQ(eom(), SMFIS_CONTINUE);
         },
         {}},
        {"MAIL FROM without memory",
         [&] {
             open_internal();
             const std::vector<std::string> args = {"<sender@example.com>"};
             // The arming covers only this envfrom call, and disarm is expected to report true
             // right after it.
             alloc_failure_arm(1);
             EXPECT_EQ(envfrom(args), SMFIS_TEMPFAIL);
             EXPECT_TRUE(alloc_failure_disarm());
         },
         {.tempfailed = 1}},
        {"MAIL FROM before connect",
         [&] { EXPECT_EQ(envfrom({"<sender@example.com>"}), SMFIS_TEMPFAIL); },
         {.tempfailed = 1}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts fresh, because earlier cases change TestMode, AddAuthenticationResults
        // and UnsignedBounces, and make smfi_chgfrom fail.
        fake = fake_milter_ctx{};
        settings.TestMode = 0;
        settings.AddAuthenticationResults = 0;
        settings.UnsignedBounces = unsigned_bounce_action::deliver;
        const counter_values before = batv_counter_values();
        c.run();
        // Cases that leave no connection context skip the close.
        if (cc() != nullptr) {
            EXPECT_EQ(mlfi_close(ctx()), SMFIS_CONTINUE);
        }
        EXPECT_EQ(counted(before, batv_counter_values()), c.expected);
        take_logs();
    }
}

// Each case is a list of steps, each paired with the count expected right after it, and every case
// must end at zero after a final close.
TEST_F(counters_test, messages_under_way) {
    enum step { mail, mail_without_memory, rcpt, end, end_failing, close, connect_again };
    struct case_ {
        const char* name;
        std::vector<std::pair<step, long>> steps;  // each with the count after it
    };
    const case_ cases[] = {
        {"to the end of the message", {{mail, 1}, {rcpt, 1}, {end, 0}, {close, 0}}},
        {"closed inside the message", {{mail, 1}, {rcpt, 1}, {close, 0}}},
        // libmilter reports no abort to the filter: the second MAIL FROM
        // continues the count of the first.
        {"aborted, then another", {{mail, 1}, {rcpt, 1}, {mail, 1}, {rcpt, 1}, {end, 0}}},
        {"two messages", {{mail, 1}, {end, 0}, {mail, 1}, {end, 0}, {close, 0}}},
        {"end of message temp-failed", {{mail, 1}, {rcpt, 1}, {end_failing, 0}}},
        {"MAIL FROM without memory", {{mail_without_memory, 1}, {close, 0}}},
        {"MAIL FROM without memory, then another", {{mail_without_memory, 1}, {mail, 1}, {end, 0}}},
        {"a later session on the connection",
         {{mail, 1}, {close, 0}, {connect_again, 0}, {mail, 1}, {close, 0}}},
    };
    // Kept for connect_again, which reconnects the same fake context after a close.
    client_address address = ipv4("127.0.0.1");
    const std::vector<std::string> sender = {"<sender@example.com>"};
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        fake = fake_milter_ctx{};
        open_internal();
        int n = 0;
        for (const auto& [what, expected] : c.steps) {
            // The 1-based step number joins the case name in any failure message.
            SCOPED_TRACE(++n);
            switch (what) {
                case mail:
                    EXPECT_EQ(envfrom(sender), SMFIS_CONTINUE);
                    break;
                case mail_without_memory:
                    // The temp-failed MAIL FROM still leaves one message under way. Only a close
                    // or a later message's end brings the count back to 0.
                    alloc_failure_arm(1);
                    EXPECT_EQ(envfrom(sender), SMFIS_TEMPFAIL);
                    EXPECT_TRUE(alloc_failure_disarm());
                    break;
                case rcpt:
                    EXPECT_EQ(envrcpt("<friend@example.net>"), SMFIS_CONTINUE);
                    break;
                case end:
                    EXPECT_EQ(eom(), SMFIS_CONTINUE);
                    break;
                case end_failing:
                    // With smfi_chgfrom failing, the end of message is temp-failed, and the count
                    // must still drop to 0.
                    fake.fail("smfi_chgfrom");
                    EXPECT_EQ(eom(), SMFIS_TEMPFAIL);
                    break;
                case close:
                    EXPECT_EQ(mlfi_close(ctx()), SMFIS_CONTINUE);
                    break;
                case connect_again:
                    // After the close the count is 0, and the new connection keeps it at 0 until
                    // its own MAIL FROM.
                    EXPECT_EQ(connect("localhost", address.get()), SMFIS_CONTINUE);
                    break;
            }
            EXPECT_EQ(under_way(), expected);
        }
        if (cc() != nullptr) {
            EXPECT_EQ(mlfi_close(ctx()), SMFIS_CONTINUE);
        }
        // Every case must leave nothing under way once its session is closed.
        EXPECT_EQ(under_way(), 0);
        take_logs();
    }

    // Sessions count apart.
    fake_milter_ctx other;
    fake = fake_milter_ctx{};
    open_internal();
    ASSERT_EQ(envfrom(sender), SMFIS_CONTINUE);
    unsigned long pf0 = 0, pf1 = 0, pf2 = 0, pf3 = 0;
    // The four output values only need writable storage; they are not checked.
    ASSERT_EQ(mlfi_negotiate(other.handle(), 0x1ff, 0, 0, 0, &pf0, &pf1, &pf2, &pf3),
              SMFIS_CONTINUE);
    ASSERT_EQ(mlfi_connect(other.handle(), nullptr, address.get()), SMFIS_CONTINUE);
    std::string other_sender = "<other@example.com>";
    // Null-terminated, in the shape libmilter passes to envfrom.
    char* argv[] = {other_sender.data(), nullptr};
    ASSERT_EQ(mlfi_envfrom(other.handle(), argv), SMFIS_CONTINUE);
    // One message from the fixture's session plus one from other gives 2. Closing other leaves 1,
    // so a close removes only its own session's message.
    EXPECT_EQ(under_way(), 2);
    EXPECT_EQ(mlfi_close(other.handle()), SMFIS_CONTINUE);
    EXPECT_EQ(under_way(), 1);
}

// A stop closes the count only once no message is under way; a MAIL FROM
// after that is temp-failed instead of beginning a message the process
// would cut. (Run in a child: the closed count is for the rest of a
// process's life.)
TEST_F(counters_test, closing_for_a_stop) {
    // The block runs in a child process and exits 0 only if every step holds. batv_close_messages
    // returns false while a message is under way, then true after eom and true again on a repeat
    // call. A later MAIL FROM is temp-failed and leaves nothing under way.
    EXPECT_EXIT(
        {
            const std::vector<std::string> sender = {"<sender@example.com>"};
            open_internal();
            bool ok = envfrom(sender) == SMFIS_CONTINUE && !batv_close_messages();
            ok = ok && eom() == SMFIS_CONTINUE && batv_close_messages() && batv_close_messages();
            ok = ok && envfrom(sender) == SMFIS_TEMPFAIL && under_way() == 0;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

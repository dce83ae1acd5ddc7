// Removal of Authentication-Results headers from outside mail: the reading
// of a value's authserv-id, the decision for one header, and the header
// step and end of message that number, remove and log them.
#include "callbacks/authres.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "callbacks/callbacks.h"
#include "tests/callbacks/fixture.h"

namespace {

// A literal with its NUL bytes kept.
template <std::size_t N>
constexpr std::string_view bytes(const char (&text)[N]) {
    // N - 1 drops only the literal's terminating NUL, so a NUL inside the text stays in the view.
    // A view built from the pointer alone would end at the first NUL, and the "NUL inside" case
    // would then test a shorter value.
    return {text, N - 1};
}

// Each case pairs a header value with the authserv-id batv_authserv_id should read from it.
// Comments, folds with CRLF or a bare LF, a version number and blanks before the semicolon are
// passed over. A quoted string loses its quotes and escapes, and a fold inside it leaves its
// blank, so "mx.exa\r\n mple.org" reads as "mx.exa mple.org". A job id after a slash, the case of
// letters and 8-bit bytes are kept.
TEST(authserv_id, reads_the_value_before_the_first_semicolon) {
    struct case_ {
        const char* name;
        std::string_view value;
        std::optional<std::string> id;
    };
    // The id must be one word or one quoted string followed by a semicolon. An empty quoted string
    // or unclosed quotes or comments give nullopt. So do two words, a version that is not a
    // number, a special such as @, a slash with nothing after it, a NUL or a control byte.
    const case_ cases[] = {
        {"token", "mx.example.org; x-batv=pass", "mx.example.org"},
        {"no-result form", "mx.example.org; none", "mx.example.org"},
        {"leading blank of the MTA", " mx.example.org;spf=pass", "mx.example.org"},
        {"blank before the semicolon", "mx.example.org ; dkim=pass", "mx.example.org"},
        {"version number", "mx.example.org 1; spf=pass", "mx.example.org"},
        {"version after a comment", "mx.example.org (v) 1 (w); spf=pass", "mx.example.org"},
        {"quoted string", "\"mx.example.org\"; spf=pass", "mx.example.org"},
        {"quoted string with escapes", "\"mx\\\".ex ample\"; spf=pass", "mx\".ex ample"},
        {"quoted string folded", "\"mx.exa\r\n mple.org\"; spf=pass", "mx.exa mple.org"},
        {"comment before", "(forged) mx.example.org; x-batv=pass", "mx.example.org"},
        {"nested comment with escape", "(a (b \\) c) d) mx.example.org;", "mx.example.org"},
        {"folded before and after", "\r\n\tmx.example.org\r\n\t;\r\n\tspf=pass", "mx.example.org"},
        {"LF-only fold", "\n\tmx.example.org\n\t; spf=pass", "mx.example.org"},
        {"job id appended", "mx.example.org/4VkYd12abc; x-batv=pass", "mx.example.org/4VkYd12abc"},
        {"upper case kept", "MX.Example.ORG; spf=pass", "MX.Example.ORG"},
        {"8-bit bytes in a token", "m\xc3\xbcller.example; spf=pass", "m\xc3\xbcller.example"},
        {"underscore and digits", "mx_1.example-2.org;", "mx_1.example-2.org"},

        // Nothing to read: the header is left to the other rules.
        {"empty", "", std::nullopt},
        {"blanks only", " \r\n\t", std::nullopt},
        {"no semicolon", "mx.example.org", std::nullopt},
        {"no semicolon after a version", "mx.example.org 1", std::nullopt},
        {"semicolon first", "; spf=pass", std::nullopt},
        {"empty quoted string", "\"\"; spf=pass", std::nullopt},
        {"unclosed quote", "\"mx.example.org; spf=pass", std::nullopt},
        {"unclosed comment", "(mx.example.org; spf=pass", std::nullopt},
        {"two words", "mx example.org; spf=pass", std::nullopt},
        {"version not a number", "mx.example.org v1; spf=pass", std::nullopt},
        {"special in the id", "mx@example.org; spf=pass", std::nullopt},
        {"slash without job id", "mx.example.org/; spf=pass", std::nullopt},
        {"NUL inside", bytes("mx.example\0org; spf=pass"), std::nullopt},
        {"control byte", "mx.\x01.org; spf=pass", std::nullopt},
    };
    // One test body runs every case, so SCOPED_TRACE puts the case name into any failure message.
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(batv_authserv_id(c.value), c.id);
    }
}

// ar_rules is built by position. By the cases, its first field is the id that header mode matches,
// its second removes every header, and its third points at the list of names. The two lists are
// declared first because the rules hold only their address.
TEST(authserv_id, decision_by_rules) {
    const std::vector<std::string> named = {"other.example", ".example.net"};
    const std::vector<std::string> none;
    const ar_rules header_mode{"mx.example.org", false, &none};
    const ar_rules all{"", true, &none};
    const ar_rules from{"", false, &named};
    const ar_rules nothing{"", false, &none};
    struct case_ {
        const char* name;
        const ar_rules& rules;
        std::string_view value;
        bool remove;
    };
    // In header mode only the id itself counts, compared without regard to case once quotes and a
    // job id are gone. A subdomain, a longer name starting with it, or an unreadable value is
    // kept. With remove-all even an unreadable value goes. A listed name matches exactly; a name
    // with a leading dot matches its subdomains only, so ".example.net" takes mx.example.net but
    // not example.net.
    const case_ cases[] = {
        {"header mode: our id", header_mode, "mx.example.org; x-batv=pass", true},
        {"header mode: our id in another case", header_mode, "MX.EXAMPLE.ORG; x-batv=pass", true},
        {"header mode: our id quoted", header_mode, "\"mx.example.org\"; x-batv=pass", true},
        {"header mode: our id with a job id", header_mode, "mx.example.org/Q1; x-batv=pass", true},
        {"header mode: another id", header_mode, "other.example; spf=pass", false},
        {"header mode: a subdomain of ours", header_mode, "a.mx.example.org; spf=pass", false},
        {"header mode: our id as a prefix", header_mode, "mx.example.org.evil; spf=pass", false},
        {"header mode: unreadable", header_mode, "mx.example.org", false},
        {"all: another id", all, "other.example; spf=pass", true},
        {"all: unreadable", all, "garbage", true},
        {"named: exact", from, "Other.Example; spf=pass", true},
        {"named: subdomain", from, "mx.example.net; spf=pass", true},
        {"named: the domain of a dot entry", from, "example.net; spf=pass", false},
        {"named: subdomain of an exact entry", from, "a.other.example; spf=pass", false},
        {"named: with a job id", from, "mx.example.net/Q2; spf=pass", true},
        {"named: not listed", from, "mx.example.org; spf=pass", false},
        {"no rules", nothing, "mx.example.org; spf=pass", false},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(batv_ar_decide(c.rules, c.value).remove, c.remove);
    }
    // Only the set with no id, no remove-all and no names counts as inactive.
    EXPECT_FALSE(batv_ar_rules_active(nothing));
    EXPECT_TRUE(batv_ar_rules_active(header_mode));
    EXPECT_TRUE(batv_ar_rules_active(all));
    EXPECT_TRUE(batv_ar_rules_active(from));
}

// Commas, spaces and tabs all separate names. Empty pieces from doubled commas or trailing blanks
// are dropped and a leading dot is kept, so a list of separators alone yields no names.
TEST(authserv_id, names_split_at_commas_and_blanks) {
    EXPECT_EQ(batv_ar_names(" a.example,.b.example \tc.example,, "),
              (std::vector<std::string>{"a.example", ".b.example", "c.example"}));
    EXPECT_TRUE(batv_ar_names(" , ").empty());
}

const std::string plain = "user@example.org";

// In libmilter, a call to smfi_chgheader with no value deletes the index-th header of that name,
// counting from 1.
std::string removal(int index) {
    return fake_describe("smfi_chgheader",
                         {"Authentication-Results", std::to_string(index), std::nullopt});
}

// LogWhy is off so that explanation lines do not mix with the logs under test. AuthservID fixes
// the id that header mode treats as the filter's own.
class removal_test : public callbacks_test {
  protected:
    void SetUp() override {
        callbacks_test::SetUp();
        settings.LogWhy = 0;
        settings.AuthservID = "mx.example.org";
    }
    // The header step takes mutable char pointers, so name and value are copied into strings
    // first. Every header is answered with SMFIS_NOREPLY.
    void header(const char* name, const char* value) {
        std::string n = name;
        std::string v = value;
        EXPECT_EQ(mlfi_header(ctx(), n.data(), v.data()), SMFIS_NOREPLY);
    }
    // A bounce (job id Q9) to a valid tag with the headers given; logs and
    // calls cleared.
    void bounce(const std::vector<std::pair<const char*, const char*>>& headers, bool inside) {
        // From inside, an internal client sends an empty sender under job id Q9; from outside,
        // open_bounce starts the bounce. Either way the recipient is the tagged form of plain, so
        // end of message has a valid tag to act on.
        if (inside) {
            open_internal();
            fake.macros["i"] = "Q9";
            ASSERT_EQ(envfrom({"<>"}), SMFIS_CONTINUE);
        } else {
            open_bounce();
        }
        envrcpt(tagged(plain));
        for (const auto& [name, value] : headers) {
            header(name, value);
        }
        // Clearing here leaves only what end of message does for the tests to compare.
        take_logs();
        fake.clear_calls();
    }
};

// Any one of the three rules makes negotiation ask for header changes too. The actions grow from
// 0x4d to 0x5d and the steps from 0x100372 to 0x1003d2. With no rule the answer stays as before.
TEST_F(removal_test, negotiation_asks_for_headers_and_header_changes_only_when_removing) {
    struct case_ {
        const char* name;
        int header_mode;
        int remove_all;
        std::vector<std::string> from;
        unsigned long actions, steps;
    };
    const case_ cases[] = {
        {"neither: as ever", 0, 0, {}, 0x4d, 0x100372},
        {"header mode", 1, 0, {}, 0x5d, 0x1003d2},
        {"RemoveARAll", 0, 1, {}, 0x5d, 0x1003d2},
        {"RemoveARFrom", 0, 0, {"other.example"}, 0x5d, 0x1003d2},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context for each case keeps one negotiation's record from reaching the next;
        // each is closed to free it.
        fake_milter_ctx local;
        settings.AddAuthenticationResults = c.header_mode;
        settings.RemoveARAll = c.remove_all;
        settings.remove_ar_from = c.from;
        unsigned long pf0 = 0, pf1 = 0, pf2 = 0, pf3 = 0;
        EXPECT_EQ(mlfi_negotiate(local.handle(), 0x1ff, 0x1fffff, 0, 0, &pf0, &pf1, &pf2, &pf3),
                  SMFIS_CONTINUE);
        EXPECT_EQ(pf0, c.actions);
        EXPECT_EQ(pf1, c.steps);
        EXPECT_EQ(mlfi_close(local.handle()), SMFIS_CONTINUE);
    }
    // An MTA that cannot change headers is refused, as for any action.
    settings.AddAuthenticationResults = 1;
    settings.RemoveARAll = 0;
    settings.remove_ar_from.clear();
    unsigned long pf0 = 0, pf1 = 0, pf2 = 0, pf3 = 0;
    // 0x1ef & 0x5d is 0x4d, so only the 0x10 action is missing. Header mode needs it, so the MTA
    // is refused, and the log names both masks.
    EXPECT_EQ(mlfi_negotiate(ctx(), 0x1ef, 0x1fffff, 0, 0, &pf0, &pf1, &pf2, &pf3), SMFIS_REJECT);
    EXPECT_EQ(
        take_logs(),
        (std::vector<log_line>{err("mlfi_negotiate(): required milter action(s) not available (got "
                                   "0x1ef, need 0x5d)")}));
}

// Headers claiming our id are counted among the headers of that name and
// removed from the last one down, before the filter's own header goes in.
TEST_F(removal_test, header_mode_removes_our_claims_before_adding_its_own) {
    // Subject is not counted, but the lower-case name is. The Authentication-Results headers are
    // therefore numbered 1 (ours), 2 (other.example), 3 (ours, behind a fold, a comment and a
    // version) and 4 (unreadable, kept). Removals come as 3 and then 1. The filter then inserts
    // its own header at position 1 and replaces the tagged recipient with plain.
    settings.AddAuthenticationResults = 1;
    settings.LogResults = 1;
    bounce({{"Received", "from mx.example.net"},
            {"Authentication-Results", "mx.example.org; x-batv=pass"},
            {"authentication-results", "other.example; spf=pass"},
            {"Subject", "mx.example.org; x-batv=pass"},
            {"Authentication-Results", "\r\n\t(forged)\r\n\tMX.example.ORG 1; x-batv=pass"},
            {"Authentication-Results", "mx.example.org"}},
           false);
    EXPECT_EQ(eom(), SMFIS_CONTINUE);
    EXPECT_EQ(fake.changes(),
              (std::vector<std::string>{
                  removal(3), removal(1),
                  fake_describe("smfi_insheader",
                                {"1", "Authentication-Results",
                                 "mx.example.org; x-batv=pass smtp.rcpt=" + tagged(plain)}),
                  fake_describe("smfi_delrcpt", {tagged(plain)}),
                  fake_describe("smfi_addrcpt", {plain})}));
    // The last three lines are checked; earlier lines are not. There is one line per removed
    // header, naming its id as written and in the order removed, then a summary with the client,
    // its address and count=2.
    const std::vector<log_line> logs = take_logs();
    const std::vector<log_line> removals = {
        info("Q9: removed Authentication-Results header from `mx.example.org'"),
        info("Q9: removed Authentication-Results header from `MX.example.ORG'"),
        info("action=remove job=Q9 client=mx.outside.example addr=192.0.2.10 "
             "header=Authentication-Results count=2")};
    ASSERT_GE(logs.size(), removals.size());
    EXPECT_EQ(std::vector<log_line>(logs.end() - 3, logs.end()), removals);
}

// The same four headers each time: 1 claims our id, 2 is from mx.example.net, 3 from
// other.example, and 4 has no id. Header mode takes only 1; RemoveARAll takes all four, 4 first;
// ".example.net" takes 2; header mode with other.example takes 3 and 1. An internal client keeps
// every header, even with header mode and RemoveARAll set.
TEST_F(removal_test, which_headers_go_by_rules_and_client) {
    struct case_ {
        const char* name;
        int header_mode;
        int remove_all;
        std::vector<std::string> from;
        bool inside;
        std::vector<std::string> removed;
    };
    const case_ cases[] = {
        {"header mode keeps other ids", 1, 0, {}, false, {removal(1)}},
        {"RemoveARAll without header mode",
         0,
         1,
         {},
         false,
         {removal(4), removal(3), removal(2), removal(1)}},
        {"RemoveARFrom without header mode", 0, 0, {".example.net"}, false, {removal(2)}},
        {"header mode and RemoveARFrom", 1, 0, {"other.example"}, false, {removal(3), removal(1)}},
        {"internal client keeps everything", 1, 1, {}, true, {}},
        {"no rules", 0, 0, {}, false, {}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        settings.AddAuthenticationResults = c.header_mode;
        settings.RemoveARAll = c.remove_all;
        settings.remove_ar_from = c.from;
        bounce({{"Authentication-Results", "mx.example.org; x-batv=pass"},
                {"Authentication-Results", "mx.example.net; spf=pass"},
                {"Authentication-Results", "other.example; dkim=pass"},
                {"Authentication-Results", "no id here"}},
               c.inside);
        EXPECT_EQ(eom(), SMFIS_CONTINUE);
        EXPECT_EQ(fake.calls_to("smfi_chgheader"), c.removed);
        // Closing and clearing the logs between cases lets the next bounce start a session of its
        // own.
        EXPECT_EQ(mlfi_close(ctx()), SMFIS_CONTINUE);
        take_logs();
    }
}

// With LogWhy set, a header naming our id but without a semicolon is kept, and the reason is
// logged.
TEST_F(removal_test, unreadable_header_is_explained_and_a_failed_removal_temp_fails) {
    settings.AddAuthenticationResults = 1;
    settings.LogWhy = 1;
    bounce({{"Authentication-Results", "mx.example.org"}}, false);
    EXPECT_EQ(eom(), SMFIS_CONTINUE);
    EXPECT_TRUE(fake.calls_to("smfi_chgheader").empty());
    const std::vector<log_line> logs = take_logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        info("Q9: Authentication-Results header without authserv-id kept")),
              logs.end());
    EXPECT_EQ(mlfi_close(ctx()), SMFIS_CONTINUE);

    // Here the removal call fails. End of message temp-fails at once, so the recorded changes hold
    // only that removal, and no header or recipient change follows it.
    settings.LogWhy = 0;
    bounce({{"Authentication-Results", "mx.example.org; x-batv=pass"}}, false);
    fake.fail("smfi_chgheader");
    EXPECT_EQ(eom(), SMFIS_TEMPFAIL);
    EXPECT_EQ(fake.changes(),
              (std::vector<std::string>{fake_describe(
                  "smfi_chgheader", {"Authentication-Results", "1", std::nullopt}, true)}));
    EXPECT_EQ(take_logs(),
              (std::vector<log_line>{err("Q9 \"Authentication-Results\" header removal failed")}));
}

}  // namespace

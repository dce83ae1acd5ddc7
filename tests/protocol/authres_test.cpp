// Removal of Authentication-Results headers through the real libmilter: the
// header-change action and the header step negotiated in header mode, and
// the removals by index ahead of the filter's own header.
#include <gtest/gtest.h>
#include <libmilter/mfdef.h>

#include <string>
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

TEST(ResultsHeaders, ForgedOnesGoBeforeTheFiltersOwn) {
    // RemoveARFrom .example.net adds results from hosts under example.net to those naming the
    // filter's own AuthservID mx.example.org as ones to remove.
    auto daemon = start_daemon({"-c", "{dir}/vellicor.conf"},
                               {{"vellicor.conf",
                                 "AddAuthenticationResults yes\nAuthservID mx.example.org\n"
                                 "RemoveARFrom .example.net\n"}});
    const protocol_test::tag_set tags = protocol_test::make_tags("user@example.com", daemon->key());

    milter_connection conn = session(*daemon, outside_client());
    // With the 0x10 taken away, 0x5d leaves 0x4d for the usual actions.
    EXPECT_EQ(conn.agreed().actions, 0x5du);  // header changes (0x10) besides the usual actions
    // Of the two header flags, only SMFIP_NR_HDR may be set. The headers are sent, and the filter
    // replies to none of them.
    EXPECT_EQ(conn.agreed().steps & (SMFIP_NOHDRS | SMFIP_NR_HDR),
              static_cast<std::uint32_t>(SMFIP_NR_HDR));

    message msg;
    msg.mail_macros = {{"i", "JOB7"}};
    msg.mail_args = {"<>"};
    msg.rcpts = {{"<" + tags.valid + ">"}};
    // Counted among Authentication-Results only, ignoring case: 1 names mx.example.org, 2 names
    // other.example.com, 3 names relay.example.net, and 4 names the upper-case MX.EXAMPLE.ORG
    // after a comment.
    msg.headers = {{"Received", "from mx.example.net (mx.example.net [192.0.2.10])"},
                   {"Authentication-Results", "mx.example.org; x-batv=pass"},
                   {"Authentication-Results", "other.example.com; spf=pass"},
                   {"Subject", "Undelivered Mail Returned to Sender"},
                   {"Authentication-Results", "relay.example.net;\n\tdkim=pass"},
                   {"AUTHENTICATION-RESULTS", "(forged)\n\tMX.EXAMPLE.ORG 1; x-batv=pass"}};
    msg.body = "text\r\n";
    auto r = milter_client::send_message(conn, msg);
    ASSERT_TRUE(r.eom);
    EXPECT_EQ(r.eom->final.code, SMFIR_CONTINUE) << milter_client::describe(*r.eom);
    // Headers 4, 3 and 1 are removed, highest first, each by a change to an empty value. Header 2
    // stays because neither its host nor mx.example.org matches. The filter's own result then goes
    // in at position 1, and the tagged recipient is swapped for the plain one.
    EXPECT_EQ(format_changes(*r.eom),
              (std::vector<std::string>{
                  "chgheader 4 Authentication-Results:", "chgheader 3 Authentication-Results:",
                  "chgheader 1 Authentication-Results:",
                  "insheader 1 Authentication-Results: mx.example.org; x-batv=pass smtp.rcpt=" +
                      tags.valid,
                  "delrcpt <" + tags.valid + ">", "addrcpt " + tags.plain}));
    conn.quit();
    expect_healthy(*daemon);
}

}  // namespace

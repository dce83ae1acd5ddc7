// The header step, asked for only while unsigned bounce reports are acted
// on or Authentication-Results headers are removed. For a bounce from
// outside it notes whether the message is a delivery status report, by its
// first Content-Type header; for a message from outside it numbers the
// Authentication-Results headers and decides which go. Every header of
// every message passes through here, so the common case is a flag test or
// a name comparison and no more; the settings are not even pinned (the
// session's own record is read directly).
#include <libmilter/mfapi.h>

#include "callbacks/ascii.h"
#include "callbacks/authres.h"
#include "callbacks/callbacks.h"
#include "callbacks/context.h"
#include "callbacks/guard.h"
#include "callbacks/report_type.h"

namespace {

constexpr std::string_view authentication_results = "Authentication-Results";

// Notes an Authentication-Results header: the MTA numbers the headers of
// one name from 1 in message order, which is the order they come here.
void note_authentication_results(const conn_ctx& cc, msg_ctx& msg, const char* value) {
    const unsigned index = ++msg.msg_ar_seen;
    const bool noted = batv_try_alloc([&] {
        ar_decision decision = batv_ar_decide(batv_ar_rules(cc), value != nullptr ? value : "");
        if (decision.remove || !decision.id) {
            msg.msg_ar_headers.push_back({index, std::move(decision.id), decision.remove});
        }
    });
    if (!noted) {
        msg.msg_ar_failed = 1;
    }
}

}  // namespace

// Negotiation asks for this step only together with SMFIP_NR_HDR, which
// libmilter offers whether or not the MTA has it (it answers for the filter
// where the MTA lacks it), so no header ever gets a reply.
sfsistat mlfi_header(SMFICTX* ctx, char* name, char* value) {
    conn_ctx* cc = batv_conn(ctx);
    if (cc == nullptr || cc->cc_msg == nullptr || name == nullptr) {
        return SMFIS_NOREPLY;
    }
    msg_ctx& msg = *cc->cc_msg;
    if (msg.msg_report_check && !msg.msg_content_type_seen &&
        batv_equals_ignoring_case(name, "Content-Type")) {
        msg.msg_content_type_seen = 1;
        msg.msg_report = value != nullptr && batv_is_delivery_report(value) ? 1 : 0;
    } else if (msg.msg_ar_check && batv_equals_ignoring_case(name, authentication_results)) {
        note_authentication_results(*cc, msg, value);
    }
    return SMFIS_NOREPLY;
}

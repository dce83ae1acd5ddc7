// The header step, asked for only while unsigned bounce reports are acted
// on: it notes whether a bounce from outside is a delivery status report,
// by its first Content-Type header. Every header of every message passes
// through here, so the common case is one flag test and no more; the
// settings are not even pinned.
#include <libmilter/mfapi.h>

#include "callbacks/ascii.h"
#include "callbacks/callbacks.h"
#include "callbacks/context.h"
#include "callbacks/report_type.h"

// Negotiation asks for this step only together with SMFIP_NR_HDR, which
// libmilter offers whether or not the MTA has it (it answers for the filter
// where the MTA lacks it), so no header ever gets a reply.
sfsistat mlfi_header(SMFICTX* ctx, char* name, char* value) {
    conn_ctx* cc = batv_conn(ctx);
    if (cc == nullptr || cc->cc_msg == nullptr) {
        return SMFIS_NOREPLY;
    }
    msg_ctx& msg = *cc->cc_msg;
    if (msg.msg_report_check && !msg.msg_content_type_seen && name != nullptr &&
        batv_equals_ignoring_case(name, "Content-Type")) {
        msg.msg_content_type_seen = 1;
        msg.msg_report = value != nullptr && batv_is_delivery_report(value) ? 1 : 0;
    }
    return SMFIS_NOREPLY;
}

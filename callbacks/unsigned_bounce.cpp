// The end-of-message decision on unsigned bounce reports.
#include "callbacks/unsigned_bounce.h"

#include "callbacks/ascii.h"
#include "callbacks/select.h"
#include "callbacks/settings.h"
#include "lists/lists.h"

std::optional<bool> batv_unsigned_exempt(const std::string& address, const char* jobid) {
    const std::string_view local = std::string_view(address).substr(0, address.rfind('@'));
    if (batv_equals_ignoring_case(local, "postmaster")) {
        return true;
    }
    const allow_match match =
        vlcf_allow_match(current_settings().unsigned_bounces_exempt, address.c_str());
    // A matcher failure yields no answer, and the caller abandons the whole decision.
    if (match.result == allow_result::error) {
        batv_log_regexec_failure(match, jobid);
        return std::nullopt;
    }
    return match.result == allow_result::match;
}

std::optional<unsigned_report_action> batv_unsigned_report(const conn_ctx& cc, msg_ctx& msg,
                                                           std::time_t now) {
    const settings_record& s = current_settings();
    // Header mode reports these recipients as "not signed" instead.
    if (s.UnsignedBounces == unsigned_bounce_action::deliver || s.AddAuthenticationResults ||
        cc.cc_internal || msg.msg_auth || !msg.msg_sender.empty() || !msg.msg_report) {
        return unsigned_report_action::none;
    }
    // Only accepted recipients without a tag and not exempt are counted and marked.
    unsigned refused = 0;
    for (rcpt_entry& entry : msg.msg_rcpts) {
        if (!entry.rcpt_accepted || entry.rcpt_tagged) {
            continue;
        }
        const std::optional<bool> exempt =
            batv_unsigned_exempt(entry.rcpt_orig, msg.msg_jobid.c_str());
        // Recipients marked before the failure keep their marks.
        if (!exempt) {
            return std::nullopt;
        }
        if (!*exempt) {
            entry.rcpt_unsigned_action = 1;
            ++refused;
        }
    }
    if (refused == 0) {
        return unsigned_report_action::none;
    }
    // Whole days since the epoch, by integer division. For example, now = 86400 × 19000 + 5 gives
    // day 19000.
    const std::int64_t today = static_cast<std::int64_t>(now) / 86400;
    // Before the UnsignedBouncesFrom day, refuse acts as quarantine.
    if (s.UnsignedBounces == unsigned_bounce_action::quarantine ||
        (s.UnsignedBouncesFrom && today < *s.UnsignedBouncesFrom)) {
        return unsigned_report_action::quarantine;
    }
    // The message is rejected only when every accepted recipient would be refused. For example, 2
    // refused of 3 accepted gives remove.
    return refused >= msg.msg_accepted ? unsigned_report_action::reject
                                       : unsigned_report_action::remove;
}

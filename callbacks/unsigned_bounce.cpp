// The end-of-message decision on unsigned bounce reports.
#include "callbacks/unsigned_bounce.h"

#include <regex.h>
#include <syslog.h>

#include "callbacks/settings.h"
#include "callbacks/text.h"
#include "lists/lists.h"
#include "logging/log.h"

namespace {

bool is_postmaster(std::string_view address) {
    const std::size_t at = address.rfind('@');
    const std::string_view local = address.substr(0, at);
    constexpr std::string_view postmaster = "postmaster";
    if (local.size() != postmaster.size()) {
        return false;
    }
    for (std::size_t i = 0; i < local.size(); ++i) {
        char c = local[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != postmaster[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<bool> batv_unsigned_exempt(std::string_view address, const char* jobid) {
    if (is_postmaster(address)) {
        return true;
    }
    const allow_list_t& exempt = current_settings().unsigned_bounces_exempt;
    if (exempt.empty()) {
        return false;
    }
    bounded_text<max_address_length> text;
    text.append(address);
    const allow_match match = vlcf_allow_match(exempt, text.c_str());
    if (match.result == allow_result::error) {
        if (current_settings().Syslog) {
            char reason[max_address_length + 1];
            regerror(match.regexec_status, match.regex, reason, sizeof reason);
            batv_log(LOG_ERR, "%s: regexec(): %s", jobid, reason);
        }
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
    unsigned refused = 0;
    for (rcpt_entry& entry : msg.msg_rcpts) {
        if (!entry.rcpt_accepted || entry.rcpt_tagged) {
            continue;
        }
        const std::optional<bool> exempt =
            batv_unsigned_exempt(entry.rcpt_orig, msg.msg_jobid.c_str());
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
    const std::int64_t today = static_cast<std::int64_t>(now) / 86400;
    if (s.UnsignedBounces == unsigned_bounce_action::quarantine ||
        (s.UnsignedBouncesFrom && today < *s.UnsignedBouncesFrom)) {
        return unsigned_report_action::quarantine;
    }
    return refused >= msg.msg_accepted ? unsigned_report_action::reject
                                       : unsigned_report_action::remove;
}

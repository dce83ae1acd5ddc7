// End of message: carries out what the envelope callbacks decided. Each
// library call that fails ends the callback with a temporary failure; what
// was already changed stays changed.
#include <libmilter/mfapi.h>
#include <syslog.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "callbacks/callbacks.h"
#include "callbacks/clock.h"
#include "callbacks/context.h"
#include "callbacks/counters.h"
#include "callbacks/guard.h"
#include "callbacks/results.h"
#include "callbacks/settings.h"
#include "callbacks/text.h"
#include "callbacks/unsigned_bounce.h"
#include "logging/log.h"

namespace {

constexpr const char* authentication_results = "Authentication-Results";
constexpr const char* xbatv = "X-BATV";
constexpr const char* quarantine_reason = "quarantined by Vellicor";
constexpr const char* unsigned_report_reason = "unsigned bounce report";

void log_failure(const char* format, const msg_ctx& msg, const char* detail) {
    if (current_settings().Syslog) {
        batv_log(LOG_ERR, format, msg.msg_jobid.c_str(), detail);
    }
}

const char* result_word(const rcpt_entry& entry) {
    if (entry.rcpt_badversion) {
        return "fail (version mismatch)";
    }
    if (!entry.rcpt_tagged) {
        return "fail (not signed)";
    }
    if (entry.rcpt_valid) {
        return "pass";
    }
    return "fail (verification failed)";
}

bool insert_header(SMFICTX* ctx, const char* name, const char* value) {
    return smfi_insheader(ctx, 1, const_cast<char*>(name), const_cast<char*>(value)) == MI_SUCCESS;
}

// Inserts a header value with its control bytes escaped, so that a CR or LF
// from a recipient or a macro can neither end the header nor start one of
// its own, cut to the limit after escaping. Cutting the raw value first
// changes nothing: escaping only lengthens, so the escaped cut value still
// covers the limit. Values without control bytes, nearly all of them, go
// out as built, without an allocation.
template <std::size_t Limit>
bool insert_escaped_header(SMFICTX* ctx, const char* name, const bounded_text<Limit>& value) {
    if (!batv_has_controls(value.view())) {
        return insert_header(ctx, name, value.c_str());
    }
    std::string escaped;
    batv_escape_controls(value.view(), escaped);
    bounded_text<Limit> cut;
    cut.append(escaped);
    return insert_header(ctx, name, cut.c_str());
}

bool add_authentication_results(SMFICTX* ctx, const conn_ctx& cc, const msg_ctx& msg,
                                const rcpt_entry& entry) {
    bounded_text<max_header_value_length> value;
    value.append(cc.cc_leading_space ? " " : "");
    value.append(cc.cc_authservid);
    if (current_settings().AuthservIDWithJobID) {
        value.append("/");
        value.append(msg.msg_jobid);
    }
    value.append("; x-batv=");
    value.append(result_word(entry));
    value.append(" smtp.rcpt=");
    value.append(entry.rcpt_orig);
    return insert_escaped_header(ctx, authentication_results, value);
}

bool add_xbatv(SMFICTX* ctx, const conn_ctx& cc, const msg_ctx& msg) {
    bounded_text<max_xbatv_value_length> value;
    value.append(cc.cc_leading_space ? " " : "");
    value.append(product_name);
    value.append(" v");
    value.append(product_version);
    value.append(" ");
    value.append(current_settings().hostname);
    value.append(" ");
    value.append(msg.msg_jobid.empty() ? unknown_jobid : msg.msg_jobid.c_str());
    return insert_escaped_header(ctx, xbatv, value);
}

// Removes the Authentication-Results headers the header step marked, the
// last first, so that a removal never renumbers a header still to go
// whichever way the MTA counts removed ones. The filter's own headers are
// inserted afterwards. Each removal is logged in message order.
bool remove_results_headers(SMFICTX* ctx, const conn_ctx& cc, const msg_ctx& msg) {
    const char* jobid = msg.msg_jobid.c_str();
    unsigned removed = 0;
    for (auto it = msg.msg_ar_headers.rbegin(); it != msg.msg_ar_headers.rend(); ++it) {
        if (!it->remove) {
            continue;
        }
        if (smfi_chgheader(ctx, const_cast<char*>(authentication_results),
                           static_cast<int>(it->index), nullptr) != MI_SUCCESS) {
            log_failure("%s \"%s\" header removal failed", msg, authentication_results);
            return false;
        }
        ++removed;
    }
    for (const ar_header& header : msg.msg_ar_headers) {
        if (!current_settings().Syslog) {
            break;
        }
        if (header.remove && header.id) {
            batv_log(LOG_INFO, "%s: removed Authentication-Results header from `%s'", jobid,
                     header.id->c_str());
        } else if (header.remove) {
            batv_log(LOG_INFO, "%s: removed Authentication-Results header without authserv-id",
                     jobid);
        } else if (current_settings().LogWhy) {
            batv_log(LOG_INFO, "%s: Authentication-Results header without authserv-id kept", jobid);
        }
    }
    if (removed > 0) {
        batv_log_results_removed(cc, msg, removed);
    }
    return true;
}

// Puts the plain address in place of the tagged one, or in test mode only
// says so.
bool replace_recipient(SMFICTX* ctx, const msg_ctx& msg, const rcpt_entry& entry) {
    if (current_settings().TestMode) {
        batv_log(LOG_INFO, "%s suppressed recipient change from `%s' to `%s'",
                 msg.msg_jobid.c_str(), entry.rcpt_orig.c_str(), entry.rcpt_new->c_str());
        return true;
    }
    if (smfi_delrcpt(ctx, const_cast<char*>(entry.rcpt_given.c_str())) != MI_SUCCESS) {
        log_failure("%s recipient delete of `%s' failed", msg, entry.rcpt_orig.c_str());
        return false;
    }
    if (smfi_addrcpt(ctx, const_cast<char*>(entry.rcpt_new->c_str())) != MI_SUCCESS) {
        log_failure("%s recipient add of `%s' failed", msg, entry.rcpt_new->c_str());
        return false;
    }
    return true;
}

// The recipients acted on, in the order RCPT TO gave them, for the log:
// `a', `b'.
std::string acted_recipients(const msg_ctx& msg) {
    std::vector<const rcpt_entry*> acted;
    for (const rcpt_entry& entry : msg.msg_rcpts) {
        if (entry.rcpt_unsigned_action) {
            acted.push_back(&entry);
        }
    }
    std::string text;
    for (auto it = acted.rbegin(); it != acted.rend(); ++it) {
        text += text.empty() ? "`" : ", `";
        text += (*it)->rcpt_orig;
        text += '\'';
    }
    return text;
}

// Says what is done with an unsigned bounce report; in test mode only what
// would be done, and nothing is.
void log_unsigned_report(const conn_ctx& cc, const msg_ctx& msg, unsigned_report_action action) {
    address_text_buffer buffer;
    const std::string_view address = batv_address_text(cc.cc_addr, buffer);
    const std::string recipients = acted_recipients(msg);
    const char* jobid = msg.msg_jobid.c_str();
    if (current_settings().TestMode) {
        const char* what = action == unsigned_report_action::reject   ? "rejection"
                           : action == unsigned_report_action::remove ? "recipient removal"
                                                                      : "quarantine";
        batv_log(LOG_INFO, "%s suppressed %s of unsigned bounce report from %.*s: %s", jobid, what,
                 static_cast<int>(address.size()), address.data(), recipients.c_str());
        return;
    }
    if (current_settings().Syslog) {
        const char* what = action == unsigned_report_action::reject   ? "rejected"
                           : action == unsigned_report_action::remove ? "recipients removed"
                                                                      : "quarantined";
        batv_log(LOG_ERR, "%s: BATV unsigned bounce report from %.*s %s: %s", jobid,
                 static_cast<int>(address.size()), address.data(), what, recipients.c_str());
    }
}

// The result word of the recipients acted on, which are counted as well.
void mark_outcomes(msg_ctx& msg, unsigned_report_action action) {
    for (rcpt_entry& entry : msg.msg_rcpts) {
        if (entry.rcpt_unsigned_action) {
            batv_count(batv_counters.missing);
            entry.rcpt_outcome = action == unsigned_report_action::quarantine
                                     ? verify_outcome::quarantined
                                     : verify_outcome::refused;
        }
    }
}

// Decides on an unsigned bounce report, logs it and writes the message's
// result lines. Nothing when the decision failed.
std::optional<unsigned_report_action> decide(const conn_ctx& cc, msg_ctx& msg) {
    const std::optional<unsigned_report_action> decided = batv_unsigned_report(cc, msg, batv_now());
    if (!decided) {
        return std::nullopt;
    }
    unsigned_report_action action = *decided;
    if (action != unsigned_report_action::none) {
        log_unsigned_report(cc, msg, action);
        if (current_settings().TestMode) {
            for (rcpt_entry& entry : msg.msg_rcpts) {
                entry.rcpt_unsigned_action = 0;
            }
            action = unsigned_report_action::none;
        } else {
            mark_outcomes(msg, action);
        }
    }
    batv_log_message_results(cc, msg);
    return action;
}

sfsistat eom(SMFICTX* ctx) {
    const message_contexts found = batv_message_contexts(ctx);
    if (!found) {
        return SMFIS_TEMPFAIL;
    }
    const conn_ctx& cc = *found.cc;
    msg_ctx& msg = *found.msg;
    const char* jobid = msg.msg_jobid.c_str();

    const std::optional<unsigned_report_action> action = decide(cc, msg);
    if (!action) {
        return SMFIS_TEMPFAIL;
    }
    if (*action == unsigned_report_action::reject) {
        batv_set_refusal_reply(ctx, msg, "BATV signature missing");
        return SMFIS_REJECT;
    }

    if (msg.msg_ar_failed) {
        batv_log_malloc_failure();
        return SMFIS_TEMPFAIL;
    }
    if (!remove_results_headers(ctx, cc, msg)) {
        return SMFIS_TEMPFAIL;
    }

    if (msg.msg_newsender) {
        if (current_settings().TestMode) {
            batv_log(LOG_INFO, "%s suppressed sender change from `%s' to `%s'", jobid,
                     msg.msg_sender.c_str(), msg.msg_newsender->c_str());
        } else if (smfi_chgfrom(ctx, const_cast<char*>(msg.msg_newsender->c_str()),
                                msg.msg_esmtpargs ? const_cast<char*>(msg.msg_esmtpargs->c_str())
                                                  : nullptr) != MI_SUCCESS) {
            log_failure("%s sender change to `%s' failed", msg, msg.msg_newsender->c_str());
            return SMFIS_TEMPFAIL;
        }
    }

    bool failed = false;
    for (const rcpt_entry& entry : msg.msg_rcpts) {
        // A recipient removed below no longer makes the message suspect.
        if (entry.rcpt_unsigned_action) {
            continue;
        }
        if (!entry.rcpt_tagged || !entry.rcpt_valid) {
            failed = true;
        }
        if (current_settings().AddAuthenticationResults &&
            !add_authentication_results(ctx, cc, msg, entry)) {
            log_failure("%s \"%s\" header add failed", msg, authentication_results);
            return SMFIS_TEMPFAIL;
        }
        if (entry.rcpt_new && !replace_recipient(ctx, msg, entry)) {
            return SMFIS_TEMPFAIL;
        }
    }

    if (*action == unsigned_report_action::remove) {
        for (const rcpt_entry& entry : msg.msg_rcpts) {
            if (entry.rcpt_unsigned_action &&
                smfi_delrcpt(ctx, const_cast<char*>(entry.rcpt_given.c_str())) != MI_SUCCESS) {
                log_failure("%s recipient delete of `%s' failed", msg, entry.rcpt_orig.c_str());
                return SMFIS_TEMPFAIL;
            }
        }
    }

    if (current_settings().XHeader && !add_xbatv(ctx, cc, msg)) {
        log_failure("%s \"%s\" header add failed", msg, xbatv);
        return SMFIS_TEMPFAIL;
    }
    const bool hold_report = *action == unsigned_report_action::quarantine;
    const char* reason = hold_report ? unsigned_report_reason : quarantine_reason;
    if (((failed && current_settings().Quarantine) || hold_report) &&
        smfi_quarantine(ctx, const_cast<char*>(reason)) != MI_SUCCESS) {
        if (current_settings().Syslog) {
            batv_log(LOG_ERR, "%s smfi_quarantine", jobid);
        }
        return SMFIS_TEMPFAIL;
    }
    // Only a message the MTA takes leaves with its new sender.
    if (msg.msg_newsender && !current_settings().TestMode) {
        batv_count(batv_counters.signed_messages);
    }
    return SMFIS_CONTINUE;
}

}  // namespace

sfsistat mlfi_eom(SMFICTX* ctx) {
    const sfsistat verdict = batv_counted(batv_guarded(ctx, [&] { return eom(ctx); }));
    if (conn_ctx* cc = batv_conn(ctx)) {
        batv_message_over(*cc);
    }
    return verdict;
}

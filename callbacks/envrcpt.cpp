// RCPT TO: verifies the tag of each selected recipient of mail from an
// outside client, answers the outcome at once and records the recipient for
// the end of the message.
#include <libmilter/mfapi.h>
#include <syslog.h>

#include <cassert>
#include <cstdint>
#include <optional>
#include <string_view>

#include "callbacks/callbacks.h"
#include "callbacks/clock.h"
#include "callbacks/context.h"
#include "callbacks/counters.h"
#include "callbacks/guard.h"
#include "callbacks/results.h"
#include "callbacks/select.h"
#include "callbacks/settings.h"
#include "callbacks/text.h"
#include "logging/log.h"
#include "tags/tags.h"

void batv_set_refusal_reply(SMFICTX* ctx, const msg_ctx& msg, const char* text) {
    if (!current_settings().SetReplies || current_settings().AddAuthenticationResults ||
        current_settings().TestMode) {
        return;
    }
    if (smfi_setreply(ctx, const_cast<char*>("550"), const_cast<char*>("5.7.1"),
                      const_cast<char*>(text)) != MI_SUCCESS &&
        current_settings().Syslog) {
        batv_log(LOG_ERR, "%s: smfi_setreply() failed", msg.msg_jobid.c_str());
    }
}

namespace {

bool normal_mode() {
    return !current_settings().AddAuthenticationResults && !current_settings().TestMode;
}

void log_result(const char* format, const msg_ctx& msg, const char* recipient) {
    if (current_settings().Syslog) {
        batv_log(LOG_ERR, format, msg.msg_jobid.c_str(), recipient);
    }
}

// The one outcome of a checked tag. A forged tag's day means nothing, so a
// hash mismatch is the outcome even when the day has passed as well.
verify_outcome outcome_of(const tag_check& check) {
    if (check.tc_status == TAG_SYNTAX) {
        return verify_outcome::syntax_error;
    }
    if (check.tc_status == TAG_BADVERSION) {
        return verify_outcome::version_mismatch;
    }
    if (!check.tc_hash_ok) {
        return verify_outcome::forged;
    }
    return check.tc_expired ? verify_outcome::expired : verify_outcome::pass;
}

// A tag that does not parse is no more one of ours than one whose hash
// differs. A version mismatch is counted only by the temporary failure it
// gets outside header mode: it may be a key the KeyList does not hold yet.
void count_outcome(verify_outcome outcome) {
    switch (outcome) {
        case verify_outcome::pass:
            batv_count(batv_counters.passed);
            break;
        case verify_outcome::forged:
        case verify_outcome::syntax_error:
            batv_count(batv_counters.forged);
            break;
        case verify_outcome::expired:
            batv_count(batv_counters.expired);
            break;
        default:
            break;
    }
}

// Acts on the checked tag of a recipient: the entry, the log lines of a
// failure, the reply and the verdict.
sfsistat apply_check(SMFICTX* ctx, const msg_ctx& msg, rcpt_entry& entry, tag_check& check,
                     const char* recipient, bool was_cut) {
    // A version mismatch leaves the tag valid; every other failure below
    // clears it again.
    entry.rcpt_valid = 1;

    if (check.tc_status == TAG_SYNTAX) {
        entry.rcpt_valid = 0;
        log_result("%s: BATV syntax error in `%s'", msg, recipient);
        return SMFIS_TEMPFAIL;
    }
    if (check.tc_status == TAG_BADVERSION) {
        log_result("%s: BATV version mismatch in `%s'", msg, recipient);
        if (current_settings().AddAuthenticationResults) {
            entry.rcpt_badversion = 1;
            return SMFIS_CONTINUE;
        }
        return SMFIS_TEMPFAIL;
    }
    if (!check.tc_hash_ok) {
        entry.rcpt_valid = 0;
        log_result("%s: BATV validation failed in `%s'", msg, recipient);
        if (normal_mode()) {
            batv_set_refusal_reply(ctx, msg, "BATV signature validation failed");
            return SMFIS_REJECT;
        }
    }
    if (check.tc_expired) {
        entry.rcpt_valid = 0;
        log_result("%s: BATV signature expired in `%s'", msg, recipient);
        if (normal_mode()) {
            batv_set_refusal_reply(ctx, msg, "BATV signature expired");
            return SMFIS_REJECT;
        }
    }
    // A recipient that was cut is not the one the client gave: replacing it
    // would delete an address that does not exist.
    if (was_cut) {
        return SMFIS_CONTINUE;
    }
    entry.rcpt_new = std::move(check.tc_plain);
    return SMFIS_CONTINUE;
}

sfsistat verify_tag(SMFICTX* ctx, msg_ctx& msg, rcpt_entry& entry, const char* recipient,
                    bool was_cut) {
    entry.rcpt_tagged = 1;
    // Validation hands back a copy of the plain address; memory for it may
    // run out, and then nothing has been verified.
    tag_check check;
    if (!batv_try_alloc([&] {
            check = batv_validate_tag(recipient, batv_tag_form(), current_settings().verify_keys,
                                      static_cast<std::uint32_t>(current_settings().SignatureTTL),
                                      batv_now());
        })) {
        batv_log_strdup_failure(msg.msg_jobid.c_str());
        return SMFIS_TEMPFAIL;
    }
    entry.rcpt_outcome = outcome_of(check);
    count_outcome(*entry.rcpt_outcome);
    return apply_check(ctx, msg, entry, check, recipient, was_cut);
}

// The result line of a recipient waits for end of message, where the MTA's
// job id is known, unless RCPT TO refused it: then the message may never
// get a job id, and the line is written now.
sfsistat finish_entry(const conn_ctx& cc, const msg_ctx& msg, rcpt_entry& entry, sfsistat verdict) {
    if (verdict == SMFIS_CONTINUE) {
        entry.rcpt_accepted = 1;
    } else if (entry.rcpt_outcome) {
        batv_log_verified(cc, msg, entry.rcpt_orig, *entry.rcpt_outcome);
    }
    return verdict;
}

sfsistat examine_recipient(SMFICTX* ctx, const conn_ctx& cc, msg_ctx& msg, char** argv) {
    const char* jobid = msg.msg_jobid.c_str();

    // The brackets go before the limit applies: a tagged address of 511 or
    // 512 characters arrives longer with them.
    const std::string_view given = batv_without_brackets(argv[0]);
    bounded_text<max_address_length> recipient;
    recipient.append(given);
    const bool was_cut = given.size() > max_address_length;

    switch (batv_select(ctx, recipient.c_str(), select_direction::verify, jobid)) {
        case select_outcome::failed:
            return SMFIS_TEMPFAIL;
        case select_outcome::skipped:
            return SMFIS_CONTINUE;
        case select_outcome::selected:
            break;
    }
    if (cc.cc_internal || msg.msg_auth) {
        if (current_settings().LogWhy && current_settings().Syslog) {
            batv_log(LOG_INFO, "%s client internal or authenticated; verification skipped", jobid);
        }
        return SMFIS_CONTINUE;
    }

    if (!batv_try_alloc([&] { msg.msg_rcpts.emplace_front(); })) {
        batv_log_malloc_failure();
        return SMFIS_TEMPFAIL;
    }
    rcpt_entry& entry = msg.msg_rcpts.front();
    // End of message deletes a recipient exactly as the MTA gave it:
    // Sendmail matches a deletion byte for byte, brackets included, and
    // deleting the bare address there would leave the recipient in place.
    if (!batv_try_alloc([&] {
            entry.rcpt_orig = recipient.view();
            entry.rcpt_given = argv[0];
        })) {
        msg.msg_rcpts.pop_front();
        batv_log_strdup_failure();
        return SMFIS_TEMPFAIL;
    }

    if (batv_is_tagged(recipient.view(), batv_tag_form())) {
        return finish_entry(cc, msg, entry,
                            verify_tag(ctx, msg, entry, recipient.c_str(), was_cut));
    }
    if (!msg.msg_sender.empty() && current_settings().AllSenders) {
        entry.rcpt_accepted = 1;
        return SMFIS_CONTINUE;
    }
    log_result("%s: BATV signature not present in `%s'", msg, recipient.c_str());
    batv_set_refusal_reply(ctx, msg, "BATV signature missing");
    entry.rcpt_outcome = verify_outcome::not_signed;
    return finish_entry(cc, msg, entry, SMFIS_CONTINUE);
}

sfsistat envrcpt(SMFICTX* ctx, char** argv) {
    assert(argv != nullptr && argv[0] != nullptr);
    const message_contexts found = batv_message_contexts(ctx);
    if (!found) {
        return SMFIS_TEMPFAIL;
    }
    const sfsistat verdict = examine_recipient(ctx, *found.cc, *found.msg, argv);
    if (verdict == SMFIS_CONTINUE) {
        ++found.msg->msg_accepted;
    }
    return verdict;
}

}  // namespace

sfsistat mlfi_envrcpt(SMFICTX* ctx, char** argv) {
    return batv_counted(batv_guarded(ctx, [&] { return envrcpt(ctx, argv); }));
}

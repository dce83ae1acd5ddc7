// Unsigned bounce reports: a delivery status report from outside to an
// address of ours that carries no tag cannot be the bounce of mail we sent
// (that would carry the tag), so it is backscatter of forged mail. The
// decision is made at end of message, where the whole envelope and the
// Content-Type are known; RCPT TO answers such recipients as any other, so
// sender-verification callouts still get their 250.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "callbacks/context.h"

enum class unsigned_report_action {
    none,        // not an unsigned bounce report, or nothing to act on
    reject,      // every recipient would be refused: the whole message is
    remove,      // the refused recipients are removed, the others delivered
    quarantine,  // the message is held for review
};

// Recipients that are never refused or held for lacking a tag: the local
// part postmaster in any case, and those the exempt list matches. Nothing
// when the list's matcher failed (logged).
std::optional<bool> batv_unsigned_exempt(const std::string& address, const char* jobid);

// Decides for the message and marks the recipients acted on
// (rcpt_unsigned_action). Nothing when the exempt list's matcher failed.
// Test mode is the caller's to apply: the decision is the same.
std::optional<unsigned_report_action> batv_unsigned_report(const conn_ctx& cc, msg_ctx& msg,
                                                           std::time_t now);

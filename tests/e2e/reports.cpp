/*
 * Builds fixed null-sender message texts for the tests: a delivery status report, a read receipt
 * and an auto-reply. Each function splices only its arguments into a constant template. Everything
 * else is a literal, so a test can look for exact header values and body lines. The multipart
 * texts each use a boundary of their own: every part opens with "--" plus the boundary, and the
 * text closes with "--" plus the boundary plus "--".
 */
#include "tests/e2e/reports.h"

namespace e2e {

namespace {

// Joins the addresses with ", " for a To: field. {"a@x", "b@y"} gives "a@x, b@y", one address
// gives itself, and an empty vector gives "", which leaves "To: " with no value.
std::string address_list(const std::vector<std::string>& addresses) {
    std::string list;
    for (const auto& address : addresses) {
        // The separator goes in only once the list holds something, so there is none before the
        // first address and none after the last.
        list += (list.empty() ? "" : ", ") + address;
    }
    return list;
}

}  // namespace

std::string delivery_status_report(const std::vector<std::string>& to,
                                   const std::string& original_sender) {
    // The boundary string must not occur inside any part. The text after each "--" marker has to
    // match it exactly, or the parts cannot be found.
    const std::string boundary = "4Q2nLk0Fz1z9tvR.1717171717/mx.example.net";
    // The Content-Type field goes onto a tab-indented continuation line before the boundary
    // parameter. A reader that does not join continuation lines sees report-type but no boundary.
    return "Date: Fri, 31 May 2024 16:08:37 +0000 (UTC)\n"
           "From: MAILER-DAEMON@mx.example.net (Mail Delivery System)\n"
           "Subject: Undelivered Mail Returned to Sender\n"
           "To: " +
           address_list(to) +
           "\n"
           "Auto-Submitted: auto-replied\n"
           "MIME-Version: 1.0\n"
           "Content-Type: multipart/report; report-type=delivery-status;\n"
           "\tboundary=\"" +
           boundary +
           "\"\n"
           "Content-Transfer-Encoding: 8bit\n"
           "Message-Id: <20240531160837.4Q2nLk0Fz1z9tvR@mx.example.net>\n"
           "\n"
           "This is a MIME-encapsulated message.\n"
           "\n"
           "--" +
           boundary +
           "\n"
           "Content-Description: Notification\n"
           "Content-Type: text/plain; charset=us-ascii\n"
           "\n"
           "This is the mail system at host mx.example.net.\n"
           "\n"
           "I'm sorry to have to inform you that your message could not\n"
           "be delivered to one or more recipients. It's attached below.\n"
           "\n"
           "                   The mail system\n"
           "\n"
           "<nobody@example.net>: unknown user: \"nobody\"\n"
           "\n"
           "--" +
           boundary +
           "\n"
           "Content-Description: Delivery report\n"
           "Content-Type: message/delivery-status\n"
           "\n"
           "Reporting-MTA: dns; mx.example.net\n"
           "X-Postfix-Queue-ID: 4Q2nLk0Fz1z9tvR\n"
           "X-Postfix-Sender: rfc822; " +
           original_sender +
           "\n"
           "Arrival-Date: Fri, 31 May 2024 16:08:36 +0000 (UTC)\n"
           "\n"
           "Final-Recipient: rfc822; nobody@example.net\n"
           "Original-Recipient: rfc822;nobody@example.net\n"
           "Action: failed\n"
           "Status: 5.1.1\n"
           "Diagnostic-Code: X-Postfix; unknown user: \"nobody\"\n"
           "\n"
           "--" +
           boundary +
           "\n"
           "Content-Description: Undelivered Message Headers\n"
           "Content-Type: text/rfc822-headers\n"
           "\n"
           "Return-Path: <" +
           original_sender +
           ">\n"
           "Received: from mail.example.org (mail.example.org [203.0.113.25])\n"
           "\tby mx.example.net (Postfix) with ESMTPS id 4Q2nLk0Fz1z9tvR\n"
           "\tfor <nobody@example.net>; Fri, 31 May 2024 16:08:36 +0000 (UTC)\n"
           "From: <" +
           original_sender +
           ">\n"
           "To: <nobody@example.net>\n"
           "Subject: Meeting on Monday\n"
           "Message-ID: <a1b2c3d4@example.org>\n"
           "Date: Fri, 31 May 2024 18:08:30 +0200\n"
           "\n"
           "--" +
           boundary + "--\n";
}

// Only the To: field takes the argument. The disposition part's Original-Message-ID is the same
// Message-ID as the one in the bounce's returned header.
std::string read_receipt(const std::string& to) {
    // Used three times below: before the text part, before the disposition part, and with a
    // trailing "--" as the closing marker.
    const std::string boundary = "------------mdn0F1E2D3C4B5A";
    return "From: Friend <friend@example.net>\n"
           "To: " +
           to +
           "\n"
           "Subject: Read: Meeting on Monday\n"
           "Date: Fri, 31 May 2024 18:20:00 +0200\n"
           "Message-ID: <mdn.5e6f7a8b@example.net>\n"
           "MIME-Version: 1.0\n"
           "Content-Type: multipart/report; report-type=disposition-notification;\n"
           "\tboundary=\"" +
           boundary +
           "\"\n"
           "\n"
           "This is a multi-part message in MIME format.\n"
           "--" +
           boundary +
           "\n"
           "Content-Type: text/plain; charset=UTF-8\n"
           "\n"
           "This is a Return Receipt for the mail that you sent to friend@example.net.\n"
           "\n"
           "--" +
           boundary +
           "\n"
           "Content-Type: message/disposition-notification; name=\"MDNPart2.txt\"\n"
           "Content-Disposition: inline\n"
           "\n"
           "Reporting-UA: mail.example.net; Thunderbird 115.11.0\n"
           "Final-Recipient: rfc822;friend@example.net\n"
           "Original-Message-ID: <a1b2c3d4@example.org>\n"
           "Disposition: manual-action/MDN-sent-manually; displayed\n"
           "\n"
           "--" +
           boundary + "--\n";
}

// Single-part text/plain with no boundary. Apart from the Subject, the Auto-Submitted:
// auto-replied field is what marks it as automatic.
std::string auto_reply(const std::string& to) {
    return "From: Friend <friend@example.net>\n"
           "To: " +
           to +
           "\n"
           "Subject: Out of office: Meeting on Monday\n"
           "Date: Fri, 31 May 2024 18:09:00 +0200\n"
           "Message-ID: <ooo.9c8d7e6f@example.net>\n"
           "Auto-Submitted: auto-replied\n"
           "MIME-Version: 1.0\n"
           "Content-Type: text/plain; charset=utf-8\n"
           "\n"
           "I am out of the office until Monday, 3 June.\n";
}

}  // namespace e2e

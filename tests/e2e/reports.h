// Null-sender messages as other mail systems write them, for the tests of
// what the filter does with reports to untagged addresses: a delivery
// status report (a bounce), a read receipt and an auto-reply. Each is the
// text after DATA, header and body, lines ended by "\n".
#pragma once

#include <string>
#include <vector>

namespace e2e {

// A bounce in the form Postfix and most MTAs send: multipart/report with
// report-type=delivery-status, its Content-Type folded, and a text part, a
// message/delivery-status part and a text/rfc822-headers part with the
// header of the returned message, whose sender was original_sender.
std::string delivery_status_report(const std::vector<std::string>& to,
                                   const std::string& original_sender);

// A read receipt: multipart/report with report-type=disposition-notification.
std::string read_receipt(const std::string& to);

// An out-of-office reply: text/plain with Auto-Submitted: auto-replied.
std::string auto_reply(const std::string& to);

}  // namespace e2e

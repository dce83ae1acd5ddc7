// Reads a Content-Type value far enough to tell a delivery status report
// from every other message with an empty envelope sender. Runs on the MTA's
// thread for mail from outside, so it works over the caller's bytes with a
// cursor and never allocates; every read is checked against the end of the
// text, and nesting is counted rather than recursed into.
#include "callbacks/report_type.h"

#include <cstddef>
#include <string_view>

#include "callbacks/ascii.h"
#include "callbacks/header_text.h"

namespace {

using header_text::byte;
using header_text::param_value;
using header_text::scanner;
using header_text::value_bytes;

constexpr std::string_view wanted_type = "multipart";
constexpr std::string_view wanted_subtype = "report";
constexpr std::string_view report_type_name = "report-type";
constexpr std::string_view extended_report_type_name = "report-type*";
constexpr std::string_view wanted_report_type = "delivery-status";

constexpr int hex_value(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Whether what remains of in is "delivery-status" in any letter case;
// with percent_encoded, %XX stands for the byte XX.
bool rest_is_delivery_status(value_bytes& in, bool percent_encoded) {
    std::size_t matched = 0;
    for (int c = in.next(); c >= 0; c = in.next()) {
        if (percent_encoded && c == '%') {
            const int high = hex_value(in.next());
            const int low = hex_value(in.next());
            if (high < 0 || low < 0) {
                return false;
            }
            c = high * 16 + low;
        }
        if (matched == wanted_report_type.size() ||
            batv_ascii_lower(static_cast<char>(c)) != wanted_report_type[matched]) {
            return false;
        }
        ++matched;
    }
    return matched == wanted_report_type.size();
}

bool is_delivery_status(param_value value) {
    value_bytes in(value);
    return rest_is_delivery_status(in, false);
}

// An extended value is charset'language'percent-encoded-text; charset and
// language may be empty and do not matter for an ASCII word.
bool is_extended_delivery_status(param_value value) {
    value_bytes in(value);
    for (int quotes = 0; quotes < 2;) {
        const int c = in.next();
        if (c < 0) {
            return false;
        }
        if (c == '\'') {
            ++quotes;
        }
    }
    return rest_is_delivery_status(in, true);
}

enum class finding { not_seen, delivery_status, other };

}  // namespace

bool batv_is_delivery_report(std::string_view value) noexcept {
    scanner in(value);
    if (!in.skip_blanks_and_comments() || !batv_equals_ignoring_case(in.token(), wanted_type) ||
        !in.skip_blanks_and_comments() || !in.take('/') || !in.skip_blanks_and_comments() ||
        !batv_equals_ignoring_case(in.token(), wanted_subtype)) {
        return false;
    }
    finding report_type = finding::not_seen;
    // The whole value is read even after report-type has been seen: text
    // that is no Content-Type value is no report.
    while (true) {
        if (!in.skip_blanks_and_comments()) {
            return false;
        }
        if (in.at_end()) {
            break;
        }
        if (!in.take(';') || !in.skip_blanks_and_comments()) {
            return false;
        }
        if (in.at_end()) {
            break;
        }
        if (in.peek() == ';') {
            continue;
        }
        const std::string_view name = in.token();
        param_value parameter;
        if (name.empty() || !in.skip_blanks_and_comments() || !in.take('=') ||
            !in.skip_blanks_and_comments() || !in.value(parameter)) {
            return false;
        }
        if (report_type != finding::not_seen) {
            continue;
        }
        if (batv_equals_ignoring_case(name, report_type_name)) {
            report_type = is_delivery_status(parameter) ? finding::delivery_status : finding::other;
        } else if (batv_equals_ignoring_case(name, extended_report_type_name)) {
            report_type =
                is_extended_delivery_status(parameter) ? finding::delivery_status : finding::other;
        }
    }
    return report_type == finding::delivery_status;
}

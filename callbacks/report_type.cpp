// Reads a Content-Type value far enough to tell a delivery status report
// from every other message with an empty envelope sender. Runs on the MTA's
// thread for mail from outside, so it works over the caller's bytes with a
// cursor and never allocates; every read is checked against the end of the
// text, and nesting is counted rather than recursed into.
#include "callbacks/report_type.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "callbacks/ascii.h"

namespace {

using byte = unsigned char;

constexpr std::string_view wanted_type = "multipart";
constexpr std::string_view wanted_subtype = "report";
constexpr std::string_view report_type_name = "report-type";
constexpr std::string_view extended_report_type_name = "report-type*";
constexpr std::string_view wanted_report_type = "delivery-status";

// Folds are CR LF or a lone LF followed by a blank; outside quoted strings
// all four characters simply separate tokens.
constexpr bool is_blank(byte c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The specials of RFC 2045 as a table: every byte of a token is looked up.
constexpr std::array<bool, 256> special_bytes = [] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view("()<>@,;:\\\"/[]?=")) {
        table[static_cast<byte>(c)] = true;
    }
    return table;
}();

constexpr bool is_special(byte c) {
    return special_bytes[c];
}

// Printable ASCII but the specials, and, as mail readers accept them, any
// byte from 0x80 up. Controls (NUL included) are never part of a token.
constexpr bool is_token_byte(byte c) {
    return c >= 0x80 || (c > 0x20 && c < 0x7f && !is_special(c));
}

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

// A parameter value as written: a token, or the inside of a quoted string
// with its escapes and folds still in it.
struct param_value {
    std::string_view text;
    bool quoted = false;
};

// The bytes a value stands for, one at a time: a quoted string loses its
// quoting backslashes and the CR and LF of its folds (the blank after a fold
// stays, as unfolding leaves it).
class value_bytes {
  public:
    explicit value_bytes(param_value value) : value_(value) {}

    // The next byte, or -1 after the last.
    int next() {
        while (pos_ < value_.text.size()) {
            const byte c = static_cast<byte>(value_.text[pos_++]);
            if (!value_.quoted) {
                return c;
            }
            if (c == '\r' || c == '\n') {
                continue;
            }
            if (c == '\\' && pos_ < value_.text.size()) {
                return static_cast<byte>(value_.text[pos_++]);
            }
            return c;
        }
        return -1;
    }

  private:
    param_value value_;
    std::size_t pos_ = 0;
};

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

class scanner {
  public:
    explicit scanner(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    // Only when !at_end().
    byte peek() const { return static_cast<byte>(text_[pos_]); }

    bool take(char c) {
        if (at_end() || peek() != static_cast<byte>(c)) {
            return false;
        }
        ++pos_;
        return true;
    }

    // Skips white space, folds and comments; false at a comment that never
    // closes.
    bool skip_blanks_and_comments() {
        while (!at_end()) {
            if (is_blank(peek())) {
                ++pos_;
            } else if (peek() == '(') {
                if (!skip_comment()) {
                    return false;
                }
            } else {
                break;
            }
        }
        return true;
    }

    // The token here; empty when there is none.
    std::string_view token() {
        const std::size_t start = pos_;
        while (!at_end() && is_token_byte(peek())) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // A token or a quoted string; false when there is neither or the quoted
    // string never closes.
    bool value(param_value& out) {
        if (at_end()) {
            return false;
        }
        if (peek() != '"') {
            out = {token(), false};
            return !out.text.empty();
        }
        ++pos_;
        const std::size_t start = pos_;
        while (!at_end()) {
            const byte c = static_cast<byte>(text_[pos_++]);
            if (c == '"') {
                out = {text_.substr(start, pos_ - 1 - start), true};
                return true;
            }
            if (c == '\\') {
                if (at_end()) {
                    return false;
                }
                ++pos_;
            }
        }
        return false;
    }

  private:
    // At a '('. Comments nest; a backslash quotes the byte after it.
    bool skip_comment() {
        std::size_t depth = 0;
        while (!at_end()) {
            const byte c = static_cast<byte>(text_[pos_++]);
            if (c == '\\') {
                if (at_end()) {
                    return false;
                }
                ++pos_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return true;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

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

// Recognition of delivery status reports by their Content-Type value:
// the headers that real MTAs write, the forms a MIME reader accepts, the
// reports that are not delivery reports, and broken text.
#include "callbacks/report_type.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "tests/callbacks/alloc_failure.h"

namespace {

// A literal with its NUL bytes kept.
template <std::size_t N>
constexpr std::string_view bytes(const char (&text)[N]) {
    // N counts the array's terminating NUL, so the view drops only that last byte and keeps any
    // NUL inside the text; for example, bytes("ab\0") has N = 4 and gives a three-byte view. A
    // view built from the bare pointer would instead stop at the first NUL.
    return {text, N - 1};
}

// One table row: a label for SCOPED_TRACE, the Content-Type value to test, and the answer
// batv_is_delivery_report must give for it.
struct case_ {
    const char* name;
    // This is a view rather than a C string, so rows built with bytes() keep their inner NUL
    // bytes. Plain literals contain no NUL, so converting them to a view loses nothing.
    std::string_view value;
    // True only when the whole value must be taken as a delivery status report; every malformed
    // value expects false.
    bool report;
};

// The rows pin down these rules. Only the first report-type parameter counts, whether plain or
// extended. Names with *0 or *0* are other names. 8-bit bytes matter only inside the type, the
// subtype or the report-type value, never in other parameters. Any syntax error, such as an
// unclosed quote or comment, junk, or a NUL, makes the whole value false. That holds even when the
// error follows a good report-type.
const case_ cases[] = {
    // What MTAs write into their bounces.
    {"Postfix",
     "multipart/report; report-type=delivery-status;\n"
     "\tboundary=\"1F2E3D4C5B.1700000000/mail.example.net\"",
     true},
    {"Sendmail",
     "multipart/report; report-type=delivery-status;\n"
     "\tboundary=\"3AKBZ4pX012345.1700000000/mx.example.net\"",
     true},
    {"Exchange",
     "multipart/report; report-type=delivery-status;\r\n"
     "\tboundary=\"9B095B5ADSN=_01D9C1A2B3C4D5E6000000A1mail.example.com\"",
     true},
    {"Gmail, report-type last",
     "multipart/report; boundary=\"000000000000abc123def456\"; report-type=delivery-status", true},
    {"Exim, unquoted boundary",
     "multipart/report; report-type=delivery-status; boundary=1700000000-eximdsn-12345", true},
    {"no blanks at all", "multipart/report;report-type=delivery-status", true},

    // Letter case, quoting, blanks, folds and comments.
    {"upper case", "MULTIPART/REPORT; REPORT-TYPE=DELIVERY-STATUS", true},
    {"mixed case, quoted", "Multipart/Report; Report-Type=\"Delivery-Status\"", true},
    {"quoted pair in the value", "multipart/report; report-type=\"delivery\\-status\"", true},
    {"blanks around / ; =", "multipart / report ; report-type = delivery-status", true},
    {"leading and trailing blanks", " \t\r\n multipart/report; report-type=delivery-status \r\n",
     true},
    {"folded with LF", "multipart/report;\n report-type=delivery-status", true},
    {"folded with CRLF", "multipart/report;\r\n\treport-type=delivery-status;\r\n\tboundary=\"x\"",
     true},
    {"fold before a quoted value", "multipart/report; report-type=\r\n \"delivery-status\"", true},
    {"folded quoted boundary",
     "multipart/report; boundary=\"abc\r\n def\"; report-type=delivery-status", true},
    {"comments", "multipart/report (bounce); report-type=\"delivery-status\" (dsn)", true},
    {"comments everywhere", "(a)multipart(b)/(c)report(d);(e)report-type(f)=(g)delivery-status(h)",
     true},
    {"nested comment with quoted pairs",
     "multipart/report (a (nested \\) one) \\( here); report-type=delivery-status", true},
    {"specials inside a comment",
     "multipart/report; (report-type=x; \") report-type=delivery-status", true},
    {"trailing ;", "multipart/report; report-type=delivery-status;", true},
    {"empty parameters", "multipart/report;; report-type=delivery-status; ;", true},
    {"first report-type counts",
     "multipart/report; report-type=delivery-status; report-type=disposition-notification", true},
    {"first report-type counts, other order",
     "multipart/report; report-type=disposition-notification; report-type=delivery-status", false},
    {"8-bit bytes in another parameter",
     "multipart/report; report-type=delivery-status; name=r\xC3\xA9sum\xC3\xA9", true},

    // The extended form: charset'language'percent-encoded.
    {"extended", "multipart/report; report-type*=us-ascii''delivery-status", true},
    {"extended, no charset", "multipart/report; report-type*=''delivery-status", true},
    {"extended, language and %XX", "multipart/report; REPORT-TYPE*=US-ASCII'en'DELIVERY%2dSTATUS",
     true},
    {"extended, quoted", "multipart/report; report-type*=\"utf-8''delivery%2Dstatus\"", true},
    {"extended, bad %", "multipart/report; report-type*=us-ascii''delivery%2status", false},
    {"extended, % at end", "multipart/report; report-type*=us-ascii''delivery-status%", false},
    {"extended without quotes", "multipart/report; report-type*=delivery-status", false},
    {"extended, other report", "multipart/report; report-type*=''disposition-notification", false},
    {"extended first counts",
     "multipart/report; report-type*=''disposition-notification; report-type=delivery-status",
     false},
    {"continuations are other names", "multipart/report; report-type*0=delivery-status", false},
    {"encoded continuation", "multipart/report; report-type*0*=us-ascii''delivery-status", false},

    // Other reports and other messages.
    {"read receipt", "multipart/report; report-type=disposition-notification", false},
    {"read receipt, quoted boundary",
     "multipart/report; report-type=disposition-notification;\n\tboundary=\"----=_Part_1\"", false},
    {"abuse report", "multipart/report; report-type=feedback-report; boundary=x", false},
    {"TLS report", "multipart/report; report-type=tlsrpt; boundary=x", false},
    {"mixed", "multipart/mixed; report-type=delivery-status", false},
    {"auto-reply", "text/plain; charset=utf-8", false},
    {"text/plain", "text/plain", false},
    {"no report-type", "multipart/report", false},
    {"no report-type, other parameters", "multipart/report; boundary=\"x\"", false},
    {"longer subtype", "multipart/reports; report-type=delivery-status", false},
    {"longer type", "multipartx/report; report-type=delivery-status", false},
    {"longer value", "multipart/report; report-type=delivery-statusx", false},
    {"shorter value", "multipart/report; report-type=delivery", false},
    {"value with blank inside quotes", "multipart/report; report-type=\" delivery-status\"", false},
    {"fold inside the quoted value keeps its blank",
     "multipart/report; report-type=\"delivery-\r\n status\"", false},
    {"escaped quote in the value", "multipart/report; report-type=\"delivery-\\\"status\"", false},
    {"longer parameter name", "multipart/report; report-types=delivery-status", false},
    {"other parameter name", "multipart/report; x-report-type=delivery-status", false},

    // Text that is no Content-Type value.
    {"empty", "", false},
    {"blanks only", " \r\n\t", false},
    {"empty value", "multipart/report; report-type=", false},
    {"empty value, more follows", "multipart/report; report-type=; boundary=x", false},
    {"empty quoted value", "multipart/report; report-type=\"\"", false},
    {"unterminated quote", "multipart/report; report-type=\"delivery-status", false},
    {"quote ends in a backslash", "multipart/report; report-type=\"delivery-status\\\"", false},
    {"unterminated quote after", "multipart/report; report-type=delivery-status; boundary=\"x",
     false},
    {"unterminated comment", "multipart/report (bounce; report-type=delivery-status", false},
    {"unterminated nested comment", "multipart/report (a (b) ; report-type=delivery-status", false},
    {"comment ends in a backslash", "multipart/report; report-type=delivery-status (x\\", false},
    {"stray )", "multipart/report); report-type=delivery-status", false},
    {"missing subtype", "multipart; report-type=delivery-status", false},
    {"empty subtype", "multipart/; report-type=delivery-status", false},
    {"missing type", "/report; report-type=delivery-status", false},
    {"junk after subtype", "multipart/report junk; report-type=delivery-status", false},
    {"junk after value", "multipart/report; report-type=delivery-status junk", false},
    {"junk after the last parameter", "multipart/report; report-type=delivery-status; x=y z",
     false},
    {"missing =", "multipart/report; report-type delivery-status", false},
    {"parameter without value after", "multipart/report; report-type=delivery-status; boundary",
     false},
    {"missing name", "multipart/report; =delivery-status", false},
    {"; before the type", "; multipart/report; report-type=delivery-status", false},
    {"two subtypes", "multipart/report/report; report-type=delivery-status", false},
    {"NUL at the end", bytes("multipart/report; report-type=delivery-status\0"), false},
    {"NUL in the value", bytes("multipart/report; report-type=delivery\0-status"), false},
    {"NUL after the subtype", bytes("multipart/report\0; report-type=delivery-status"), false},

    // Bytes from 0x80 up are neither blanks nor letters.
    {"no-break space is no blank", "multipart/report;\xA0report-type=delivery-status", false},
    {"NEL is no blank", "multipart/report; report-type=delivery-status\x85", false},
    {"8-bit letter in the value", "multipart/report; report-type=delivery-st\xC1tus", false},
    {"8-bit letter in the type", "multipart/r\xC9port; report-type=delivery-status", false},
    {"8-bit %XX in the extended value", "multipart/report; report-type*=''delivery-st%C1tus",
     false},
};

// Each value is passed in a buffer of its own size, so that the sanitizer
// builds catch a read past its end, and so is each of its prefixes.
std::vector<char> exact_copy(std::string_view text) {
    // The vector holds exactly text.size() bytes and no terminating NUL, so the buffer ends
    // exactly where the value ends. Any read past the value is therefore a read past the
    // allocation. An empty view gives an empty vector, and its data() may be null while the size
    // is zero.
    return {text.begin(), text.end()};
}

// Each row is checked three ways: for its answer, for making no allocation, and for staying inside
// its buffer on every prefix.
TEST(report_type, recognises_delivery_status_reports) {
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is copied instead of passing c.value directly, because the string literal behind
        // c.value has a NUL after its end. That NUL would hide a one-byte overread from the
        // sanitizer.
        const std::vector<char> value = exact_copy(c.value);
        // Arming the first allocation means disarm reports whether any allocation was attempted at
        // all. The fail_nth helper returns false when a call makes fewer than n allocations, so
        // with n = 1, false here means none.
        alloc_failure_arm(1);
        // The function receives the pointer and length of the exact copy, never a NUL-terminated
        // string.
        const bool report = batv_is_delivery_report({value.data(), value.size()});
        // Recognition must work without the heap: a true from disarm means at least one allocation
        // was made, and this fails the row with "allocated".
        EXPECT_FALSE(alloc_failure_disarm()) << "allocated";
        // The answer is checked only after the no-allocation check, so a row that allocates
        // reports both failures.
        EXPECT_EQ(report, c.report);
        // The lengths run from 0 to size − 1, so the empty value and every cut of the row are fed
        // in. For example, the row "text/plain" gives ten prefixes, from "" to "text/plai".
        for (std::size_t length = 0; length < c.value.size(); ++length) {
            // Each prefix gets its own exact-size buffer, so a scan that keeps reading after a
            // cut-off quote, comment or %XX escape runs past the allocation.
            const std::vector<char> prefix = exact_copy(c.value.substr(0, length));
            // The result is not checked, since a cut value can go either way. A prefix of
            // "report-type=delivery-statusx" that ends after "status" is a report, while the full
            // value is not. The call is only there for the sanitizer builds to catch out-of-bounds
            // reads.
            batv_is_delivery_report({prefix.data(), prefix.size()});
        }
    }
}

}  // namespace

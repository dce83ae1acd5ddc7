// Recognises a delivery status report by the value of its top-level
// Content-Type header, the way a MIME reader of the message would: a pure
// function, safe on any thread, that allocates nothing.
//
// The value is read as structured header text: white space, line folds and
// comments (nested, with backslash escapes) may stand between any two
// tokens; type, subtype and parameter names are compared without regard to
// letter case; parameters come in any order, as tokens or quoted strings,
// and a trailing ";" or empty parameters (";;") are tolerated. Where
// report-type appears more than once, the first one decides. Its extended
// form (report-type*=charset'language'value, percent-encoded) counts as the
// same parameter whatever the charset; numbered continuations
// (report-type*0=, report-type*1*= ...) are not joined and are treated as
// parameters of other names, since no mail system splits a value this short.
// Bytes from 0x80 up are never white space, never change case and may
// appear in tokens. Any text that does not read as a Content-Type value
// (unterminated quote or comment, a missing subtype, stray characters, a
// parameter without "=" or value) is not a delivery status report.
#pragma once
#include <string_view>
// True when value, the value of a message's top-level Content-Type header as
// the MTA passes it (possibly folded: CRLF or LF followed by blank), names a
// delivery status report: type "multipart", subtype "report" and a parameter
// report-type whose value is "delivery-status".
bool batv_is_delivery_report(std::string_view value) noexcept;

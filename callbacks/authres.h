// Which Authentication-Results headers of a message from outside the filter
// removes: those that claim the authserv-id it writes itself (in header
// mode), every one (RemoveARAll), and those of the authserv-ids named in
// RemoveARFrom. A forged result that claims to come from this host must not
// reach a reader who trusts this host's results. Pure functions, safe on
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The authserv-id an Authentication-Results value opens with (RFC 8601):
// a token or a quoted string after optional white space, folds and
// comments, optionally followed by a version number, and then a ";". A
// token may go on with "/" and a job id, the form this filter and other
// filters write with the job id appended; the id then includes it. A quoted
// string's id is its content without quoting backslashes and fold breaks.
// Nothing when the value does not open that way: no value, an empty one, an
// unclosed quote or comment, stray text before the ";", or no ";" at all.
// Bytes from 0x80 up may appear in a token (internationalised names).
std::optional<std::string> batv_authserv_id(std::string_view value);

// What the removal rules of a message are. own_id is the authserv-id the
// filter writes in header mode, empty when header mode is off; named holds
// the RemoveARFrom entries (a leading "." matches subdomains).
struct ar_rules {
    std::string_view own_id;
    bool remove_all = false;
    const std::vector<std::string>* named = nullptr;
};

// Whether the rules want any Authentication-Results header removed at all.
bool batv_ar_rules_active(const ar_rules& rules);

// The decision about one Authentication-Results header of a message from
// outside: removed or kept, and its authserv-id (none: unreadable).
struct ar_decision {
    bool remove = false;
    std::optional<std::string> id;
};

// An id with a job id appended ("mx.example.org/4XyZ") claims the host
// before the "/". Ids compare without regard to ASCII letter case.
ar_decision batv_ar_decide(const ar_rules& rules, std::string_view value);

// Splits a RemoveARFrom value into its entries: separated by commas and
// blanks, empty ones dropped.
std::vector<std::string> batv_ar_names(std::string_view value);

// Reads the authserv-id of Authentication-Results values and decides which
// of them a message from outside loses. The reading runs only on values of
// that header name; every other header costs the header step a name
// comparison and nothing more.
#include "callbacks/authres.h"

#include "callbacks/ascii.h"
#include "callbacks/header_text.h"
#include "lists/lists.h"

namespace {

using header_text::param_value;
using header_text::scanner;
using header_text::value_bytes;

// True only for a non-empty run of the digits 0 to 9, so a lone separator or an empty token does
// not pass as a version number.
bool all_digits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !text.empty();
}

// Builds the id byte by byte from value_bytes and stops at the first negative return.
std::string unquoted(param_value value) {
    std::string text;
    value_bytes in(value);
    for (int c = in.next(); c >= 0; c = in.next()) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// The part of an id before a job id appended with "/".
std::string_view host_part(std::string_view id) {
    return id.substr(0, id.find('/'));
}

// Case-insensitive match on the whole id or on its host part, so "MX.example/42" is claimed by
// "mx.example".
bool claims(std::string_view id, std::string_view name) {
    return batv_equals_ignoring_case(id, name) || batv_equals_ignoring_case(host_part(id), name);
}

// Each entry is tried against the full id and then against its host part; the first match ends the
// search.
bool listed(const std::vector<std::string>& entries, std::string_view id) {
    for (const std::string& entry : entries) {
        if (vlcf_name_matches(entry, id) || vlcf_name_matches(entry, host_part(id))) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Accepts an id (unquoted, with an optional "/job"), then optionally a digits-only version, then
// requires ";"; anything else gives nullopt. "mx.example/42 1; spf=pass" yields "mx.example/42".
std::optional<std::string> batv_authserv_id(std::string_view value) {
    scanner in(value);
    param_value first;
    if (!in.skip_blanks_and_comments() || !in.value(first)) {
        return std::nullopt;
    }
    std::string id;
    if (first.quoted) {
        id = unquoted(first);
    } else {
        id = first.text;
        // A job suffix is read only after an unquoted id, and a "/" with nothing after it rejects
        // the whole value.
        if (in.take('/')) {
            const std::string_view job = in.token();
            if (job.empty()) {
                return std::nullopt;
            }
            id.push_back('/');
            id.append(job);
        }
    }
    if (id.empty() || !in.skip_blanks_and_comments()) {
        return std::nullopt;
    }
    // Anything other than the end or ";" must be the version token.
    if (!in.at_end() && in.peek() != ';') {
        if (!all_digits(in.token()) || !in.skip_blanks_and_comments()) {
            return std::nullopt;
        }
    }
    // A value with no ";" after the id, such as "mx.example" on its own, is rejected.
    if (!in.take(';')) {
        return std::nullopt;
    }
    return id;
}

bool batv_ar_rules_active(const ar_rules& rules) {
    return !rules.own_id.empty() || rules.remove_all ||
           (rules.named != nullptr && !rules.named->empty());
}

ar_decision batv_ar_decide(const ar_rules& rules, std::string_view value) {
    ar_decision decision;
    decision.id = batv_authserv_id(value);
    // remove_all removes even values whose id could not be read; otherwise an unreadable id keeps
    // the header.
    if (rules.remove_all) {
        decision.remove = true;
    } else if (decision.id) {
        decision.remove = (!rules.own_id.empty() && claims(*decision.id, rules.own_id)) ||
                          (rules.named != nullptr && listed(*rules.named, *decision.id));
    }
    return decision;
}

std::vector<std::string> batv_ar_names(std::string_view value) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < value.size()) {
        // Commas, spaces and tabs all separate names, and the empty pieces between adjacent
        // separators are skipped, so "a, b" gives "a" and "b".
        std::size_t end = value.find_first_of(", \t", start);
        if (end == std::string_view::npos) {
            end = value.size();
        }
        if (end > start) {
            names.emplace_back(value.substr(start, end - start));
        }
        start = end + 1;
    }
    return names;
}

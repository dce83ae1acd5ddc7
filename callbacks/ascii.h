// Letter case as the POSIX locale has it: only the ASCII letters A to Z
// change, every other byte (0x80 and above included) stays as it is. For
// the comparisons of names, keys and header fields that ignore case.
#pragma once

#include <cstddef>
#include <string_view>

constexpr char batv_ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool batv_equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (batv_ascii_lower(a[i]) != batv_ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool batv_starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           batv_equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// fuzz-libs: callbacks
// Arbitrary bytes as a Content-Type value. Checks the recogniser against a
// plain restatement that first splits the value into tokens, quoted strings
// and specials (dropping blanks and comments) and then reads the token
// list; and that the verdict does not change when the ASCII letters change
// case, or when a comment and blanks come before or after the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callbacks/report_type.h"

namespace {

// Aborts on a broken property, so the fuzzer records the input that caused it as a crash.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Maps only ASCII capitals and leaves every other byte, including those above 0x7f, as it is,
// whatever the locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lower(c);
    }
    return out;
}

struct item {
    enum kind_t { token, quoted, special } kind;
    std::string text;  // the token, the quoted string's meaning, or the special
};

// CR and LF count as blanks, so a folded line (CRLF then a tab) vanishes between items just as a
// space does.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Each of these ends a token and stands as an item of its own; '(' and '"' are caught before this
// set is consulted, so a stray ')' is the only closing mark that becomes a special.
constexpr std::string_view specials = "()<>@,;:\\\"/[]?=";

// Blanks and comments dropped, quoted strings unfolded and unescaped.
// Nothing when a comment or quoted string does not close or a control
// character stands outside them.
std::optional<std::vector<item>> split(std::string_view text) {
    std::vector<item> items;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_blank(text[i])) {
            ++i;
        } else if (c == '(') {
            // The first character read is the opening '(', which lifts depth to 1; the loop ends
            // when depth returns to 0. For "(x \) (y))" the escaped ')' is skipped, the inner pair
            // goes 2 then 1, and the last ')' closes at 0.
            int depth = 0;
            do {
                if (i == text.size()) {
                    return std::nullopt;
                }
                const char d = text[i++];
                if (d == '\\') {
                    if (i == text.size()) {
                        return std::nullopt;
                    }
                    ++i;
                } else if (d == '(') {
                    ++depth;
                } else if (d == ')') {
                    --depth;
                }
            } while (depth > 0);
        } else if (c == '"') {
            std::string meaning;
            ++i;
            while (true) {
                if (i == text.size()) {
                    return std::nullopt;
                }
                const char d = text[i++];
                if (d == '"') {
                    break;
                }
                // A backslash takes the next character literally, a quote included; bare CR and LF
                // are dropped to unfold the string, while other control characters are kept.
                if (d == '\\') {
                    if (i == text.size()) {
                        return std::nullopt;
                    }
                    meaning += text[i++];
                } else if (d != '\r' && d != '\n') {
                    meaning += d;
                }
            }
            items.push_back({item::quoted, meaning});
        } else if (specials.find(text[i]) != std::string_view::npos) {
            items.push_back({item::special, std::string(1, text[i])});
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            return std::nullopt;
        } else {
            const std::size_t start = i;
            // A token runs until a blank, a special or a control character.
            while (i < text.size() && !is_blank(text[i]) &&
                   specials.find(text[i]) == std::string_view::npos &&
                   (static_cast<unsigned char>(text[i]) >= 0x20 &&
                    static_cast<unsigned char>(text[i]) != 0x7f)) {
                ++i;
            }
            items.push_back({item::token, std::string(text.substr(start, i - start))});
        }
    }
    return items;
}

// The value 0 to 15 of a hex digit in either case, -1 for anything else.
int hex(char c) {
    const std::string_view digits = "0123456789abcdef";
    const std::size_t at = digits.find(lower(c));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// charset'language'text with %XX escapes in text.
std::optional<std::string> extended_meaning(const std::string& value) {
    // The charset and language before the second quote are dropped; only the text after it is
    // kept.
    const std::size_t first = value.find('\'');
    if (first == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t second = value.find('\'', first + 1);
    if (second == std::string::npos) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = second + 1; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // Two characters must follow the '%'. For "%2D", i is 0 and i + 2 is 2, below the size 3,
        // and the byte is 2 * 16 + 13 = 45, the hyphen.
        if (i + 2 >= value.size()) {
            return std::nullopt;
        }
        const int high = hex(value[i + 1]);
        const int low = hex(value[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

bool reference(std::string_view text) {
    const auto items = split(text);
    if (!items) {
        return false;
    }
    const std::vector<item>& v = *items;
    auto is = [&](std::size_t at, item::kind_t kind) {
        return at < v.size() && v[at].kind == kind;
    };
    auto is_special = [&](std::size_t at, char c) {
        return is(at, item::special) && v[at].text[0] == c;
    };
    // The type must be exactly the token "multipart", a '/' and the token "report", with letter
    // case ignored.
    if (!is(0, item::token) || lowered(v[0].text) != "multipart" || !is_special(1, '/') ||
        !is(2, item::token) || lowered(v[2].text) != "report") {
        return false;
    }
    std::optional<bool> report_type;
    std::size_t at = 3;
    // Each parameter must follow a ';'; empty ones, as in ";;" or a trailing ';', are skipped.
    while (at < v.size()) {
        if (!is_special(at, ';')) {
            return false;
        }
        ++at;
        if (at == v.size() || is_special(at, ';')) {
            continue;
        }
        if (!is(at, item::token) || !is_special(at + 1, '=') ||
            !(is(at + 2, item::token) || is(at + 2, item::quoted))) {
            return false;
        }
        const std::string name = lowered(v[at].text);
        const std::string& value = v[at + 2].text;
        at += 3;
        // Once either form of report-type has been seen, later parameters still have to be well
        // formed but no longer change the verdict.
        if (report_type) {
            continue;
        }
        if (name == "report-type") {
            // A quoted value is compared by its unescaped meaning, with case ignored.
            report_type = lowered(value) == "delivery-status";
        } else if (name == "report-type*") {
            const auto meaning = extended_meaning(value);
            report_type = meaning && lowered(*meaning) == "delivery-status";
        }
    }
    // With no report-type parameter at all, the verdict is false.
    return report_type.value_or(false);
}

// Called on a buffer of exactly the text's size, so that a read past the
// end is caught.
bool recognised(std::string_view text) {
    const std::vector<char> exact(text.begin(), text.end());
    return batv_is_delivery_report({exact.data(), exact.size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool result = recognised(input);
    check(result == reference(input));

    // Only ASCII letters swap case; since the restatement lowers names and values before
    // comparing, the verdict must stay the same.
    std::string swapped(input);
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    check(recognised(swapped) == result);
    // The prefix is a comment holding an escaped ')' and a nested comment, followed by a folded
    // line break, so all of it must be skipped.
    check(recognised("(x \\) (y)) \r\n\t" + std::string(input)) == result);
    // Trailing blanks, a fold and a comment after the value must not change the verdict either.
    check(recognised(std::string(input) + " \r\n (x)\n\t") == result);
    return 0;
}

// The lexical pieces of structured header text (RFC 5322 with the tokens
// of RFC 2045) that the header readers share: white space and folds,
// comments, tokens and quoted strings. They work over the caller's bytes
// with a cursor and never allocate; every read is checked against the end
// of the text, and comment nesting is counted rather than recursed into.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace header_text {

using byte = unsigned char;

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

}  // namespace header_text

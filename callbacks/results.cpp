// The result lines of LogResults and the field formatting they share.
#include "callbacks/results.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <syslog.h>

#include <vector>

#include "callbacks/guard.h"
#include "callbacks/settings.h"
#include "logging/log.h"

namespace {

// A blank would split the field when a parser cuts the line at single blanks, and '"' and '\' are
// the characters the quoted form escapes, so any of them forces quotes. An empty value is quoted
// too, so the line shows key="" rather than a bare key= with nothing after it.
bool needs_quotes(std::string_view value) {
    if (value.empty()) {
        return true;
    }
    for (const char c : value) {
        if (c == ' ' || c == '\t' || c == '"' || c == '\\') {
            return true;
        }
    }
    return false;
}

// The blank goes in only before the second and later fields, so a line never starts with a blank
// and its fields are always one blank apart.
void append_field(std::string& line, std::string_view key, std::string_view value) {
    if (!line.empty()) {
        line.push_back(' ');
    }
    line.append(key);
    line.push_back('=');
    batv_append_field_value(value, line);
}

// Both switches are read from the record in force at each call, so every line follows the settings
// its callback pinned.
bool results_wanted() {
    return current_settings().LogResults && current_settings().Syslog;
}

// The fields every line starts with: action, job, client and addr.
void append_head(std::string& line, std::string_view action, const conn_ctx& cc,
                 const msg_ctx& msg) {
    // The returned address text points into this buffer, so the buffer has to outlive the
    // append_field call that copies the text into the line.
    address_text_buffer buffer;
    append_field(line, "action", action);
    append_field(line, "job", msg.msg_jobid);
    append_field(line, "client", cc.cc_host);
    append_field(line, "addr", batv_address_text(cc.cc_addr, buffer));
}

// Both reserve and build run inside batv_try_alloc, so a failed allocation anywhere in building a
// line logs only the malloc() failure line and never a partial line. The line goes through "%s",
// so a '%' in a client name or an address is printed as it is.
template <typename Build>
void write_line(Build&& build) {
    std::string line;
    if (!batv_try_alloc([&] {
            line.reserve(256);
            build(line);
        })) {
        batv_log_malloc_failure();
        return;
    }
    batv_log(LOG_INFO, "%s", line.c_str());
}

}  // namespace

// "unknown" covers any value outside the listed enumerators.
const char* batv_outcome_word(verify_outcome outcome) {
    switch (outcome) {
        case verify_outcome::pass:
            return "pass";
        case verify_outcome::forged:
            return "forged";
        case verify_outcome::expired:
            return "expired";
        case verify_outcome::version_mismatch:
            return "version-mismatch";
        case verify_outcome::syntax_error:
            return "syntax-error";
        case verify_outcome::not_signed:
            return "not-signed";
        case verify_outcome::refused:
            return "refused";
        case verify_outcome::quarantined:
            return "quarantined";
    }
    return "unknown";
}

// Traced examples: abc is appended as abc; a"b becomes "a\"b"; a b becomes "a b"; an empty value
// becomes "".
void batv_append_field_value(std::string_view value, std::string& out) {
    if (!needs_quotes(value)) {
        out.append(value);
        return;
    }
    out.push_back('"');
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

// "unknown" is returned both for a family other than AF_INET and AF_INET6 and when inet_ntop
// fails. The returned view is valid only while buffer lives.
std::string_view batv_address_text(const sockaddr_storage& address, address_text_buffer& buffer) {
    const void* raw = nullptr;
    if (address.ss_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    } else if (address.ss_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    }
    if (raw == nullptr || inet_ntop(address.ss_family, raw, buffer.data(),
                                    static_cast<socklen_t>(buffer.size())) == nullptr) {
        return "unknown";
    }
    return buffer.data();
}

void batv_log_signed(const conn_ctx& cc, const msg_ctx& msg, std::string_view tagged) {
    if (!results_wanted()) {
        return;
    }
    write_line([&](std::string& line) {
        append_head(line, "sign", cc, msg);
        append_field(line, "sender", msg.msg_sender);
        append_field(line, "tagged", tagged);
    });
}

void batv_log_verified(const conn_ctx& cc, const msg_ctx& msg, std::string_view recipient,
                       verify_outcome outcome) {
    if (!results_wanted()) {
        return;
    }
    write_line([&](std::string& line) {
        append_head(line, "verify", cc, msg);
        append_field(line, "rcpt", recipient);
        append_field(line, "result", batv_outcome_word(outcome));
    });
}

void batv_log_results_removed(const conn_ctx& cc, const msg_ctx& msg, unsigned count) {
    if (!results_wanted()) {
        return;
    }
    write_line([&](std::string& line) {
        append_head(line, "remove", cc, msg);
        append_field(line, "header", "Authentication-Results");
        append_field(line, "count", std::to_string(count));
    });
}

void batv_log_message_results(const conn_ctx& cc, msg_ctx& msg) {
    // The mark is set before the results_wanted check, so the message counts as written even when
    // result lines are switched off.
    msg.msg_results_written = 1;
    if (!results_wanted()) {
        return;
    }
    if (msg.msg_newsender) {
        batv_log_signed(cc, msg, *msg.msg_newsender);
    }
    // Collecting the pointers can allocate, so it runs under batv_try_alloc. On failure no verify
    // line is written, but the sign line above has already gone out.
    std::vector<const rcpt_entry*> accepted;
    if (!batv_try_alloc([&] {
            for (const rcpt_entry& entry : msg.msg_rcpts) {
                // Only recipients that were accepted and received an outcome get a line.
                if (entry.rcpt_accepted && entry.rcpt_outcome) {
                    accepted.push_back(&entry);
                }
            }
        })) {
        batv_log_malloc_failure();
        return;
    }
    // The list holds the newest recipient first.
    for (auto it = accepted.rbegin(); it != accepted.rend(); ++it) {
        // Walking the list backwards turns newest-first into the order RCPT TO gave the
        // recipients.
        batv_log_verified(cc, msg, (*it)->rcpt_orig, *(*it)->rcpt_outcome);
    }
}

// The cases of the Authentication-Results tests through Postfix and
// Sendmail: header fields of a bounce and what the filter is expected to do
// with each, the message that carries them, and what the MTA should then
// hold and the filter log.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

// What becomes of one header field of a message from outside.
enum class fate { kept, kept_unreadable, removed };

// A header field as sent (name included, folds as "\n\t") and its fate; a
// removed field names the authserv-id that the filter's line about it
// gives, none for one without.
struct field {
    std::string text;
    fate what = fate::kept;
    std::string id;
};

inline field kept(std::string text) {
    return {std::move(text), fate::kept, ""};
}
// Kept, and with LogWhy a line says it has no authserv-id.
inline field kept_unreadable(std::string text) {
    return {std::move(text), fate::kept_unreadable, ""};
}
inline field removed(std::string text, std::string id) {
    return {std::move(text), fate::removed, std::move(id)};
}

inline std::string results(const std::string& value) {
    return "Authentication-Results: " + value;
}

// Whether a field's name is Authentication-Results, in any letter case.
inline bool is_results_field(std::string_view text) {
    constexpr std::string_view name = "authentication-results:";
    if (text.size() < name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != name[i]) {
            return false;
        }
    }
    return true;
}

// A bounce to recipient whose header holds the fields between a relay's
// Received line and the usual From, To and Subject.
inline std::string bounce_with(const std::vector<field>& fields, const std::string& recipient) {
    std::string text =
        "Received: from relay.example.net (relay.example.net [198.51.100.7])\n"
        "\tby mx.example.net; Mon, 1 Jan 2024 00:00:00 +0000\n";
    for (const field& f : fields) {
        text += f.text + "\n";
    }
    return text + "From: Mail Delivery System <MAILER-DAEMON@example.net>\nTo: <" + recipient +
           ">\nSubject: Undelivered Mail Returned to Sender\n\nThe message could not be "
           "delivered.\n";
}

// The results fields the MTA should hold afterwards, in order: the filter's
// own with own_value, when it adds one, then those that stay, as sent.
inline std::vector<std::string> expected_fields(const std::vector<field>& fields,
                                                const std::string& own_value) {
    std::vector<std::string> wanted;
    if (!own_value.empty()) {
        wanted.push_back(results(own_value));
    }
    for (const field& f : fields) {
        if (f.what != fate::removed && is_results_field(f.text)) {
            wanted.push_back(f.text);
        }
    }
    return wanted;
}

// The filter's lines about the message's results headers, after
// "<queue id>: ", in the order it writes them, which is message order.
inline std::vector<std::string> expected_lines(const std::vector<field>& fields) {
    std::vector<std::string> lines;
    for (const field& f : fields) {
        if (f.what == fate::kept_unreadable) {
            lines.push_back("Authentication-Results header without authserv-id kept");
        } else if (f.what == fate::removed) {
            lines.push_back(f.id.empty()
                                ? "removed Authentication-Results header without authserv-id"
                                : "removed Authentication-Results header from `" + f.id + "'");
        }
    }
    return lines;
}

inline std::size_t removed_count(const std::vector<field>& fields) {
    std::size_t count = 0;
    for (const field& f : fields) {
        count += f.what == fate::removed ? 1 : 0;
    }
    return count;
}

// The filter's lines about the results headers of message job in a log,
// after "<job>: ", in the order logged.
inline std::vector<std::string> logged_results_lines(const std::string& log,
                                                     const std::string& job) {
    const std::string marker = " " + job + ": ";
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find(marker);
        if (at != std::string::npos &&
            line.find("Authentication-Results header") != std::string::npos) {
            lines.push_back(line.substr(at + marker.size()));
        }
    }
    return lines;
}

// Checks what the filter logged about message job from the client whose
// fields ("client=H addr=A") are given: the line about each removed or
// unreadable results header in message order, then the count line when
// headers went; the result line of the recipient is written in any case.
inline void expect_results_log(const std::filesystem::path& syslog, const std::string& job,
                               const std::string& client, const std::vector<field>& fields) {
    const std::size_t count = removed_count(fields);
    const std::string last =
        count > 0 ? "action=remove job=" + job + " " + client +
                        " header=Authentication-Results count=" + std::to_string(count) + "\n"
                  : "action=verify job=" + job + " " + client + " rcpt=";
    ASSERT_TRUE(wait_for_text(syslog, last)) << last;
    const std::vector<std::string> lines = expected_lines(fields);
    if (!lines.empty()) {
        ASSERT_TRUE(wait_for_text(syslog, job + ": " + lines.back() + "\n")) << lines.back();
    }
    EXPECT_THAT(logged_results_lines(read_file(syslog), job), ::testing::ElementsAreArray(lines));
}

}  // namespace e2e

// vellicor-tag config, black-box: the settings report (defaults, the
// lists with their entry counts, the retired keys, never a secret), options
// over the file, and start-up failures that end with the filter's own
// messages and exit statuses, compared with the filter run on the same
// files.
#include <gtest/gtest.h>
#include <sysexits.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/tagtool/tool.h"

namespace {

using namespace tagtool_test;

// Each test starts from this fixture: a current key, an old key that the keylist names as retired
// key 3, and a peers list of two lines. Tests then write vellicor.conf in the same directory
// through write_config and run the tool with -c conf.
class config_command : public ::testing::Test {
  protected:
    void SetUp() override {
        blackbox::write_file(dir.file("key"), "current-secret\n", 0600);
        blackbox::write_file(dir.file("old.key"), "old-secret\n", 0600);
        // expand puts the test directory in place of {dir}, so the keylist names old.key by its
        // full path, and the report prints that path back in its "# KeyList key 3" line.
        blackbox::write_file(dir.file("keylist"), expand("3 {dir}/old.key\n", root), 0600);
        blackbox::write_file(dir.file("peers"), "mx.example.net\n!192.0.2.1\n");
    }

    // Every config is written to the same conf path, so each call replaces the previous file.
    // Placeholders are resolved against root, which is why the expected lines can be built from
    // dir.file(...).
    void write_config(const std::string& text) { blackbox::write_file(conf, expand(text, root)); }

    // The lines of text.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        // Splits on '\n' only. A trailing newline adds no empty last line: "x\ny\n" gives "x" at
        // 0, then "y" at 2, and at becomes 4, the size. Text with no final newline keeps its last
        // piece, because find returns npos, substr takes the rest, and at jumps to the end.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

    // Compares whole lines exactly, so an expected "Mode v" is not satisfied by some longer line
    // that merely contains it.
    static bool has_line(const std::string& text, const std::string& line) {
        for (const std::string& l : lines(text)) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

    // dir is declared before root and conf, and members are initialised in declaration order. The
    // two strings below are therefore built from a directory that already exists; reordering them
    // would read dir before it is constructed.
    blackbox::temp_dir dir;
    std::string root = dir.path();
    std::string conf = dir.file("vellicor.conf");
};

TEST_F(config_command, PrintsTheSettingsWithoutSecrets) {
    // The file writes the UnsignedBounces value capitalised, while the report is expected to print
    // it in lower case. Domain holds two comma-separated entries, and the report counts them.
    write_config(
        "Socket unix:{dir}/milter.sock\nKeyFile {dir}/key\nKeyList {dir}/keylist\n"
        "Domain a.example,.b.example\nPeerList {dir}/peers\nSyslogFacility local3\n"
        "SignatureTTL 12\nMode v\nUnsignedBounces Refuse\nUnsignedBouncesFrom 2026-12-21\n"
        "UnsignedBouncesExempt {dir}/exempt\n");
    // Written before the tool runs, which is all that matters. Of its three lines the comment is
    // not counted, so the report says 2 entries.
    blackbox::write_file(dir.file("exempt"), "# never held\nabuse@*\nlists-*@example.org\n", 0644);
    const blackbox::outcome r = run_tool({"-c", conf, "config"});
    EXPECT_EQ(blackbox::describe(r.exit), exit_status(0));
    EXPECT_EQ(r.err, "");
    // Settings the file leaves out still appear, either with their default value or as a "# ...
    // not set" comment line.
    const std::vector<std::string> expected = {
        "AllSenders yes",
        "# AuthservID not set: the MTA's host name (macro j)",
        "Domain a.example,.b.example # 2 entries",
        "# DontSignMailTo not set",
        "# InternalHosts not set: the built-in list, 1 entry",
        "KeyFile " + dir.file("key"),
        "KeyList " + dir.file("keylist") + " # 1 retired key",
        "# KeyList key 3 " + dir.file("old.key"),
        "KeyVersion 0",
        "MilterDebug -1",
        "Mode v",
        "PeerList " + dir.file("peers") + " # 2 entries",
        "SendmailFormat no",
        "SignatureTTL 12",
        "Socket unix:" + dir.file("milter.sock"),
        "SyslogFacility local3",
        "UnsignedBounces refuse",
        "UnsignedBouncesExempt " + dir.file("exempt") + " # 2 entries",
        "UnsignedBouncesFrom 2026-12-21",
        "X-Header no",
    };
    for (const std::string& line : expected) {
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
    }
    // Every line a setting or a comment.
    for (const std::string& line : lines(r.out)) {
        EXPECT_TRUE(line.starts_with("# ") || (!line.empty() && line[0] >= 'A' && line[0] <= 'Z' &&
                                               line.find(' ') != std::string::npos))
            << line;
    }
    // The key files' contents must never reach the report, neither the current secret nor the
    // retired one.
    EXPECT_EQ(r.out.find("current-secret"), std::string::npos);
    EXPECT_EQ(r.out.find("old-secret"), std::string::npos);
}

TEST_F(config_command, ShowsTheRemovalOfResultsHeaders) {
    // The entry count shows what the filter reads.
    struct case_ {
        const char* name;
        std::string keys;
        std::vector<std::string> expected;
    };
    // Empty entries and blanks after commas are not counted: "mx.example.net,,.example.com" counts
    // as 2 entries.
    const case_ cases[] = {
        {"neither key", "", {"RemoveARAll no", "# RemoveARFrom not set"}},
        {"names and subdomains",
         "RemoveARAll yes\nRemoveARFrom mx.example.net,,.example.com\n",
         {"RemoveARAll yes", "RemoveARFrom mx.example.net,,.example.com # 2 entries"}},
        {"a list written with blanks",
         "RemoveARFrom mx.example.net, .example.com\n",
         {"RemoveARAll no", "RemoveARFrom mx.example.net, .example.com # 2 entries"}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        write_config("Socket unix:{dir}/milter.sock\nKeyFile {dir}/key\n" + c.keys);
        const blackbox::outcome r = run_tool({"-c", conf, "config"});
        EXPECT_EQ(blackbox::describe(r.exit), exit_status(0)) << r.err;
        for (const std::string& line : c.expected) {
            EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
        }
    }
}

TEST_F(config_command, OptionsWinOverTheFile) {
    blackbox::write_file(dir.file("other.key"), "other-secret\n", 0600);
    write_config(
        "Socket unix:{dir}/milter.sock\nKeyFile {dir}/key\nKeyVersion 2\nSignatureTTL 5\n"
        "SendmailFormat no\n");
    // -k, -v, -t and -x each override the file's KeyFile, KeyVersion, SignatureTTL and
    // SendmailFormat settings. -x turns the file's "no" into "yes".
    const blackbox::outcome r =
        run_tool({"-c", conf, "-k", dir.file("other.key"), "-v", "4", "-t", "9", "-x", "config"});
    EXPECT_EQ(blackbox::describe(r.exit), exit_status(0)) << r.err;
    for (const std::string& line :
         {"KeyFile " + dir.file("other.key"), std::string("KeyVersion 4"),
          std::string("SignatureTTL 9"), std::string("SendmailFormat yes")}) {
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
    }
}

TEST_F(config_command, FailsAsTheFilterWould) {
    blackbox::child_sweeper sweeper;  // should the filter ever get as far as serving
    // The keylist's first field is "x" where a key number is expected.
    blackbox::write_file(dir.file("bad-keylist"), expand("x {dir}/old.key\n", root), 0600);
    // Every case except the missing file gives a Socket, so each failure comes from the setting
    // under test and not from the Socket check that RequiresWhatTheFilterRequires covers.
    const std::string serve = "Socket unix:{dir}/milter.sock\nBackground no\n";
    struct case_ {
        const char* name;
        std::string config;  // none: no configuration file at all
        int status;
        std::string fragment;  // of the message
    };
    const case_ cases[] = {
        {"missing key file", serve + "KeyFile {dir}/missing.key\n", EX_UNAVAILABLE,
         "missing.key: fopen(): No such file or directory"},
        {"bad KeyList line", serve + "KeyFile {dir}/key\nKeyList {dir}/bad-keylist\n", EX_CONFIG,
         "bad-keylist: line 1: expected a key number 0-9 and a key file"},
        {"unknown SyslogFacility", serve + "KeyFile {dir}/key\nSyslogFacility bogus\n", EX_CONFIG,
         "unknown syslog facility `bogus'"},
        {"missing configuration file", "", EX_CONFIG, "configuration error at line 0"},
        {"bad KeyVersion", serve + "KeyFile {dir}/key\nKeyVersion 12\n", EX_CONFIG,
         "invalid key version"},
        {"bad UnsignedBounces", serve + "KeyFile {dir}/key\nUnsignedBounces bounce\n", EX_CONFIG,
         "invalid UnsignedBounces `bounce'"},
        {"missing exempt list", serve + "KeyFile {dir}/key\nUnsignedBouncesExempt {dir}/none\n",
         EX_UNAVAILABLE, "none: fopen(): No such file or directory"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed first so that the case with an empty config runs with no file at
        // all; every other case writes it again.
        std::filesystem::remove(conf);
        if (!c.config.empty()) {
            write_config(c.config);
        }
        const blackbox::outcome tool = run_tool({"-c", conf, "config"});
        blackbox::command filter_cmd;
        filter_cmd.program = VELLICOR_BINARY;
        // Because argv0 is "vellicor", the filter's messages begin "vellicor: ", and the tool's
        // stderr can be derived from the filter's below.
        filter_cmd.argv0 = "vellicor";
        filter_cmd.args = {"-c", conf};
        const blackbox::outcome filter = blackbox::run(filter_cmd);

        EXPECT_EQ(blackbox::describe(tool.exit), exit_status(c.status)) << tool.err;
        EXPECT_EQ(blackbox::describe(filter.exit), exit_status(c.status)) << filter.err;
        EXPECT_EQ(tool.out, "");
        EXPECT_NE(tool.err.find(c.fragment), std::string::npos) << tool.err;
        ASSERT_TRUE(filter.err.starts_with("vellicor: ")) << filter.err;
        // The tool must print exactly the filter's message with only the program name changed. For
        // example, "vellicor: X" from the filter must be matched by "vellicor-tag: X" from the
        // tool.
        EXPECT_EQ(tool.err, "vellicor-tag: " + filter.err.substr(std::string("vellicor: ").size()));
    }
}

// These checks are the tool's own, made after the file parses. The tool ends with EX_USAGE and a
// message naming the configuration path.
TEST_F(config_command, RequiresWhatTheFilterRequires) {
    struct case_ {
        const char* name;
        std::string config;
        std::string message;
    };
    const case_ cases[] = {
        {"no Socket", "KeyFile {dir}/key\n",
         "vellicor-tag: " + conf + ": no Socket given; the filter would not start\n"},
        {"no KeyFile", "Socket unix:{dir}/milter.sock\n",
         "vellicor-tag: " + conf + ": no KeyFile given; the filter would not start\n"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.config);
        const blackbox::outcome r = run_tool({"-c", conf, "config"});
        EXPECT_EQ(blackbox::describe(r.exit), exit_status(EX_USAGE));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

}  // namespace

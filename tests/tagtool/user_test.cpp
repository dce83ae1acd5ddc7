// vellicor-tag as root with a UserID, black-box: the files are read as that
// user, as every reload of the filter reads them, so a file only root can
// read fails the check with the message and exit status of the filter run
// with that user's rights. Without a UserID, or not as root, the tool reads
// with its own rights as before.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/types.h>
#include <sysexits.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/tagtool/tool.h"

namespace {

using namespace tagtool_test;

constexpr const char* user_name = "nobody";

TEST(config_as_user, ReadsTheFilesAsTheFilterUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching users needs root";
    }
    const passwd* pw = getpwnam(user_name);
    if (pw == nullptr) {
        GTEST_SKIP() << "no user " << user_name;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    blackbox::child_sweeper sweeper;  // should the filter ever get as far as serving

    // The user reaches the directory and owns the current key, as the
    // installation instructions have it; the retired key and the
    // configuration file change owner and mode by case.
    blackbox::temp_dir dir(0755);
    const std::string conf = dir.file("vellicor.conf");
    const std::string key = dir.file("key");
    const std::string old_key = dir.file("old.key");
    blackbox::write_file(key, "current-secret\n", 0600);
    ASSERT_EQ(chown(key.c_str(), uid, gid), 0);
    blackbox::write_file(dir.file("keylist"), "3 " + old_key + "\n", 0644);

    const std::string base = expand(
        "Socket unix:{dir}/milter.sock\nBackground no\nKeyFile {dir}/key\n"
        "KeyList {dir}/keylist\n",
        dir.path());
    const std::string as_user =
        "vellicor-tag: reading the files as user nobody (UserID), as the "
        "filter does after start-up\n";
    enum class filter_run { none, as_root, as_user };
    struct case_ {
        const char* name;
        std::string config;
        bool run_as_user;       // the tool itself started as the user
        bool old_key_readable;  // by the user: owned by it, else root's
        mode_t conf_mode;       // the configuration file is root's
        int status;
        std::string err;
        filter_run filter;  // the filter that ends with the same message
    };
    const case_ cases[] = {
        {"retired key only root can read", base + "UserID nobody\n", false, false, 0644,
         EX_UNAVAILABLE,
         as_user + "vellicor-tag: " + dir.file("keylist") + ": line 1: " + old_key +
             ": fopen(): Permission denied\n",
         filter_run::as_user},
        {"configuration only root can read", base + "UserID nobody\n", false, true, 0600, EX_CONFIG,
         as_user + "vellicor-tag: " + conf +
             ": configuration error at line 0: error reading configuration file: Permission "
             "denied\n",
         filter_run::as_user},
        {"everything readable by the user", base + "UserID nobody\n", false, true, 0644, 0, as_user,
         filter_run::none},
        {"no UserID: read as root", base, false, false, 0644, 0, "", filter_run::none},
        {"not root: read with the tool's rights", base + "UserID nobody\n", true, true, 0644, 0, "",
         filter_run::none},
        {"no such user", base + "UserID vellicor-no-such-user\n", false, true, 0644, EX_DATAERR,
         "vellicor-tag: no such user `vellicor-no-such-user'\n", filter_run::as_root},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        blackbox::write_file(conf, c.config, c.conf_mode);
        blackbox::write_file(old_key, "old-secret\n", 0600);
        ASSERT_EQ(
            chown(old_key.c_str(), c.old_key_readable ? uid : 0, c.old_key_readable ? gid : 0), 0);

        blackbox::command tool;
        tool.program = VELLICOR_TAG_BINARY;
        tool.argv0 = "vellicor-tag";
        tool.args = {"-c", conf, "config"};
        if (c.run_as_user) {
            tool.uid = uid;
            tool.gid = gid;
        }
        const blackbox::outcome r = blackbox::run(tool);
        EXPECT_EQ(blackbox::describe(r.exit), exit_status(c.status)) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.empty(), c.status != 0) << r.out;

        if (c.filter == filter_run::none) {
            continue;
        }
        // The filter started as the user reads its files with the rights a
        // reload has; started as root it looks the user up after reading.
        blackbox::command filter;
        filter.program = VELLICOR_BINARY;
        filter.argv0 = "vellicor";
        filter.args = {"-c", conf};
        if (c.filter == filter_run::as_user) {
            filter.uid = uid;
            filter.gid = gid;
        }
        const blackbox::outcome f = blackbox::run(filter);
        EXPECT_EQ(blackbox::describe(f.exit), exit_status(c.status)) << f.err;
        ASSERT_TRUE(f.err.starts_with("vellicor: ")) << f.err;
        EXPECT_TRUE(
            r.err.ends_with("vellicor-tag: " + f.err.substr(std::string("vellicor: ").size())))
            << r.err << f.err;
    }
}

}  // namespace

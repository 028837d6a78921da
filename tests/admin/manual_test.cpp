// kelvora-admin(1) renders without a single warning and has its sections.
#include <gtest/gtest.h>

#include <string>

#include "support/shell.h"

namespace {

// The page is read from the source tree, so the tests judge the file being edited, not an
// installed copy. The commands below put this path between single quotes, which keeps spaces in it
// from splitting the argument.
const std::string page = std::string(KELVORA_SOURCE_DIR) + "/man/kelvora-admin.1";

using shell::capture;
using shell::have;
using shell::Rendered;

TEST(AdminManual, RendersWithoutWarnings) {
    // GTEST_SKIP returns from the test, so a machine without groff reports a skip, not a failure.
    if (!have("groff")) GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    // Also as plain ASCII: the page holds no character that needs UTF-8.
    for (const char* device : {"utf8", "ascii"}) {
        // -z suppresses the formatted page and -ww turns on every warning; with 2>&1, what is
        // captured is groff's diagnostics alone.
        Rendered rendered =
            capture("LC_ALL=C.UTF-8 groff -man -T" + std::string(device) + " -ww -z '" + page + "' 2>&1");
        EXPECT_EQ(rendered.status, 0) << device;
        // groff can warn and still exit 0, so the status alone would not show a warning.
        EXPECT_EQ(rendered.out, "") << device;
    }
}

TEST(AdminManual, ManShowsItWithoutWarnings) {
    if (!have("man") || !have("groff")) GTEST_SKIP() << "man or groff is not installed (man-db, groff-base)";
    for (const char* locale : {"C.UTF-8", "C"}) {
        // The order of the redirections matters: stderr goes to the captured output first, and
        // only then is stdout dropped. The other way round both would go to /dev/null and the
        // check for empty output could not fail.
        Rendered rendered =
            capture("LC_ALL=" + std::string(locale) + " MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l '" + page +
                    "' 2>&1 >/dev/null");
        EXPECT_EQ(rendered.status, 0) << locale;
        EXPECT_EQ(rendered.out, "") << locale;
    }
}

TEST(AdminManual, HasEverySectionAndCommand) {
    if (!have("groff")) GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    // The -P options go to grotty and turn off escape sequences and overstriking. Otherwise a bold
    // heading could come out as N, backspace, N, and the plain searches below would miss it.
    Rendered rendered = capture("LC_ALL=C.UTF-8 groff -man -Tascii -P-cbou '" + page + "'");
    // Stops here on failure, so that a failed run does not also report every heading and text as
    // missing.
    ASSERT_EQ(rendered.status, 0);
    // The newline on both sides makes a heading match only as a whole line at the left margin:
    // "FILES" inside a sentence does not count.
    for (const char* heading :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "CHARACTER SET", "FILES", "EXIT STATUS", "CONCURRENCY",
          "SET-UP CHECK", "SPREADSHEETS", "FEEDS", "REMOVING EVERY ENTRY", "PROGRESS", "EXAMPLES", "SEE ALSO"})
        EXPECT_NE(rendered.out.find("\n" + std::string(heading) + "\n"), std::string::npos) << heading;
    for (const char* text : {"check list [--json]",
                             "repair list [--dry-run]",
                             "list.rejected",
                             "export list [--format format] [--owner account]",
                             "import list file [options]",
                             "remove list selection [--yes]",
                             "--skip-bad",
                             "--dry-run",
                             "--match field=text",
                             "--entry n",
                             "kelvora(1)",
                             "kelvora-door(1)",
                             "kelvora-admin doctor\n",
                             "export --raw",
                             "--all",
                             "--quiet",
                             "KELVORA_ADMIN_PROGRESS_AFTER_MS",
                             "--format feed --origin name",
                             "--allowed-signers",
                             "list.feeds"})
        EXPECT_NE(rendered.out.find(text), std::string::npos) << text;
}

}  // namespace

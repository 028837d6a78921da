// The manual page renders without a single warning and has its sections.
#include <gtest/gtest.h>

#include <string>

#include "support/shell.h"

namespace {

const std::string page = std::string(KELVORA_SOURCE_DIR) + "/man/kelvora.1";

using shell::capture;
using shell::have;
using shell::Rendered;

TEST(Manual, RendersWithoutWarnings) {
    if (!have("groff")) GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    // -ww: every warning; -z: format, but throw the output away.
    Rendered rendered = capture("LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z '" + page + "' 2>&1");
    EXPECT_EQ(rendered.status, 0);
    EXPECT_EQ(rendered.out, "");
}

TEST(Manual, ManShowsItWithoutWarnings) {
    if (!have("man") || !have("groff")) GTEST_SKIP() << "man or groff is not installed (man-db, groff-base)";
    Rendered rendered =
        capture("LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l '" + page + "' 2>&1 >/dev/null");
    EXPECT_EQ(rendered.status, 0);
    EXPECT_EQ(rendered.out, "");
}

TEST(Manual, HasEverySectionAndCommand) {
    if (!have("groff")) GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    Rendered rendered = capture("LC_ALL=C.UTF-8 groff -man -Tascii -P-cbou '" + page + "'");
    ASSERT_EQ(rendered.status, 0);
    for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "FILES", "ENVIRONMENT", "EXIT STATUS",
                                "CONCURRENCY AND CRASH SAFETY", "DIFFERENCES FROM THE DOS PROGRAM"})
        EXPECT_NE(rendered.out.find("\n" + std::string(heading) + "\n"), std::string::npos) << heading;
    for (const char* command : {"Add.", "View.", "Search.", "Print.", "Change.", "Delete.", "Quit:"})
        EXPECT_NE(rendered.out.find(command), std::string::npos) << command;
    EXPECT_NE(rendered.out.find("kelvora - a shared list"), std::string::npos);
}

}  // namespace

// The manual page renders without a single warning and has its sections.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string page = std::string(KELVORA_SOURCE_DIR) + "/man/kelvora.1";

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

struct Rendered {
    std::string out;
    int status = -1;
};

// Runs a shell command and gives what it writes on standard output.
Rendered capture(const std::string& command) {
    Rendered rendered;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return rendered;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) rendered.out.append(buffer, n);
    int raw = ::pclose(pipe);
    rendered.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return rendered;
}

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

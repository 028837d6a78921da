// The door's manual pages, kelvora(1) and kelvora-door(1), render without a
// single warning, have their sections and name the other pages; and the
// paths the README and docs/ point to exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell.h"

namespace {

using shell::capture;
using shell::have;
using shell::Rendered;

struct Page {
    const char* file;
    const char* name_line;              // the NAME line as rendered
    std::vector<const char*> headings;  // sections beside NAME, SYNOPSIS, DESCRIPTION and SEE ALSO
    std::vector<const char*> texts;     // what the page must say somewhere
    std::vector<const char*> see_also;  // the other pages it names
};

const std::vector<Page> pages = {
    {"kelvora.1",
     "kelvora - a shared list",
     {"COMMANDS", "FILES", "ENVIRONMENT", "EXIT STATUS", "CONCURRENCY AND CRASH SAFETY",
      "DIFFERENCES FROM THE DOS PROGRAM", "EXAMPLES"},
     {"Add.", "View.", "Search.", "Print.", "Change.", "Delete.", "Quit:", "KELVORA_CHARSET", "KELVORA_IDLE_SECONDS"},
     {"kelvora-admin(1)", "kelvora-door(1)"}},
    {"kelvora-door.1",
     "kelvora-door - start the kelvora door",
     {"CONFIGURATION", "ENVIRONMENT", "EXIT STATUS", "FILES", "EXAMPLES"},
     {"--connect host:port", "bridge = pty", "bridge = none", "make_home", "program", "charset", "idle", "KELVORA_CONF",
      "/etc/kelvora.conf"},
     {"kelvora(1)", "kelvora-admin(1)"}},
};

std::string path_of(const Page& page) { return std::string(KELVORA_SOURCE_DIR) + "/man/" + page.file; }

TEST(Manual, RendersWithoutWarnings) {
    if (!have("groff")) GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    // -ww: every warning; -z: format, but throw the output away. Also as
    // plain ASCII: the pages hold no character that needs UTF-8.
    for (const Page& page : pages)
        for (const char* device : {"utf8", "ascii"}) {
            Rendered rendered =
                capture("LC_ALL=C.UTF-8 groff -man -T" + std::string(device) + " -ww -z '" + path_of(page) + "' 2>&1");
            EXPECT_EQ(rendered.status, 0) << page.file << " " << device;
            EXPECT_EQ(rendered.out, "") << page.file << " " << device;
        }
}

TEST(Manual, ManShowsItWithoutWarnings) {
    if (!have("man") || !have("groff")) GTEST_SKIP() << "man or groff is not installed (man-db, groff-base)";
    for (const Page& page : pages)
        for (const char* locale : {"C.UTF-8", "C"}) {
            Rendered rendered =
                capture("LC_ALL=" + std::string(locale) + " MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l '" +
                        path_of(page) + "' 2>&1 >/dev/null");
            EXPECT_EQ(rendered.status, 0) << page.file << " " << locale;
            EXPECT_EQ(rendered.out, "") << page.file << " " << locale;
        }
}

TEST(Manual, HasEverySectionAndNamesTheOtherPages) {
    if (!have("groff")) GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    for (const Page& page : pages) {
        Rendered rendered = capture("LC_ALL=C.UTF-8 groff -man -Tascii -P-cbou '" + path_of(page) + "'");
        ASSERT_EQ(rendered.status, 0) << page.file;
        const std::string& out = rendered.out;
        std::vector<const char*> headings = {"NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"};
        headings.insert(headings.end(), page.headings.begin(), page.headings.end());
        for (const char* heading : headings)
            EXPECT_NE(out.find("\n" + std::string(heading) + "\n"), std::string::npos) << page.file << ": " << heading;
        for (const char* text : page.texts) EXPECT_NE(out.find(text), std::string::npos) << page.file << ": " << text;
        EXPECT_NE(out.find(page.name_line), std::string::npos) << page.file;
        std::size_t see_also = out.find("\nSEE ALSO\n");
        ASSERT_NE(see_also, std::string::npos) << page.file;
        std::string section = out.substr(see_also, out.find("\n\n\n", see_also + 1) - see_also);
        for (const char* other : page.see_also)
            EXPECT_NE(section.find(other), std::string::npos) << page.file << " does not name " << other;
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A moved or renamed file leaves the text that names it pointing nowhere.
TEST(Documentation, EveryPathItNamesExists) {
    namespace fs = std::filesystem;
    const fs::path root = KELVORA_SOURCE_DIR;
    std::vector<fs::path> texts = {root / "README.md", root / "CONTRIBUTING.md"};
    for (const auto& entry : fs::directory_iterator(root / "docs"))
        if (entry.path().extension() == ".md") texts.push_back(entry.path());
    ASSERT_GT(texts.size(), 3u);
    // [text](link) is relative to its file; `dir/...` in backquotes is
    // relative to the tree (a glob or a placeholder is not a path).
    const std::regex link(R"(\]\(([^)#]+)\))");
    const std::regex quoted(
        "`((?:bench|cmake|demo|docs|fuzz|man|scripts|src|tests|waffle)/[A-Za-z0-9_./+-]*|[A-Z]+\\.md|LICENSE)`");
    // What a run makes (/demo/run/, /bench/data/) is named in .gitignore.
    std::vector<std::string> made;
    std::istringstream ignored(read_file(root / ".gitignore"));
    for (std::string line; std::getline(ignored, line);)
        if (line.size() > 1 && line[0] == '/' && line.find('*') == std::string::npos) made.push_back(line.substr(1));
    auto is_made = [&made](const std::string& path) {
        for (const std::string& prefix : made)
            if (path.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    };
    for (const fs::path& text : texts) {
        std::string bytes = read_file(text);
        EXPECT_FALSE(bytes.empty()) << text;
        for (std::sregex_iterator it(bytes.begin(), bytes.end(), link), end; it != end; ++it)
            EXPECT_TRUE(fs::exists(text.parent_path() / (*it)[1].str())) << text << " links to " << (*it)[1];
        for (std::sregex_iterator it(bytes.begin(), bytes.end(), quoted), end; it != end; ++it)
            EXPECT_TRUE(is_made((*it)[1].str()) || fs::exists(root / (*it)[1].str())) << text << " names " << (*it)[1];
    }
}

}  // namespace

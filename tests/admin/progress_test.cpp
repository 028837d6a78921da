// The progress line: on a fake clock for when it shows, how often it is
// redrawn and that it is erased; end to end, shown when standard error is a
// terminal and absent, byte for byte, when it is a pipe.
#include "admin/progress.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// A pipe that the line is written to, and a clock the test moves.
struct Terminal {
    // -1 is no open descriptor; pipe2 fills in the read end at 0 and the write end at 1.
    int fds[2] = {-1, -1};
    std::chrono::steady_clock::time_point now{};
    // Without O_NONBLOCK, drain would wait for ever on an empty pipe, since the write end stays
    // open in this process.
    Terminal() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Terminal() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // The clock function keeps a pointer to this object, so a Terminal must outlive every Progress
    // made from its settings. The tests declare it first for that reason.
    admin::ProgressSettings settings(bool terminal = true) {
        admin::ProgressSettings s;
        s.fd = fds[1];
        s.terminal = terminal;
        s.now = [this] { return now; };
        return s;
    }
    std::string drain() {
        std::string text;
        char buffer[4096];
        // Read gives -1 once the pipe is empty, which ends the loop. Each drain therefore returns
        // just what was written since the one before.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
};

// Each update looked at the clock: enough calls that the next one does.
void updates(admin::Progress& progress, std::uint64_t entries, std::uint64_t bytes) {
    // All the calls carry the same numbers, so the text drawn does not depend on which of them
    // looks at the clock.
    for (int i = 0; i < 256; ++i) progress.update(entries, bytes);
}

TEST(Progress, ShowsAfterTheDelayRedrawsAFewTimesASecondAndErasesAtTheEnd) {
    Terminal t;
    {
        admin::Progress progress("export", 2000000, t.settings());
        updates(progress, 10, 1000);
        // 999 ms is the last moment of silence; the 1 ms added later makes exactly one second.
        t.now += 999ms;
        updates(progress, 20, 2000);
        EXPECT_EQ(t.drain(), "") << "shown before a second has passed";
        t.now += 1ms;
        // 500000 of 2000000 bytes is 25%, and a MB is a million bytes here, hence 0.5 of 2.0.
        updates(progress, 30, 500000);
        EXPECT_EQ(t.drain(), "\r\x1b[Kexport: 30 entries, 0.5 MB of 2.0 MB (25%)");
        // The line was drawn at 1000 ms. At 1100 ms a redraw is too early; the next 150 ms bring
        // it to exactly 250 ms after the draw.
        t.now += 100ms;
        updates(progress, 31, 600000);
        EXPECT_EQ(t.drain(), "") << "redrawn sooner than a quarter second";
        t.now += 150ms;
        // The count falls from 31 to 1 to get the singular "entry".
        updates(progress, 1, 1000000);
        EXPECT_EQ(t.drain(), "\r\x1b[Kexport: 1 entry, 1.0 MB of 2.0 MB (50%)");
        admin::clear_progress_line();
        EXPECT_EQ(t.drain(), "\r\x1b[K") << "other text must find the line erased";
        // Only 1 ms after the last draw: a clear has to cancel the quarter-second wait.
        t.now += 1ms;
        updates(progress, 2, 1200000);
        EXPECT_EQ(t.drain(), "\r\x1b[Kexport: 2 entries, 1.2 MB of 2.0 MB (60%)") << "drawn again after a clear";
    }
    // Leaving the block destroyed the Progress, and that alone must erase the line.
    EXPECT_EQ(t.drain(), "\r\x1b[K");
}

TEST(Progress, NothingWhenNotATerminalOrFinishedQuicklyOrSizeUnknown) {
    Terminal t;
    {
        // Ten seconds are well past the delay, so only the terminal flag keeps this one silent.
        admin::Progress progress("import", 100, t.settings(false));
        t.now += 10s;
        updates(progress, 5, 50);
    }
    {
        // The clock already stands at ten seconds but does not move again, so the delay must count
        // from the making of this object.
        admin::Progress progress("import", 100, t.settings());
        updates(progress, 5, 50);
    }
    EXPECT_EQ(t.drain(), "") << "a job of less than a second shows nothing, and erases nothing";
    // A total of 0 means the size is unknown: the line then has neither "of" nor a percentage.
    admin::Progress progress("import", 0, t.settings());
    t.now += 2s;
    updates(progress, 7, 3000000);
    progress.finish();
    // An update after finish must draw nothing, so the expected text ends with a single erase.
    progress.update(8, 4000000);
    EXPECT_EQ(t.drain(), "\r\x1b[Kimport: 7 entries, 3.0 MB\r\x1b[K");
}

// The real program with standard error on a pty and standard output on a
// pipe, the line shown at once; what each received.
e2e::Result admin_with_terminal_stderr(const e2e::Host& host, const std::vector<std::string>& args) {
    e2e::Options options;
    options.program = KELVORA_ADMIN_BIN;
    options.args = args;
    options.stderr_on_terminal = true;
    options.env["KELVORA_ADMIN_PROGRESS_AFTER_MS"] = "0";
    return e2e::run(host, "", options);
}

TEST(ProgressEndToEnd, OnATerminalShownAndErasedOnAPipeAbsent) {
    e2e::Host host;
    std::string list = e2e::list_bytes({e2e::sample_entry(1), e2e::sample_entry(2, "ann")});
    host.write("list", list);
    std::string expected_csv = admin_e2e::admin(host, {"export", "list", "--format", "csv"}).out;
    ASSERT_FALSE(expected_csv.empty());

    e2e::Result shown = admin_with_terminal_stderr(host, {"export", "list", "--format", "csv"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, expected_csv) << "the output holds nothing of the line";
    // The bytes done at the first entry are that entry's own length. The percentage is rounded
    // down: 100 of 210 bytes would show as 47%.
    std::size_t first = e2e::list_bytes({e2e::sample_entry(1)}).size();
    EXPECT_EQ(shown.err,
              "\r\x1b[Kexport: 1 entry, 0.0 MB of 0.0 MB (" + std::to_string(first * 100 / list.size()) + "%)\r\x1b[K")
        << "shown at the first entry (the delay is 0 here), then erased";

    e2e::Result removal = admin_with_terminal_stderr(host, {"remove", "list", "--owner", "ann", "--yes"});
    EXPECT_EQ(removal.status, 0) << removal.err;
    EXPECT_NE(removal.err.find("\r\x1b[Kremove: 1 entry, "), std::string::npos) << removal.err;

    host.write("more.csv", expected_csv);
    e2e::Result import = admin_with_terminal_stderr(host, {"import", "copy", "more.csv"});
    EXPECT_EQ(import.status, 0) << import.err;
    EXPECT_EQ(import.out, "Added 2 entries to copy.\n");
    // rfind with position 0 can match only at the very start, so no text may come before the line.
    EXPECT_EQ(import.err.rfind("\r\x1b[Kimport: 1 entry, ", 0), 0u) << import.err;
    EXPECT_EQ(import.err.substr(import.err.size() - 4), "\r\x1b[K") << import.err;
    // Exporting to CSV and importing into a new list gives back the same bytes.
    EXPECT_EQ(host.read("copy"), list);

    ::setenv("KELVORA_ADMIN_PROGRESS_AFTER_MS", "0", 1);
    admin_e2e::Run piped = admin_e2e::admin(host, {"export", "list", "--format", "json"});
    ::unsetenv("KELVORA_ADMIN_PROGRESS_AFTER_MS");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "") << "nothing of it when standard error is a pipe";
}

}  // namespace

// A command's messages: each part in its place, and a part left out leaves
// no separator behind; a failure names the file it concerns.
#include "admin/output.h"

#include <gtest/gtest.h>

namespace {

TEST(AdminMessage, EachPartInItsPlace) {
    struct Case {
        const char* what;
        // Filled by position: a list of leading parts, the subject, the reason, and what follows.
        // An empty string or list stands for a part left out.
        admin::Message message;
        std::string text;
    };
    // Parts are joined by ": ", except the last, which follows "; ". With two leading parts,
    // "feed.jsonl" and "nothing imported" each get their own ": " before the lock file's name. The
    // rows with gaps check that no separator is left at either end or doubled in the middle.
    const Case cases[] = {
        {"a reason alone", {{}, "", "out of memory", ""}, "out of memory"},
        {"about a file", {{}, "bbs.lst", "Permission denied", ""}, "bbs.lst: Permission denied"},
        {"and what follows", {{}, "in.csv", "not CSV", "nothing added"}, "in.csv: not CSV; nothing added"},
        {"what was not done first",
         {{"nothing removed"}, "bbs.lst", "No space left on device", ""},
         "nothing removed: bbs.lst: No space left on device"},
        {"every part",
         {{"nothing repaired"}, "bbs.lst", "Input/output error", "the list is as it was"},
         "nothing repaired: bbs.lst: Input/output error; the list is as it was"},
        {"what was not done, alone", {{"nothing removed"}, "", "", ""}, "nothing removed"},
        {"a file and what follows, no reason", {{}, "bbs.lst", "", "nothing added"}, "bbs.lst; nothing added"},
        {"the file whose work another file's failure stopped",
         {{"feed.jsonl", "nothing imported"}, "bbs.lst.lock", "Resource temporarily unavailable", ""},
         "feed.jsonl: nothing imported: bbs.lst.lock: Resource temporarily unavailable"},
        {"a file's line as its subject", {{}, "dir.lst:7", "no name", ""}, "dir.lst:7: no name"},
    };
    // EXPECT, not ASSERT, lets the remaining rows run after a mismatch; c.what names the row that
    // failed.
    for (const Case& c : cases) EXPECT_EQ(admin::message_text(c.message), c.text) << c.what;
}

TEST(AdminMessage, AFailureNamesTheFileItConcerns) {
    struct Case {
        const char* what;
        Status status;
        // Becomes the part after "; "; when empty, the text ends with the reason.
        std::string after;
        std::string text;
    };
    // The name given to status_message is only the default. The second row's status carries its
    // own path, so "bbs.lst.lock" takes the place of "bbs.lst" instead of being added to it; the
    // other two rows carry none and fall back to the list's name.
    const Case cases[] = {
        {"the list itself", failure(Status::Kind::io_error, "Input/output error"), "", "bbs.lst: Input/output error"},
        {"its lock file", with_path(failure(Status::Kind::busy, "another writer holds the lock"), "bbs.lst.lock"), "",
         "bbs.lst.lock: another writer holds the lock"},
        {"and what follows", changed_meanwhile(), "nothing removed",
         "bbs.lst: the list changed meanwhile; nothing removed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(admin::message_text(admin::status_message("bbs.lst", c.status, c.after)), c.text) << c.what;
    // Here the change was made and only a later step failed, so the text says "removed, but"
    // before the reason. The closing words about a power cut come from done_but itself: the caller
    // passes just the file, the deed and the reason.
    EXPECT_EQ(admin::message_text(admin::done_but("bbs.lst", "removed", "the directory could not be synced: EIO")),
              "bbs.lst: removed, but the directory could not be synced: EIO; the change may not survive a power cut");
}

}  // namespace

// The admin tool's writes on today's list code: where an append goes, and a
// removal in stretches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "e2e.h"
#include "file_io.h"
#include "list_writes.h"

namespace {

// These tests write list images to a host directory and run the admin tool's list functions on
// them in-process, without starting the tool. The append test checks which offset the search
// reports and what line end has to come first. The removal test passes entries by number, offset
// and bytes, then compares the outcome and the file with a list built from the entries kept.
TEST(AdminListWrites, WhereAnAppendGoes) {
    const std::string one = e2e::list_bytes({e2e::sample_entry(1)});
    // The offset falls after the last entry found before a partial one or a Ctrl-Z. Cutting two
    // bytes off the last entry still counts it as whole: the offset is then size - 2 and the
    // missing "\r\n" comes back in line_end.
    struct Case {
        std::string list;
        std::uint64_t offset;
        std::string line_end;
    } cases[] = {
        {"", 0, ""},
        {one, one.size(), ""},
        {one + one, 2 * one.size(), ""},
        {one + "Partial\r\n555\r\n", one.size(), ""},
        {one + "Partial", one.size(), ""},
        {one + "\x1a" + one, one.size(), ""},
        {"\x1a", 0, ""},
        {one.substr(0, one.size() - 2), one.size() - 2, "\r\n"},
        {one.substr(0, one.size() - 1), one.size() - 1, "\n"},
        {one.substr(0, one.size() - 2) + "\x1a"
                                         "x",
         one.size() - 2, "\r\n"},
    };
    e2e::Host host;
    for (const Case& c : cases) {
        host.write("list", c.list);
        Fd fd(open_retrying(host.path("list").c_str(), O_RDONLY));
        admin::InsertPoint point;
        ASSERT_TRUE(admin::find_insert_point(fd.get(), c.list.size(), point));
        EXPECT_EQ(point.offset, c.offset) << c.list.size();
        EXPECT_EQ(point.line_end, c.line_end) << c.list.size();
    }
}

TEST(AdminListWrites, RemovesInStretches) {
    std::vector<e2e::Entry> entries;
    for (int i = 0; i < 20; ++i) entries.push_back(e2e::sample_entry(i));
    const std::string list = e2e::list_bytes(entries) + "Partial\r\n";
    // Running sums of entry sizes: starts[i] is the byte offset of entry i, and the extra last
    // element is where "Partial" begins.
    std::vector<std::uint64_t> starts{0};
    for (const e2e::Entry& e : entries) starts.push_back(starts.back() + e2e::list_bytes({e}).size());
    // Covers two neighbours (1, 2), isolated entries, and the last whole entry, which borders the
    // partial one. The reported numbers are one higher: 2, 3, 9, 15, 20.
    std::vector<int> remove{1, 2, 8, 14, 19};  // 0-based
    std::vector<admin::ShownEntry> shown;
    for (int i : remove) shown.push_back({static_cast<std::uint64_t>(i + 1), starts[i], e2e::list_bytes({entries[i]})});
    std::vector<e2e::Entry> kept;
    for (int i = 0; i < 20; ++i)
        if (std::find(remove.begin(), remove.end(), i) == remove.end()) kept.push_back(entries[i]);
    // One stretch for all, or one for nearly every entry.
    for (std::uint64_t stretch : {admin::default_stretch, std::uint64_t{300}, std::uint64_t{1}}) {
        e2e::Host host;
        host.write("list", list);
        admin::RemoveOutcome done = admin::remove_entries_from_list(host.path("list"), shown, stretch);
        EXPECT_EQ(done.error, "") << stretch;
        EXPECT_EQ(done.removed, (std::vector<std::uint64_t>{2, 3, 9, 15, 20})) << stretch;
        EXPECT_TRUE(done.changed.empty()) << stretch;
        EXPECT_EQ(host.read("list"), e2e::list_bytes(kept) + "Partial\r\n") << stretch;
    }
}

}  // namespace

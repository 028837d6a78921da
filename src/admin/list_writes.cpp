// The one place where the admin tool writes the list. It stands on today's
// list code (ListLock, rewrite_list, ListStream) and is to be replaced by
// the list library's append and multi-edit rewrite when those exist.
#include "list_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "bbs_list.h"
#include "block_buffer.h"
#include "files.h"
#include "list_file_write.h"

namespace admin {

namespace {

constexpr std::size_t scan_size = std::size_t{256} * 1024;
constexpr char ctrl_z = 0x1A;

std::string lock_problem(const ListLock& lock) {
    return lock.busy() ? "the list is busy, try again in a moment" : lock.error();
}

// The bytes [from, to) of the list file as it is now.
bool read_range(const std::string& path, std::uint64_t from, std::uint64_t to, std::string& bytes) {
    Fd fd;
    std::string why;
    if (!open_regular(path, fd, why)) return false;
    bytes.resize(static_cast<std::size_t>(to - from));
    // A read may give fewer bytes than asked, so the loop goes on from done until the range is
    // full. On failure bytes keeps its full size with only part of it filled.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = pread_some(fd.get(), bytes.data() + done, bytes.size() - done, from + done);
        if (n < 0) return false;
        // Reaching the end of the file is no error to the read and sets no errno, yet the caller
        // builds its message from errno, so one is put there.
        if (n == 0) {
            errno = EIO;  // shorter than under the lock a moment ago
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A new file's name lives in its directory, which an fsync of the file alone need not write out.
// "list" gives ".", "/list" gives "/" and "a/b/list" gives "a/b". A failure here is not reported.
void sync_directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Fd directory(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.ok()) ::fsync(directory.get());
}

}  // namespace

// Counts LFs block by block, up to size or the first Ctrl-Z, then chooses where new entries can
// start without running into an unfinished one. False means a read failed, with point untouched.
// An empty file gives offset 0 and no line_end.
bool find_insert_point(int fd, std::uint64_t size, InsertPoint& point) {
    BlockBuffer buffer(scan_size);
    std::uint64_t lines = 0;
    std::uint64_t last_line_start = 0;  // after the last LF
    std::uint64_t whole_end = 0;        // after the last whole entry
    std::uint64_t offset = 0;
    char last = '\n';
    while (offset < size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, scan_size));
        ssize_t n = pread_some(fd, buffer.get(), want, offset);
        if (n < 0) return false;
        if (n == 0) break;
        const char* data = buffer.get();
        std::size_t length = static_cast<std::size_t>(n);
        const void* z = std::memchr(data, ctrl_z, length);
        // Only the bytes before a Ctrl-Z count: an LF after it would throw off the count of lines
        // that tells whole entries from partial ones.
        std::size_t end = z ? static_cast<std::size_t>(static_cast<const char*>(z) - data) : length;
        for (const char* at = data;
             (at = static_cast<const char*>(std::memchr(at, '\n', end - static_cast<std::size_t>(at - data))));) {
            ++at;
            ++lines;
            last_line_start = offset + static_cast<std::uint64_t>(at - data);
            if (lines % field_count == 0) whole_end = last_line_start;
        }
        // Carried from block to block: when a Ctrl-Z is the first byte of a block, end is 0 and
        // the line's last byte is the one from the block before.
        if (end > 0) last = data[end - 1];
        offset += end;
        if (z) break;
    }
    bool tail = offset > last_line_start;
    point.line_end.clear();
    if (!tail && lines % field_count == 0) {
        point.offset = offset;
    } else if (tail && lines % field_count == field_count - 1) {
        // The entry lacks nothing but its final line end, so it is completed: after "abc" come CR
        // and LF, after "abc" and a CR just the LF, or the line would end in two CRs.
        point.offset = offset;
        point.line_end = last == '\r' ? "\n" : "\r\n";
    } else {
        // More than a line end is missing, so new entries go in front of the partial one; with no
        // whole entry before it that is offset 0.
        point.offset = whole_end;
    }
    return true;
}

// The lock is taken before the size is read and held until return, so the insert point still fits
// when the bytes go in, as far as other writers take the lock too. The text of entries goes in
// verbatim: whole entries with their line ends are up to the caller.
WriteOutcome add_entries(const std::string& path, std::string_view entries) {
    WriteOutcome outcome;
    ListLock lock(path);
    if (!lock.held()) {
        outcome.error = lock_problem(lock);
        return outcome;
    }
    // O_CREAT makes a missing list an empty one, which takes the append path below. O_NONBLOCK
    // keeps the open from waiting on a special file, which the S_ISREG check then turns away.
    Fd list(open_retrying(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!list.ok()) {
        outcome.error = error_text(errno);
        return outcome;
    }
    struct stat info;
    if (::fstat(list.get(), &info) != 0) {
        outcome.error = error_text(errno);
        return outcome;
    }
    if (!S_ISREG(info.st_mode)) {
        outcome.error = "not a regular file";
        return outcome;
    }
    std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    InsertPoint point;
    if (!find_insert_point(list.get(), size, point)) {
        outcome.error = error_text(errno);
        return outcome;
    }
    std::string bytes = point.line_end;
    bytes.append(entries);

    // Appending works only at the very end. With 500 bytes and a Ctrl-Z at offset 499 the point is
    // 499, so the list has to be rewritten from there.
    if (point.offset < size) {
        // Before a partial entry or a Ctrl-Z: the bytes after stay as they are.
        list.reset();
        RewriteResult done = rewrite_list(lock, point.offset, "", bytes);
        if (done.status == RewriteStatus::ok) {
            outcome.ok = true;
        } else {
            outcome.error =
                done.status == RewriteStatus::changed ? "the list changed meanwhile, try again" : done.error;
        }
        return outcome;
    }

    if (write_all(list.get(), bytes.data(), bytes.size()) && ::fsync(list.get()) == 0) {
        if (size == 0) sync_directory_of(path);  // it may have been created just now
        outcome.ok = true;
        return outcome;
    }
    // The message is taken before ftruncate can overwrite errno. Cutting back to the old size
    // drops whatever part of the bytes was written, which could otherwise stand as a partial
    // entry.
    outcome.error = error_text(errno);
    if (::ftruncate(list.get(), static_cast<off_t>(size)) != 0)
        outcome.error += "; the list could not be cut back: " + error_text(errno);
    return outcome;
}

// A number lands in removed once its stretch is rewritten, and in changed when its entry no longer
// matches. After a failed stretch the remaining confirmed entries land in neither, so an error can
// come with a non-empty removed.
RemoveOutcome remove_entries_from_list(const std::string& path, const std::vector<ShownEntry>& entries,
                                       std::uint64_t stretch_limit) {
    RemoveOutcome outcome;
    ListLock lock(path);
    if (!lock.held()) {
        outcome.error = lock_problem(lock);
        return outcome;
    }

    // Under the lock, which of them still start an entry with the same bytes.
    std::map<std::uint64_t, const ShownEntry*> by_offset;
    // Of two entries with the same offset the later one stays in the map; the earlier is then
    // reported as changed.
    for (const ShownEntry& entry : entries) by_offset[entry.offset] = &entry;
    std::vector<const ShownEntry*> confirmed;
    {
        Fd probe;
        std::string why;
        ListStream fp1;
        if (!open_regular(path, probe, why) || !fp1.open(path)) {
            outcome.error = why.empty() ? path + ": cannot be read" : why;
            return outcome;
        }
        BBS bbs;
        while (!fp1.at_end()) {
            read_bbs_lines(fp1);
            if (fp1.at_end()) break;
            auto found = by_offset.find(fp1.entry_start());
            if (found == by_offset.end()) continue;
            const ShownEntry& shown = *found->second;
            if (fp1.entry_end() - fp1.entry_start() == shown.bytes.size() && fp1.entry_bytes() == shown.bytes)
                confirmed.push_back(&shown);
        }
    }
    for (const ShownEntry& entry : entries)
        if (std::find(confirmed.begin(), confirmed.end(), &entry) == confirmed.end())
            outcome.changed.push_back(entry.number);

    // The entries go in stretches of the list, each replaced by one rewrite
    // of its bytes less the entries: from the last stretch to the first, so
    // that the offsets before stay right. A stretch is held in memory twice.
    std::sort(confirmed.begin(), confirmed.end(),
              [](const ShownEntry* a, const ShownEntry* b) { return a->offset < b->offset; });
    std::vector<std::pair<std::size_t, std::size_t>> stretches;  // [first, last] in confirmed
    for (std::size_t i = 0; i < confirmed.size(); ++i) {
        std::uint64_t end = confirmed[i]->offset + confirmed[i]->bytes.size();
        // The span runs from the stretch's first entry to this one's end, kept bytes included.
        // With a limit of 1000 and 100-byte entries at 0, 500 and 950, the ends 600 and 1050 put
        // the third in a new stretch. An entry longer than the limit still gets a stretch of its
        // own.
        if (!stretches.empty() && end - confirmed[stretches.back().first]->offset <= stretch_limit)
            stretches.back().second = i;
        else
            stretches.emplace_back(i, i);
    }
    for (auto stretch = stretches.rbegin(); stretch != stretches.rend(); ++stretch) {
        const ShownEntry* first = confirmed[stretch->first];
        const ShownEntry* last = confirmed[stretch->second];
        std::uint64_t from = first->offset;
        std::uint64_t to = last->offset + last->bytes.size();
        std::string bytes;
        if (!read_range(path, from, to, bytes)) {
            outcome.error = error_text(errno);
            break;
        }
        std::string kept;
        std::uint64_t at = from;
        // Copies the gaps between the entries. For entries at 100 to 150 and 200 to 250, the first
        // pass copies nothing and the second the 50 bytes from 150. Nothing is left after the
        // loop, as the last entry ends at to.
        for (std::size_t i = stretch->first; i <= stretch->second; ++i) {
            kept.append(bytes, static_cast<std::size_t>(at - from),
                        static_cast<std::size_t>(confirmed[i]->offset - at));
            at = confirmed[i]->offset + confirmed[i]->bytes.size();
        }
        RewriteResult done = rewrite_list(lock, from, bytes, kept);
        if (done.status != RewriteStatus::ok) {
            outcome.error = done.status == RewriteStatus::changed ? "the list changed under the lock" : done.error;
            break;
        }
        for (std::size_t i = stretch->first; i <= stretch->second; ++i) outcome.removed.push_back(confirmed[i]->number);
    }
    // The stretches ran from last to first, so the numbers were gathered out of order.
    std::sort(outcome.removed.begin(), outcome.removed.end());
    std::sort(outcome.changed.begin(), outcome.changed.end());
    return outcome;
}

}  // namespace admin

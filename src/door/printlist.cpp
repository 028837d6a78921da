#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <waffle/waffle.h>

#include "base/block_buffer.h"
#include "base/fd.h"
#include "config/door_config.h"
#include "door/commands.h"
#include "door/console.h"
#include "door/get_input.h"
#include "door/sysop_log.h"
#include "list/entry_layout.h"
#include "list/file_system.h"
#include "list/list_reader.h"
#include "list/list_status.h"

namespace {

constexpr std::size_t fname_length = 12;
constexpr std::size_t write_block_size = std::size_t{256} * 1024;

// The printed list, written through one large buffer. The first failed
// write is kept; nothing more is written after it.
class PrintedFile {
public:
    PrintedFile() : buffer_(write_block_size + layout_size_limit) {}

    /// Only a regular file, never through a symbolic link: the caller's home
    /// may hold a link to a file the caller could not open, or a FIFO.
    Status open(const std::string& path) {
        struct stat info;
        int fd = open_regular(system_files(), path, O_WRONLY | O_APPEND | O_NOFOLLOW, 0, info);
        if (fd < 0 && errno == ENOENT)
            fd = open_regular(system_files(), path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, info);
        if (fd < 0) return open_failure(errno);
        fd_.reset(fd);
        return Status::success();
    }

    /// Adds text, every "\n" as CR LF.
    void add(const std::string& text) {
        for (char c : text) {
            if (c == '\n') put('\r');
            put(c);
        }
    }

    /// Adds the layout of the entry fp1 read last, in the caller's set.
    void add_layout(const ListReader& fp1) {
        if (console::charset() == console::Charset::cp437) {
            used_ = static_cast<std::size_t>(layout_entry(fp1, buffer_.get() + used_) - buffer_.get());
            if (used_ >= write_block_size) write_out();
            return;
        }
        char layout[layout_size_limit];
        char* end = layout_entry(fp1, layout);
        encoded_.clear();
        console::encode_for_caller(std::string_view(layout, static_cast<std::size_t>(end - layout)), encoded_);
        for (char c : encoded_) put(c);
    }

    /// Writes out what is held and closes; the first failure of a write or
    /// of the close.
    Status finish() {
        write_out();
        if (fd_.close() != 0 && status_.ok()) status_ = status_from_errno(errno);
        return status_;
    }

    bool failed() const { return !status_.ok(); }

private:
    void put(char c) {
        buffer_.get()[used_++] = c;
        if (used_ >= write_block_size) write_out();
    }

    void write_out() {
        if (status_.ok() && !write_all(fd_.get(), buffer_.get(), used_)) status_ = status_from_errno(errno);
        used_ = 0;
    }

    Fd fd_;
    Status status_;
    BlockBuffer buffer_;
    std::size_t used_ = 0;
    std::string encoded_;
};

// The date as "Sun Jan 05 14:03:09 1992\n", with English names whatever the
// locale says.
std::string date_text(const std::tm& t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %4d\n", days[(t.tm_wday % 7 + 7) % 7],
                  months[(t.tm_mon % 12 + 12) % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return text;
}

bool path_exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::string why_missing(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? "found" : std::strerror(errno);
}

void writebbs(const std::string& account, const std::string& listname, const std::string& fname) {
    PrintedFile ofp;
    Status opened = ofp.open(fname);
    if (!opened.ok()) {
        log_for_sysop(account, fname, "the printed file cannot be opened: " + opened.text);
        console::print_host_text("Couldn't open " + fname + "\n");
        return;
    }
    ListReader fp1;
    opened = fp1.open(listname);
    if (!opened.ok()) {
        log_for_sysop(account, listname, "the list cannot be read for Print: " + opened.text);
        console::print_host_text("Couldn't open " + listname + "\n");
        return;
    }

    std::time_t secsnow = std::time(nullptr);
    std::tm timenow{};
    localtime_r(&secsnow, &timenow);
    ofp.add(
        "                   Ostrevane\n"
        "                         A shared list of bulletin boards\n"
        "                         printed for the caller\n"
        "\n"
        "Printed " +
        date_text(timenow) + "\n\n");

    while (!ofp.failed() && fp1.next()) ofp.add_layout(fp1);
    Status written = ofp.finish();
    if (!written.ok()) console::print_host_text("Couldn't write to " + fname + ": " + written.text + "\n");
}

}  // namespace

void printlist(const CommandLine& args) {
    console::print("What file name would you like to print to?\n");
    std::string fname = getinput(fname_length);
    if (fname.find_first_of(":?*\\/") != std::string::npos) {
        console::print("\n\nIllegal character in filename!\n\n");
        return;
    }
    std::string dirname = getwaffle("user");
    if (dirname.empty()) {
        const char* waffle = std::getenv("WAFFLE");
        log_for_sysop(args.u_account, waffle ? waffle : "WAFFLE",
                      waffle ? "no users directory: the static file cannot be read or has no \"user :\" line"
                             : "no users directory: WAFFLE is not set");
        console::print("I don't believe this is a Waffle system!\n");
        return;
    }
    // Only a plain account names a home directory: no path may leave the
    // users directory.
    dirname += "/" + args.u_account;
    if (!door_config::names_home(args.u_account) || !path_exists(dirname)) {
        log_for_sysop(args.u_account, dirname,
                      "no home directory for Print: " + (door_config::names_home(args.u_account)
                                                             ? why_missing(dirname)
                                                             : std::string("not a plain account name")));
        console::print("Couldn't access your directory\n");
        return;
    }
    // The file's name is in the caller's set, as the file's text is.
    std::string name;
    console::encode_for_caller(fname, name);
    dirname += "/" + name;
    if (path_exists(dirname))
        console::print_host_text("Appending to file " + dirname + "\n");
    else
        console::print_host_text("Writing to file " + name + "\n");
    writebbs(args.u_account, args.listname, dirname);
}

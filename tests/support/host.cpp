/*
 * Makes a temporary directory, gives tests access to it by relative path, and deletes the whole
 * tree when the object goes. Paths are joined to the directory as they are given. Walks down the
 * tree use lstat, so a symbolic link is treated as itself and not followed out of the directory.
 */
#include "support/host.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace e2e {
namespace {

// A directory is first given mode 0700, since a test may have left it unreadable and its contents
// could then not be listed or removed. A path that is already gone is skipped.
void remove_tree(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        ::chmod(path.c_str(), 0700);
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* item = readdir(dir)) {
                std::string name = item->d_name;
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Keys are built on the way down: "a" and then "b" gives "a/b", with an empty relative standing
// for the root. Links, sockets and other special files are left out.
void list_files(const std::string& root, const std::string& relative, std::map<std::string, std::string>& out) {
    std::string full = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(full.c_str());
    if (!dir) return;
    while (dirent* item = readdir(dir)) {
        std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        std::string child = relative.empty() ? name : relative + "/" + name;
        struct stat info;
        if (lstat((root + "/" + child).c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            list_files(root, child, out);
        } else if (S_ISREG(info.st_mode)) {
            std::ifstream in(root + "/" + child, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            out[child] = bytes.str();
        }
    }
    closedir(dir);
}

}  // namespace

Host::Host(Reach reach) {
    // $TMPDIR may be private to its user, so others get the system's own.
    const char* base = std::getenv("TMPDIR");
    if (reach == Reach::everyone || !base || !*base) base = "/tmp";
    std::string pattern = std::string(base) + "/kelvora-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // null byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed in " + std::string(base));
    dir_ = buffer.data();
    // mkdtemp creates the directory with mode 0700, which other users could not enter.
    if (reach == Reach::everyone && ::chmod(dir_.c_str(), 0755) != 0) throw std::runtime_error("chmod " + dir_);
}

Host::~Host() { remove_tree(dir_); }

void Host::write(const std::string& relative, const std::string& bytes) const {
    std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string Host::read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool Host::exists(const std::string& relative) const {
    struct stat info;
    // With lstat a link whose target is missing still counts as existing.
    return ::lstat(path(relative).c_str(), &info) == 0;
}

void Host::mkdir(const std::string& relative) const { ::mkdir(path(relative).c_str(), 0755); }

bool Host::copy_in(const std::string& source, const std::string& relative, unsigned mode) const {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Closing flushes the last bytes, so a failed write shows in the check of out below.
    out.close();
    return in && out && ::chmod(path(relative).c_str(), static_cast<mode_t>(mode)) == 0;
}

std::string Host::why_others_cannot_reach() const {
    // From "/tmp/x" this checks "/tmp/x" and "/tmp", then stops at the empty string, which is why
    // "/" has its own check after the loop.
    for (std::string dir = dir_; !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
        struct stat info;
        if (::stat(dir.c_str(), &info) != 0) return dir + " cannot be read";
        if (!(info.st_mode & S_IXOTH)) return dir + " may not be searched by other users";
    }
    struct stat root;
    if (::stat("/", &root) != 0 || !(root.st_mode & S_IXOTH)) return "/ may not be searched by other users";
    return "";
}

std::map<std::string, std::string> Host::files() const {
    std::map<std::string, std::string> out;
    list_files(dir_, "", out);
    return out;
}

}  // namespace e2e

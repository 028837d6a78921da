/*
 * Gives the fuzz targets one scratch directory per process and helpers that read, replace and
 * clear files. The directory is made on the first call of scratch_dir(), remembered in made_dir
 * and deleted by an exit handler. A failed write or a broken check ends in fail(), and since
 * abort() runs no exit handlers, such a run leaves its scratch files in place.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {
namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW* ftw) {
    // Level 0 is the directory the walk began at, which empty_dir keeps.
    if (ftw->level == 0) return 0;
    return ::remove(path);
}

int remove_all(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

std::string made_dir;

void remove_scratch() {
    if (!made_dir.empty()) nftw(made_dir.c_str(), remove_all, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& scratch_dir() {
    if (made_dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp writes the final name over the X's, so it needs this string's own buffer.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvora-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) fail("mkdtemp", std::strerror(errno));
        made_dir = pattern;
        std::atexit(remove_scratch);
    }
    return made_dir;
}

std::string scratch(const std::string& name) { return scratch_dir() + "/" + name; }

void write_file(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open for writing", path + ": " + std::strerror(errno));
    std::size_t done = 0;
    // write may take fewer bytes than asked, so each round goes on from done.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write", path + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string read_file(const std::string& path) {
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop like the end of the file and returns what was read so far.
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS keeps the
// walk from following symbolic links.
void empty_dir(const std::string& dir) { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "\nfuzz invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace fuzz

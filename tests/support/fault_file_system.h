// A file system in memory for the list writer's crash tests: it keeps what
// each file and the directory hold now and what was last synced, and at a
// chosen call it loses power: that call and every later one fail and change
// nothing, and what the disk then holds can be read back four ways.
#ifndef KELVORA_TESTS_SUPPORT_FAULT_FILE_SYSTEM_H
#define KELVORA_TESTS_SUPPORT_FAULT_FILE_SYSTEM_H

#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "list/file_system.h"

class FaultFileSystem : public FileSystem {
public:
    /// One directory, dir, holding regular files only.
    explicit FaultFileSystem(std::string dir = "/board");

    /// A file that is on disk already: written and synced, its name too;
    /// mode and inode 0: those a new file gets.
    void put(const std::string& name, const std::string& bytes, mode_t mode = 0, std::uint64_t inode = 0);

    /// A change made by another program, by hand: the file's bytes become
    /// bytes in place (the same inode), its ctime set by the clock, or left
    /// as it was (as by a file system that keeps no ctime, or a clock set back).
    void edit(const std::string& name, const std::string& bytes, bool keep_ctime = false);
    /// Another program puts a new file in place of name (a new inode), with
    /// the old one's ctime when asked.
    void replace(const std::string& name, const std::string& bytes, bool keep_ctime = false);
    /// What name holds now, as the running system sees it.
    std::string read(const std::string& name) const;
    /// The file system's timestamp clock moves on with every change unless
    /// it is held still: then every change falls in the same tick.
    void hold_clock(bool held) { clock_held_ = held; }
    /// The sysop sets the clock back by ticks: the next changes get ctimes
    /// earlier than those already given.
    void set_clock_back(long ticks) { clock_ -= ticks; }
    /// chown and chmod by hand, which change the ctime as they do.
    void set_owner(const std::string& name, uid_t owner, gid_t group);
    void set_mode(const std::string& name, mode_t mode);
    /// The directory cannot be opened (EACCES), as one of mode 0300 for
    /// its owner: so it cannot be synced.
    void refuse_directory_open(bool refused) { refuse_directory_ = refused; }
    /// copy_file_range fails with EXDEV, as between two file systems.
    void refuse_kernel_copy(bool refused) { refuse_copy_ = refused; }
    /// How many calls named what were made ("pread /board/list").
    long count(const std::string& what) const;
    /// The writing to disk started on name, in the order asked: each
    /// range's offset and size.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writebacks(const std::string& name) const;

    /// Power is lost just before call number `call` (0 is the first); -1: never.
    void lose_power_at(long call) { crash_at_ = call; }
    long calls() const { return calls_; }
    bool lost_power() const { return lost_power_; }

    /// What a new process would find at name after the power came back:
    /// unsynced data kept or lost, unsynced changes to the directory kept
    /// or lost. nullopt when there is no file of that name. Without a power
    /// loss, the state at the end.
    std::optional<std::string> after_power_loss(const std::string& name, bool data_kept, bool names_kept) const;
    /// The inode number and mode of what name then is.
    std::optional<std::pair<std::uint64_t, mode_t>> file_after_power_loss(const std::string& name,
                                                                          bool names_kept) const;

    /// Every call made, as "open /board/list", for a failure's message.
    const std::vector<std::string>& log() const { return log_; }

    int open(const std::string& path, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t pread(int fd, char* buffer, std::size_t size, std::uint64_t offset) override;
    ssize_t write(int fd, const char* data, std::size_t size) override;
    ssize_t copy_file_range(int in, std::uint64_t in_offset, int out, std::size_t size) override;
    int fgetxattr(int fd, const std::string& name, std::string& value) override;
    int fsetxattr(int fd, const std::string& name, const std::string& value) override;
    int fsync(int fd) override;
    int start_writeback(int fd, std::uint64_t offset, std::uint64_t size) override;
    int ftruncate(int fd, std::uint64_t size) override;
    int fstat(int fd, struct stat& info) override;
    int fchown(int fd, uid_t owner, gid_t group) override;
    int fchmod(int fd, mode_t mode) override;
    int set_blocking(int fd) override;
    int flock(int fd, int operation) override;
    int rename(const std::string& from, const std::string& to) override;
    int unlink(const std::string& path) override;
    int lstat(const std::string& path, struct stat& info) override;
    int readlink(const std::string& path, std::string& target) override;
    int realpath(const std::string& path, std::string& resolved) override;

private:
    struct Inode {
        std::string data;    // as the running system sees it
        std::string synced;  // as the disk holds it
        mode_t mode = 0644;  // a new file's, less a umask of 022
        uid_t owner = ::geteuid();
        gid_t group = ::getegid();
        ino_t inode = 0;
        long changed = 0;                               // ctime, in ticks of the clock
        std::map<std::string, std::string> attributes;  // kept as set, as a journal would
    };
    using Names = std::map<std::string, std::shared_ptr<Inode>>;
    struct Open {
        std::shared_ptr<Inode> inode;  // null for the directory
        bool append = false;
        bool writable = false;
        std::uint64_t offset = 0;
        std::string name;
    };

    // Counts the call; false (errno EIO) once the power is lost.
    bool powered(const std::string& what);
    std::string name_of(const std::string& path) const;  // "" when not in dir
    Open* open_file(int fd);
    std::shared_ptr<Inode> new_inode();
    void touch(Inode& inode);
    void stat_of(const Inode& inode, struct stat& info) const;

    std::string dir_;
    Names names_;
    Names synced_names_;
    std::map<int, Open> open_;
    int next_fd_ = 100;
    long calls_ = 0;
    long crash_at_ = -1;
    bool lost_power_ = false;
    long clock_ = 1;
    bool clock_held_ = false;
    bool refuse_copy_ = false;
    bool refuse_directory_ = false;
    ino_t next_inode_ = 1;
    std::vector<std::string> log_;
};

#endif

// How far a long admin job has come, on the sysop's terminal: a line on
// standard error, shown once the job has run for about a second, redrawn a
// few times a second and erased at the end. Nothing at all when standard
// error is not a terminal, so logs and pipes never see it.
#ifndef KELVORA_ADMIN_PROGRESS_H
#define KELVORA_ADMIN_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace admin {

struct ProgressSettings {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    int fd = 2;
    bool terminal = false;  ///< whether fd is a terminal: nothing is shown otherwise
    std::chrono::milliseconds after{1000};
    std::chrono::milliseconds every{250};
    Clock now = [] { return std::chrono::steady_clock::now(); };
};

/// Standard error's: a terminal or not. KELVORA_ADMIN_PROGRESS_AFTER_MS, a
/// test hook, sets how long a job runs before the line shows.
ProgressSettings progress_settings();

/// One job's line. update() is cheap enough to call for every entry: it
/// looks at the clock only now and then.
class Progress {
public:
    /// job names the line ("export"); total_bytes is the list's size, 0 when unknown.
    explicit Progress(std::string job, std::uint64_t total_bytes = 0, ProgressSettings settings = progress_settings());
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(std::uint64_t entries, std::uint64_t bytes) {
        entries_ = entries;
        bytes_ = bytes;
        if (settings_.terminal && ++calls_ >= next_check_) {
            next_check_ = calls_ + check_every;
            tick();
        }
    }
    /// Erases the line; nothing more is shown.
    void finish();

private:
    friend void clear_progress_line();
    static constexpr std::uint64_t check_every = 256;
    void tick();
    void draw();

    std::string job_;
    std::uint64_t total_;
    ProgressSettings settings_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point drawn_at_;
    std::uint64_t calls_ = 0;
    std::uint64_t next_check_ = 1;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
    bool finished_ = false;
    bool visible_ = false;
};

/// Erases the line of the job that runs, if one shows, before other text
/// goes to the terminal; it is drawn again at its next update.
void clear_progress_line();

}  // namespace admin

#endif

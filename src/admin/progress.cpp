/*
 * Draws, redraws and erases a job's one status line. The header's update calls tick now and then,
 * tick decides by the clock whether to draw, and shown_line remembers whose line is on the
 * terminal, so that clear_progress_line can erase it before other text. That pointer is shared
 * without a lock, so the calls belong on one thread.
 */
#include "admin/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/fd.h"

namespace admin {

namespace {

Progress* shown_line = nullptr;  // the one whose line is on the terminal
constexpr char erase_line[] = "\r\x1b[K";

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

ProgressSettings progress_settings() {
    ProgressSettings settings;
    settings.terminal = ::isatty(settings.fd) == 1;
    if (const char* after = std::getenv("KELVORA_ADMIN_PROGRESS_AFTER_MS")) {
        char* end = nullptr;
        long ms = std::strtol(after, &end, 10);
        // The whole value must be a number from 0 up: 250 gives 250 ms, while 250x keeps the
        // default.
        if (end != after && *end == '\0' && ms >= 0) settings.after = std::chrono::milliseconds(ms);
    }
    return settings;
}

Progress::Progress(std::string job, std::uint64_t total_bytes, ProgressSettings settings)
    : job_(std::move(job)), total_(total_bytes), settings_(std::move(settings)) {
    if (settings_.terminal) started_ = settings_.now();
}

void Progress::tick() {
    if (finished_) return;
    auto now = settings_.now();
    if (now - started_ < settings_.after) return;
    // A line erased for other text is redrawn without waiting out the interval.
    if (visible_ && now - drawn_at_ < settings_.every) return;
    drawn_at_ = now;
    draw();
}

void Progress::draw() {
    std::string line =
        erase_line + job_ + ": " + std::to_string(entries_) + (entries_ == 1 ? " entry, " : " entries, ");
    // 5 MB of 20 MB shows 25%; bytes beyond the total show no percentage.
    if (total_ > 0 && bytes_ <= total_) {
        line += megabytes(bytes_) + " of " + megabytes(total_) + " (" + std::to_string(bytes_ * 100 / total_) + "%)";
    } else {
        line += megabytes(bytes_);
    }
    if (shown_line && shown_line != this) shown_line->visible_ = false;
    shown_line = this;
    visible_ = true;
    write_all(settings_.fd, line.data(), line.size());
}

void Progress::finish() {
    if (finished_) return;
    finished_ = true;
    if (visible_) write_all(settings_.fd, erase_line, sizeof erase_line - 1);
    visible_ = false;
    // Otherwise clear_progress_line would follow a pointer to a destroyed job.
    if (shown_line == this) shown_line = nullptr;
}

void clear_progress_line() {
    if (!shown_line || !shown_line->visible_) return;
    write_all(shown_line->settings_.fd, erase_line, sizeof erase_line - 1);
    shown_line->visible_ = false;
}

}  // namespace admin

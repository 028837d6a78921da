#include "console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_io.h"

namespace console {
namespace {

constexpr std::size_t input_capacity = std::size_t{64} * 1024;
constexpr std::size_t output_flush_size = std::size_t{64} * 1024;

unsigned char input[input_capacity];
std::size_t input_pos = 0;
std::size_t input_end = 0;

std::string output;
bool output_dead = false;

bool is_terminal = false;
struct termios original_mode;
struct termios raw_mode;
volatile sig_atomic_t terminal_changed = 0;
bool started = false;
end_handler on_end = nullptr;

void set_mode(const struct termios& mode) {
    // TCSADRAIN, not TCSAFLUSH: keys typed ahead must survive a mode change.
    // A hung-up terminal refuses with EIO; there is nothing left to restore.
    while (tcsetattr(STDIN_FILENO, TCSADRAIN, &mode) == -1 && errno == EINTR) {
    }
}

void restore_terminal() {
    if (terminal_changed) {
        set_mode(original_mode);
        terminal_changed = 0;
    }
}

void on_exit_flush_and_restore() {
    // Best effort: the caller may already be gone.
    if (!output_dead) write_all(STDOUT_FILENO, output.data(), output.size());
    output.clear();
    restore_terminal();
}

void on_fatal_signal(int signal_number) {
    if (terminal_changed) tcsetattr(STDIN_FILENO, TCSANOW, &original_mode);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Fills the input buffer; only called when it is empty. Ends the program when
// the caller is gone: end of input must never be read as a key again.
void refill() {
    flush();
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, input, sizeof input);
        if (n > 0) {
            input_pos = 0;
            input_end = static_cast<std::size_t>(n);
            return;
        }
        if (n < 0 && errno == EINTR) continue;
        end(caller_gone_status);
    }
}

}  // namespace

void start() {
    if (started) return;
    started = true;
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit must give a write error that is reported, not a kill.
    std::signal(SIGXFSZ, SIG_IGN);
    std::atexit(on_exit_flush_and_restore);
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &original_mode) == 0) {
        is_terminal = true;
        raw_mode = original_mode;
        raw_mode.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw_mode.c_oflag &= ~OPOST;
        raw_mode.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw_mode.c_cc[VMIN] = 1;
        raw_mode.c_cc[VTIME] = 0;
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        for (int signal_number : {SIGHUP, SIGTERM, SIGINT}) sigaction(signal_number, &action, nullptr);
        terminal_changed = 1;
        set_mode(raw_mode);
    }
}

unsigned char key() {
    if (input_pos == input_end) refill();
    return input[input_pos++];
}

std::string line(std::size_t max_length) {
    std::string text;
    // Keys typed ahead of the prompt were read raw: the terminal neither
    // echoed them nor turned their CR into a line end. The program does both,
    // queuing the echo as the terminal would write it in line mode.
    std::size_t typed_ahead = is_terminal ? input_end - input_pos : 0;
    if (is_terminal) {
        struct termios cooked = raw_mode;
        cooked.c_iflag |= ICRNL;
        cooked.c_oflag |= OPOST | ONLCR;
        cooked.c_lflag |= ICANON | ECHO | ECHOE | ECHOK;
        flush();
        set_mode(cooked);
    }
    for (;;) {
        if (input_pos == input_end) {
            typed_ahead = 0;
            refill();
        }
        unsigned char c = input[input_pos++];
        if (typed_ahead > 0) {
            --typed_ahead;
            output.push_back(c == '\r' ? '\n' : static_cast<char>(c));
        }
        // In line mode the terminal maps Enter to "\n": a CR is a key that
        // came in raw, before the switch, and ends the line as Enter.
        if (c == '\n' || (is_terminal && c == '\r')) break;
        if (c == '\r') continue;
        if (text.size() < max_length) text.push_back(static_cast<char>(c));
    }
    if (is_terminal) {
        flush();  // while the terminal still turns "\n" into CR LF
        set_mode(raw_mode);
    }
    return text;
}

void print(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        const void* found = text.size() > start ? std::memchr(text.data() + start, '\n', text.size() - start) : nullptr;
        if (!found) {
            output.append(text.data() + start, text.size() - start);
            break;
        }
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        output.append(text.data() + start, at - start);
        output.append("\r\n", 2);
        start = at + 1;
    }
    if (output.size() >= output_flush_size) flush();
}

void print_crlf(std::string_view text) {
    output.append(text.data(), text.size());
    if (output.size() >= output_flush_size) flush();
}

void printf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // The analyzer loses the va_start above on this target.
    int needed = vsnprintf(small, sizeof small, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    if (needed >= 0 && static_cast<std::size_t>(needed) < sizeof small) {
        print(std::string_view(small, static_cast<std::size_t>(needed)));
    } else if (needed >= 0) {
        std::string large(static_cast<std::size_t>(needed) + 1, '\0');
        vsnprintf(large.data(), large.size(), format, again);
        large.pop_back();
        print(large);
    }
    va_end(again);
}

void flush() {
    if (output_dead) {
        output.clear();
        return;
    }
    bool written = write_all(STDOUT_FILENO, output.data(), output.size());
    output.clear();
    if (!written) {
        output_dead = true;
        end(caller_gone_status);
    }
}

void end(int status) {
    if (on_end) {
        restore_terminal();
        on_end(status);
    }
    std::exit(status);
}

void set_end_handler(end_handler handler) { on_end = handler; }

void reset() {
    input_pos = input_end = 0;
    output.clear();
    output_dead = false;
}

}  // namespace console

// The caller's line: standard input and output, and the terminal behind them.
// Nothing else in the program reads fd 0, writes fd 1 or changes the terminal.
#ifndef KELVORA_DOOR_CONSOLE_H
#define KELVORA_DOOR_CONSOLE_H

#include <string>
#include <string_view>

#include "door/exit_status.h"

namespace console {

/// Exit status when the caller is gone (end of input, a read or write error).
constexpr int caller_gone_status = door_exit::caller_gone;

/// Puts a terminal on fd 0 into raw mode, ignores SIGPIPE, and arranges that
/// the terminal is restored on exit and on every signal that ends the
/// program; SIGTSTP gives it back until SIGCONT, which takes it raw again and
/// redraws the screen.
void start();

/// The caller's character set. The program's texts and the list are CP437
/// throughout; with utf8 the console decodes keys into CP437 and encodes
/// everything printed, so nothing else needs to know.
enum class Charset { cp437, utf8 };
void set_charset(Charset which);
Charset charset();
/// CP437 text as the caller's set writes it, appended to out.
void encode_for_caller(std::string_view text, std::string& out);

/// When no key comes for this many seconds at any read, the console says so,
/// restores the terminal and ends the program with status 0; a write that
/// the line takes nothing of for as long means the caller is gone. 0: no
/// limit.
void set_idle_limit(unsigned seconds);

/// One key as the caller pressed it. Enter is CR, or a lone LF: a LF or NUL
/// right after a CR is part of that Enter and is dropped. An escape sequence
/// (ESC [ or ESC O, parameter and intermediate bytes, one final byte) is one
/// key, byte ESC with sequence set; a lone ESC is byte ESC alone.
/// From a UTF-8 caller, a character is one key, its CP437 byte; one that
/// CP437 lacks is byte 0 with sequence set (a key with nothing to echo or
/// keep), and bytes that are not UTF-8 are dropped.
struct Key {
    unsigned char byte;
    bool sequence;
};

/// The next key, without echo. When the input has ended or cannot be read,
/// the caller is gone and the program ends here.
Key read_key();

/// The next key's byte, for a read that takes every key alike: a whole
/// escape sequence counts once, as ESC. Ends the program like read_key().
unsigned char key();

/// Queues CP437 text for the caller; every "\n" goes out as CR LF. Queued
/// text is written before any read that may wait, and at exit.
void print(std::string_view text);
/// Queues CP437 text whose line ends are already CR LF.
void print_crlf(std::string_view text);
/// Queues text in the host's own bytes (a path), sent as it is in either
/// character set; every "\n" goes out as CR LF.
void print_host_text(std::string_view text);
void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Writes out everything queued. A failed write means the caller is gone.
void flush();

/// Ends the program: flushes what it can, restores the terminal, exits.
[[noreturn]] void end(int status);

/// For a harness that runs the dialogue in its own process (a fuzzer): the
/// handler is called by end() instead of exiting, and must not return (it
/// may throw). reset() forgets buffered input and output between runs.
using end_handler = void (*)(int status);
void set_end_handler(end_handler handler);
void reset();

}  // namespace console

#endif

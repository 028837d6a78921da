// Bounded text input: the program's own echo and editing over raw keys.
#ifndef KELVORA_DOOR_GET_INPUT_H
#define KELVORA_DOOR_GET_INPUT_H

#include <cstddef>
#include <string>

/// Draws the ruler for length characters and reads keys until Enter (CR, or
/// a lone LF) or the length-th character. Backspace and DEL erase; escape
/// sequences and other control bytes are neither echoed nor kept; bytes
/// 0x80-0xFF are kept as they are. The line end is not kept.
std::string getinput(std::size_t length);

/// One line, edited as getinput() edits a field but without a ruler, that
/// ends only at Enter: at most max_length characters are kept, and keys past
/// them are neither echoed nor kept. Enter echoes a line end.
std::string input_line(std::size_t max_length);

#endif

// Bounded field input with a ruler, raw keys and the program's own echo.
#ifndef KELVORA_GET_INPUT_H
#define KELVORA_GET_INPUT_H

#include <cstddef>
#include <string>

/// Draws the ruler for length characters and reads keys until Enter, the
/// length-th character, or a line feed (kept as the last character). Bytes
/// are taken as typed; the text ends at its first zero byte.
std::string getinput(std::size_t length);

#endif

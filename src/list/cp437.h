// CP437, the DOS character set of the list's bytes, to and from UTF-8.
#ifndef KELVORA_LIST_CP437_H
#define KELVORA_LIST_CP437_H

#include <string>
#include <string_view>

namespace cp437 {

/// Appends the UTF-8 form of CP437 bytes to out, by the CP437 table. A control
/// byte (0x00-0x1F, 0x7F) is shown by its Unicode control picture (U+2400 to
/// U+241F, U+2421), so the text never holds a control character.
void to_utf8(std::string_view bytes, std::string& out);
std::string to_utf8(std::string_view bytes);

/// Converts UTF-8 text to CP437 bytes, appended to out. False, with why set,
/// on invalid UTF-8, on a control character, or on a character that CP437
/// lacks. U+00DF and U+03B2 (and a few such pairs) share one byte.
bool from_utf8(std::string_view text, std::string& out, std::string& why);

}  // namespace cp437

#endif

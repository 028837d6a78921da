// CP437, the DOS character set of the list's bytes, to and from UTF-8.
#ifndef KELVORA_LIST_CP437_H
#define KELVORA_LIST_CP437_H

#include <cstddef>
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

/// Appends bytes as a UTF-8 terminal is to show them: 0x00-0x7F as they are
/// (line ends, tabs and ANSI sequences keep working), the rest by the table.
void to_utf8_keeping_ascii(std::string_view bytes, std::string& out);

/// The UTF-8 form of one byte's character, as to_utf8 gives it.
std::string_view utf8_of(unsigned char byte);

/// The byte of a character above U+007F; false when CP437 lacks it (the C1
/// controls included).
bool byte_of(char32_t c, unsigned char& byte);

/// How many bytes a UTF-8 character that starts with lead takes (1 to 4);
/// 0 when lead cannot start one.
std::size_t utf8_length(unsigned char lead);

/// Decodes the one character at the start of text: its length, or 0 when
/// the bytes there are not UTF-8 (cut short, overlong, a surrogate).
std::size_t decode_utf8(std::string_view text, char32_t& c);

}  // namespace cp437

#endif

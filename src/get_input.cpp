/*
 * Collects one line of bounded text from raw keys, echoing and erasing on screen itself, below a
 * ruler as wide as the text may grow.
 */
#include "get_input.h"

#include "console.h"

std::string getinput(std::size_t length) {
    std::string ruler = "\n[";
    ruler.append(length, '-');
    // The space after the line feed puts the cursor under the first dash, past the bracket.
    ruler += "]\n ";
    console::print(ruler);

    std::string held;
    unsigned char inchr = 0;
    while (held.size() < length && inchr != '\n') {
        inchr = console::key();
        if (inchr == '\r') break;
        if (inchr == '\b') {
            if (!held.empty()) {
                console::print("\b \b");
                held.pop_back();
            }
            continue;
        }
        held.push_back(static_cast<char>(inchr));
        console::print(std::string_view(&held.back(), 1));
    }
    console::print("\n");
    std::size_t zero = held.find('\0');
    if (zero != std::string::npos) held.resize(zero);
    return held;
}

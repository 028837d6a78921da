#include "door/get_input.h"

#include "door/console.h"

namespace {

// Reads keys into a text of at most length characters, until Enter or,
// when full_ends, until it is full.
std::string edit(std::size_t length, bool full_ends) {
    std::string held;
    while (!full_ends || held.size() < length) {
        console::Key key = console::read_key();
        if (key.sequence) continue;
        unsigned char inchr = key.byte;
        if (inchr == '\r' || inchr == '\n') break;
        if (inchr == '\b' || inchr == 0x7f) {
            if (!held.empty()) {
                console::print("\b \b");
                held.pop_back();
            }
            continue;
        }
        // What a caller types never carries a control byte into the list,
        // a search or a file name.
        if (inchr < 0x20 || held.size() >= length) continue;
        held.push_back(static_cast<char>(inchr));
        console::print(std::string_view(&held.back(), 1));
    }
    console::print("\n");
    return held;
}

}  // namespace

std::string getinput(std::size_t length) {
    std::string ruler = "\n[";
    ruler.append(length, '-');
    ruler += "]\n ";
    console::print(ruler);
    return edit(length, true);
}

std::string input_line(std::size_t max_length) { return edit(max_length, false); }

#include <exception>
#include <new>
#include <string>

#include "door/commands.h"
#include "door/console.h"
#include "door/exit_status.h"

// Whatever still fails unexpectedly ends the program with the terminal
// restored and the reason shown, never with an abort on a raw terminal.
int main(int argc, char** argv) {
    try {
        return kelvora_main(argc, argv);
    } catch (const std::bad_alloc&) {
        console::print("\n\nkelvora: out of memory\n");
    } catch (const std::exception& failure) {
        console::print(std::string("\n\nkelvora: ") + failure.what() + "\n");
    }
    console::end(door_exit::failed);
}

#include "door/commands.h"
#include "door/owned_walk.h"

namespace {

bool remove_it(const BBS&, std::string& replacement) {
    replacement.clear();
    return true;
}

}  // namespace

// The Delete command: "delete" itself is a keyword in C++.
void delete_entry(const CommandLine& args) {
    static const OwnedWalkTexts texts = {"\n\nDelete this entry? (Y/N, Q to quit) ", "\n\nEntry Deleted\n",
                                         "Couldn't delete the entry", "deleted"};
    walk_owned(args, texts, remove_it);
}

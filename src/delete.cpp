#include "commands.h"
#include "owned_walk.h"

namespace {

bool remove_it(const BBS&, std::string& replacement) {
    replacement.clear();
    return true;
}

}  // namespace

// "delete" is a keyword in C++: the Delete command lives in a namespace.
namespace del {

int delete_entry() {
    static const OwnedWalkTexts texts = {"\n\nDelete this entry? (Y/N, Q to quit) ", "\n\nEntry Deleted\n",
                                         "Couldn't delete the entry"};
    walk_owned(texts, remove_it);
    return 0;
}

}  // namespace del

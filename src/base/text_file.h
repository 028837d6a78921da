// What every file of the host is read as: text in which a Ctrl-Z byte ends
// the data and CR bytes are dropped.
#ifndef KELVORA_BASE_TEXT_FILE_H
#define KELVORA_BASE_TEXT_FILE_H

/// Ends the data of a text file, as if the file ended there.
constexpr char ctrl_z = 0x1A;

#endif

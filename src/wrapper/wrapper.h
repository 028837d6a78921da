// kelvora-door: what a BBS host runs for each caller, in the place of the
// door itself. It reads its settings from one trusted configuration file,
// checks the account, makes the caller's home when asked and runs the door,
// on the caller's line or on a connection back to the host.
#ifndef KELVORA_WRAPPER_WRAPPER_H
#define KELVORA_WRAPPER_WRAPPER_H

/// The whole program; returns only on a failure, with its exit status.
int wrapper_main(int argc, char** argv);

#endif

// kelvora-admin: the command line and its commands.
#ifndef KELVORA_ADMIN_ADMIN_H
#define KELVORA_ADMIN_ADMIN_H

/// The whole program; gives the exit status.
int admin_main(int argc, char** argv);

#endif

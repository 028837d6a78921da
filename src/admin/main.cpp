/*
 * Hands the command line to admin_main, whose result becomes the exit status.
 */
#include "admin/admin.h"

int main(int argc, char** argv) { return admin_main(argc, argv); }

#ifndef TARVIK_SETPROCTITLE_H
#define TARVIK_SETPROCTITLE_H

// Process titles, written over the memory that held the command line and the
// environment strings.
//
// Implemented in src/libs/tvkcommon/setproctitle.cpp.

// First thing in main: moves the argument and environment strings that form
// the title area to the heap and returns the argument array the program must
// use from now on (argv itself when argc is 0 or argv null).
char **setproctitle_save_env(int argc, char **argv);

// the command line, ": " and status become the process title
void setproctitle_set_status(const char *status);

// formats the status (at most 2047 characters) and sets it
void tvk_setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// restores the received environment and frees the copies; the array
// returned by setproctitle_save_env is unusable afterwards
void setproctitle_free_env(void);

#endif

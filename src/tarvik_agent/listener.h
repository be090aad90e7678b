#ifndef TARVIK_LISTENER_H
#define TARVIK_LISTENER_H

// The passive check listener: a worker that accepts connections on the
// listening sockets its parent opened, evaluates the one item key each
// allowed peer sends and replies with its value.
//
// Implemented in listener.cpp.

// marker of a reply for an item that could not be evaluated
#define TVK_NOTSUPPORTED "TVK_NOTSUPPORTED"

// The worker entry (a tvk_thread_args_t* whose args is the parent's
// listening tvk_socket_t); never returns.
unsigned int listener_thread(void *args);

#endif

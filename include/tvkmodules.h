#ifndef TARVIK_TVKMODULES_H
#define TARVIK_TVKMODULES_H

// Loadable modules: shared objects named by LoadModule that add item keys
// to the agent's key list and may hand over history callbacks.
//
// Implemented in src/libs/tvkmodules/modules.cpp.

#include "module.h"
#include "tvkalgo.h"

// one loaded module, owned by the modules vector
typedef struct
{
	void *lib; // handle of the dynamic loader
	char *name; // the name as written in LoadModule
} tvk_module_t;

// Entries of the history callback lists; a list ends with an entry whose
// module is null.
typedef struct
{
	tvk_module_t *module;
	void (*history_float_cb)(const TVK_HISTORY_FLOAT *history, int history_num);
} tvk_history_float_cb_t;

typedef struct
{
	tvk_module_t *module;
	void (*history_integer_cb)(const TVK_HISTORY_INTEGER *history, int history_num);
} tvk_history_integer_cb_t;

typedef struct
{
	tvk_module_t *module;
	void (*history_string_cb)(const TVK_HISTORY_STRING *history, int history_num);
} tvk_history_string_cb_t;

typedef struct
{
	tvk_module_t *module;
	void (*history_text_cb)(const TVK_HISTORY_TEXT *history, int history_num);
} tvk_history_text_cb_t;

typedef struct
{
	tvk_module_t *module;
	void (*history_log_cb)(const TVK_HISTORY_LOG *history, int history_num);
} tvk_history_log_cb_t;

// the loaded modules (tvk_module_t *) in loading order
extern tvk_vector_ptr_t modules;

// heap arrays, null while no module registered a callback of the kind; the
// agent only collects them
extern tvk_history_float_cb_t *history_float_cbs;
extern tvk_history_integer_cb_t *history_integer_cbs;
extern tvk_history_string_cb_t *history_string_cbs;
extern tvk_history_text_cb_t *history_text_cbs;
extern tvk_history_log_cb_t *history_log_cbs;

// Loads every module of the null-terminated file_names (relative names below
// path), initialises it, registers its keys and hands it timeout.  SUCCEED,
// or FAIL at the first module that does not load (those before stay loaded).
// verbose non-zero logs the list of loaded modules.
int tvk_load_modules(const char *path, char **file_names, int timeout, int verbose);

// frees the callback lists, then uninitialises and unloads every module
void tvk_unload_modules(void);

// uninitialises, closes and frees one tvk_module_t (the element destructor
// of modules)
void tvk_unload_module(void *data);

// orders pointers to tvk_module_t * by library handle: -1, 0 or 1
int tvk_module_compare_func(const void *d1, const void *d2);

#endif

// Loadable modules: loading, key registration, history callbacks, unloading.
#include "common.h"
#include "log.h"
#include "sysinfo.h"
#include "tvkmodules.h"

#include <dlfcn.h>

// Holds pointers to the loaded modules, which it owns: tvk_unload_module() frees them.
// tvk_load_modules() must create the vector before anything else here uses it.
tvk_vector_ptr_t modules;

// Each list stays null until a module supplies a callback of that kind, and then ends with an
// entry whose module is null. A reader has to handle both. The entries borrow their module
// pointers from the vector above.
tvk_history_float_cb_t *history_float_cbs = NULL;
tvk_history_integer_cb_t *history_integer_cbs = NULL;
tvk_history_string_cb_t *history_string_cbs = NULL;
tvk_history_text_cb_t *history_text_cbs = NULL;
tvk_history_log_cb_t *history_log_cbs = NULL;

namespace
{

// The text of the last failed loader call; a symbol that resolves to null
// leaves none.
const char *loader_error(void)
{
	// dlerror() clears its text when read, so call this once per failure and before any other
	// loader call.
	const char *error = dlerror();

	return NULL != error ? error : "";
}

// A stale error text must not be taken for the one of this lookup.
template <typename F> F lookup(void *lib, const char *symbol)
{
	dlerror();

	// Null means that the symbol is missing or resolves to null; callers treat both as not
	// offered.
	return reinterpret_cast<F>(dlsym(lib, symbol));
}

// Appends {module, cb} to a list ended by an entry whose module is null.
template <typename E, typename F> void add_history_cb(E **list, F E::*field, tvk_module_t *module, F cb)
{
	// Takes the address of the list because growing it may move it. The member pointer lets one
	// template fill differently named callback fields.
	int n = 0;

	// The first registration starts with a list that holds nothing but the end entry, so the
	// search below has something to stop at.
	if (NULL == *list)
	{
		*list = static_cast<E *>(tvk_malloc(NULL, sizeof(E)));
		memset(*list, 0, sizeof(E));
	}

	// n ends up at the end entry. With two callbacks n is 2: the list grows to four entries, the
	// new one goes to index 2 and the end moves to index 3.
	while (NULL != (*list)[n].module)
		n++;

	*list = static_cast<E *>(tvk_realloc(*list, (size_t)(n + 2) * sizeof(E)));
	(*list)[n].module = module;
	(*list)[n].*field = cb;
	// Grown memory is not zeroed, so without this the next search would run past the list.
	memset(&(*list)[n + 1], 0, sizeof(E));
}

void register_history_cbs(tvk_module_t *module, const TVK_HISTORY_WRITE_CBS *cbs)
{
	// A null member means that the module does not want this kind of value, and it gets no entry
	// in that list.
	if (NULL != cbs->history_float_cb)
	{
		add_history_cb(
				&history_float_cbs, &tvk_history_float_cb_t::history_float_cb, module, cbs->history_float_cb);
	}

	if (NULL != cbs->history_integer_cb)
	{
		add_history_cb(&history_integer_cbs, &tvk_history_integer_cb_t::history_integer_cb, module,
				cbs->history_integer_cb);
	}

	if (NULL != cbs->history_string_cb)
	{
		add_history_cb(
				&history_string_cbs, &tvk_history_string_cb_t::history_string_cb, module, cbs->history_string_cb);
	}

	if (NULL != cbs->history_text_cb)
	{
		add_history_cb(&history_text_cbs, &tvk_history_text_cb_t::history_text_cb, module, cbs->history_text_cb);
	}

	if (NULL != cbs->history_log_cb)
	{
		add_history_cb(&history_log_cbs, &tvk_history_log_cb_t::history_log_cb, module, cbs->history_log_cb);
	}
}

// Adds the module's keys; the rows before a refused one stay registered.
int register_items(void *lib, const char *name, int timeout)
{
	TVK_METRIC *(*func_list)(void);
	void (*func_timeout)(int);
	const TVK_METRIC *metrics;
	char error[MAX_STRING_LEN];

	// A module without keys is valid. The timeout function is then not looked up either.
	if (NULL == (func_list = lookup<TVK_METRIC *(*)(void)>(lib, "tvk_module_item_list")))
	{
		tarvik_log(LOGLEVEL_DEBUG, "cannot find \"tvk_module_item_list()\" function in module \"%s\": %s", name,
				loader_error());
		return SUCCEED;
	}

	// a null table offers no keys
	for (metrics = func_list(); NULL != metrics && NULL != metrics->key; metrics++)
	{
		// the module's table may be read-only: mask the flags on a copy
		TVK_METRIC metric = *metrics;

		// Of the module's own flags just the parameter flag survives, and the module flag is added
		// whatever the table says.
		metric.flags = (metrics->flags & METRIC_FLAG_PARAMS) | METRIC_FLAG_MODULE;

		if (SUCCEED != add_metric(&metric, error, sizeof(error)))
		{
			tarvik_log(LOGLEVEL_CRITICAL, "cannot load module \"%s\": %s", name, error);
			return FAIL;
		}
	}

	// Optional, and called after all keys have been accepted.
	if (NULL == (func_timeout = lookup<void (*)(int)>(lib, "tvk_module_item_timeout")))
	{
		tarvik_log(LOGLEVEL_DEBUG, "cannot find \"tvk_module_item_timeout()\" function in module \"%s\": %s", name,
				loader_error());
	}
	else
		func_timeout(timeout);

	return SUCCEED;
}

int load_module(const char *path, const char *name, int timeout)
{
	char full_name[MAX_STRING_LEN];
	void *lib;
	tvk_module_t module_tmp, *module;
	int (*func_version)(void), (*func_init)(void), version;
	TVK_HISTORY_WRITE_CBS (*func_history)(void);
	size_t len;

	// An absolute name stands alone; otherwise the path, a slash and the name are counted.
	// "/usr/lib" with "a.so" gives 8 + 1 + 4 = 13. The check below uses >= because the terminator
	// needs a byte too.
	if ('/' == *name)
		len = strlen(name);
	else
		len = strlen(TVK_NULL2EMPTY_STR(path)) + 1 + strlen(name);

	// a cut name could open some other library
	if (len >= sizeof(full_name))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot load module \"%s\": %s", name, strerror(ENAMETOOLONG));
		return FAIL;
	}

	if ('/' == *name)
		tvk_strlcpy(full_name, name, sizeof(full_name));
	else
		tvk_snprintf(full_name, sizeof(full_name), "%s/%s", TVK_NULL2EMPTY_STR(path), name);

	tarvik_log(LOGLEVEL_DEBUG, "loading module \"%s\"", full_name);

	// RTLD_NOW resolves all functions at once, so a module with a missing one fails here and not
	// at its first call.
	if (NULL == (lib = dlopen(full_name, RTLD_NOW)))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot load module \"%s\": %s", name, loader_error());
		return FAIL;
	}

	// A search key on the stack: the comparison looks at the handle alone. dlopen() returns the
	// same handle for a library that is already open, so a module listed twice is found even under
	// another path.
	module_tmp.lib = lib;
	module_tmp.name = NULL;

	if (FAIL != tvk_vector_ptr_search(&modules, &module_tmp, tvk_module_compare_func))
	{
		tarvik_log(LOGLEVEL_DEBUG, "module \"%s\" has already beed loaded", name);
		return SUCCEED;
	}

	// The one function a module must have. It is checked before any other function of the module
	// is called, since their signatures depend on the interface version.
	if (NULL == (func_version = lookup<int (*)(void)>(lib, "tvk_module_api_version")))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot find \"tvk_module_api_version()\" function in module \"%s\": %s",
				name, loader_error());
		goto fail;
	}

	if (TVK_MODULE_API_VERSION != (version = func_version()))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "unsupported module \"%s\" version: %d", name, version);
		goto fail;
	}

	// Optional, but if present it must return 0, and it runs before the module is asked for its
	// keys.
	if (NULL == (func_init = lookup<int (*)(void)>(lib, "tvk_module_init")))
	{
		tarvik_log(LOGLEVEL_DEBUG, "cannot find \"tvk_module_init()\" function in module \"%s\": %s", name,
				loader_error());
	}
	else if (0 != func_init())
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot initialize module \"%s\"", name);
		goto fail;
	}

	if (SUCCEED != register_items(lib, name, timeout))
		goto fail;

	// Recorded once nothing further can fail. From here on the module is released by
	// tvk_unload_module() and no longer by the fail label.
	module = static_cast<tvk_module_t *>(tvk_malloc(NULL, sizeof(tvk_module_t)));
	module->lib = lib;
	module->name = tvk_strdup(NULL, name);
	tvk_vector_ptr_append(&modules, module);

	// Comes after the recording because the callback entries keep a pointer to the stored module.
	if (NULL == (func_history = lookup<TVK_HISTORY_WRITE_CBS (*)(void)>(lib, "tvk_module_history_write_cbs")))
	{
		tarvik_log(LOGLEVEL_DEBUG, "cannot find \"tvk_module_history_write_cbs()\" function in module \"%s\": %s",
				name, loader_error());
	}
	else
	{
		TVK_HISTORY_WRITE_CBS cbs = func_history();

		register_history_cbs(module, &cbs);
	}

	return SUCCEED;
fail:
	// No jump to this label happens after the module was added to the vector or the callback
	// lists, so neither holds a closed handle.
	dlclose(lib);

	return FAIL;
}

} // namespace

int tvk_module_compare_func(const void *d1, const void *d2)
{
	// The vector passes pointers to its elements, which are pointers themselves, hence the double
	// indirection.
	const tvk_module_t *m1 = *static_cast<const tvk_module_t *const *>(d1);
	const tvk_module_t *m2 = *static_cast<const tvk_module_t *const *>(d2);

	if (m1->lib < m2->lib)
		return -1;

	return m1->lib > m2->lib ? 1 : 0;
}

int tvk_load_modules(const char *path, char **file_names, int timeout, int verbose)
{
	int ret = SUCCEED;

	tarvik_log(LOGLEVEL_DEBUG, "In %s()", __func__);

	// Created even when no modules are configured, so tvk_unload_modules() has a vector to clear
	// and destroy.
	tvk_vector_ptr_create(&modules);

	if (NULL == file_names || NULL == *file_names)
		goto out;

	for (char **name = file_names; NULL != *name; name++)
	{
		// The first failure ends the loading. Modules loaded before it stay in place until
		// tvk_unload_modules() runs.
		if (SUCCEED != (ret = load_module(path, *name, timeout)))
			goto out;
	}

	if (0 != verbose)
	{
		char *buffer = NULL;
		size_t buffer_alloc = 0, buffer_offset = 0;

		// Joins the names in load order, for example "a.so, b.so". A module listed twice appears
		// once.
		for (int i = 0; i < modules.values_num; i++)
		{
			if (0 != i)
				tvk_strcpy_alloc(&buffer, &buffer_alloc, &buffer_offset, ", ");

			tvk_strcpy_alloc(
					&buffer, &buffer_alloc, &buffer_offset, static_cast<tvk_module_t *>(modules.values[i])->name);
		}

		// Logged as a warning so that it passes the default log level.
		tarvik_log(LOGLEVEL_WARNING, "loaded modules: %s", TVK_NULL2EMPTY_STR(buffer));
		tvk_free(buffer);
	}
out:
	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s", __func__, tvk_result_string(ret));

	return ret;
}

void tvk_unload_module(void *data)
{
	tvk_module_t *module = static_cast<tvk_module_t *>(data);
	int (*func_uninit)(void);

	// Optional as well. A nonzero result is logged, but the module is unloaded all the same.
	if (NULL == (func_uninit = lookup<int (*)(void)>(module->lib, "tvk_module_uninit")))
	{
		tarvik_log(LOGLEVEL_DEBUG, "cannot find \"tvk_module_uninit()\" function in module \"%s\": %s",
				module->name, loader_error());
	}
	else if (0 != func_uninit())
		tarvik_log(LOGLEVEL_WARNING, "uninitialization of module \"%s\" failed", module->name);

	// Closed after the uninit call, whose code lives in the library. The name is freed later
	// still, because the messages above print it.
	dlclose(module->lib);
	tvk_free(module->name);
	tvk_free(module);
}

void tvk_unload_modules(void)
{
	tarvik_log(LOGLEVEL_DEBUG, "In %s()", __func__);

	// The lists go first: their entries point to module records and to functions inside the
	// libraries, both of which disappear below.
	tvk_free(history_float_cbs);
	tvk_free(history_integer_cbs);
	tvk_free(history_string_cbs);
	tvk_free(history_text_cbs);
	tvk_free(history_log_cbs);

	tvk_vector_ptr_clear_ext(&modules, tvk_unload_module);
	tvk_vector_ptr_destroy(&modules);

	tarvik_log(LOGLEVEL_DEBUG, "End of %s()", __func__);
}

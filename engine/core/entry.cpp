// entry.cpp: the library's entry and exit routines.
#include "engine/core/entry.h"

#include "engine/core/errors.h"
#include "engine/core/state.h"

namespace {

constexpr UINT LOCAL_HEAP_SIZE = 16000;  // bytes of the data segment's local heap

}  // namespace

int engine_load(void) {
    if (state_module() != 0) return 1;
    if (LOCAL_HEAP_SIZE != 0 && !LocalInit(0, 0, LOCAL_HEAP_SIZE)) return 0;
    HINSTANCE module = kernel_register_module("LXDSQARN", error_messages, error_message_count);
    if (module == 0) return 0;
    state_set_module(module);
    return 1;
}

void engine_unload(void) {
    HINSTANCE module = state_module();
    if (module == 0) return;
    kernel_unregister_module(module);
    state_set_module(0);
}

#ifdef LX_SHARED_LIBRARY
// The system loads the library once per process. A failed entry cannot
// refuse the load here; the module then stays unregistered and its messages
// are not shown.
__attribute__((constructor)) static void library_entry(void) { engine_load(); }
__attribute__((destructor)) static void library_exit(void) { engine_unload(); }
#endif

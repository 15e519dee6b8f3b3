#include "Platform/LibJack.h"

#include <dlfcn.h>

namespace ko::platform
{
const LibJack& LibJack::get()
{
    static const LibJack instance;
    return instance;
}

LibJack::LibJack()
{
    void* handle = ::dlopen ("libjack.so.0", RTLD_LAZY);
    if (handle == nullptr)
        handle = ::dlopen ("libjack.so", RTLD_LAZY);
    if (handle == nullptr)
        return;
    open = reinterpret_cast<OpenFn> (::dlsym (handle, "jack_client_open"));
    close = reinterpret_cast<CloseFn> (::dlsym (handle, "jack_client_close"));
    setBufferSize = reinterpret_cast<SetSizeFn> (::dlsym (handle, "jack_set_buffer_size"));
    getBufferSize = reinterpret_cast<GetSizeFn> (::dlsym (handle, "jack_get_buffer_size"));
}
} // namespace ko::platform

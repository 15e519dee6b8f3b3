#include "Platform/LibJack.h"

#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <type_traits>
#include <utility>

namespace ko::platform
{
const LibJack& LibJack::get()
{
    static const LibJack instance;
    return instance;
}

namespace
{
    // The first error libjack reported on this thread since it was last taken.
    thread_local char firstError[200];
    thread_local bool errorKept = false;

    // Takes no lock and allocates nothing: libjack calls them on threads it may cancel at
    // any instruction.
    void quiet (const char*) {}
    void keepFirstError (const char* message)
    {
        if (errorKept || message == nullptr)
            return;
        std::strncpy (firstError, message, sizeof (firstError) - 1);
        firstError[sizeof (firstError) - 1] = 0;
        errorKept = true;
    }
} // namespace

juce::String LibJack::takeFirstError()
{
    if (! std::exchange (errorKept, false))
        return {};
    if (! juce::CharPointer_UTF8::isValidString (firstError, (int) sizeof (firstError)))
        return "(an unreadable message)";
    return juce::String (juce::CharPointer_UTF8 (firstError)).trim();
}

void LibJack::quietenMessages() const
{
    static std::once_flag once;
    std::call_once (once,
                    [this]
                    {
                        if (setErrorFunction != nullptr)
                            setErrorFunction (keepFirstError);
                        if (setInfoFunction != nullptr)
                            setInfoFunction (quiet);
                    });
}

bool LibJack::canRunDevices() const
{
    return open != nullptr && close != nullptr && getBufferSize != nullptr && getSampleRate != nullptr
        && activate != nullptr && deactivate != nullptr && registerPort != nullptr && setProcessCallback != nullptr
        && setPortConnectCallback != nullptr && setXRunCallback != nullptr && onInfoShutdown != nullptr
        && getPorts != nullptr && portName != nullptr && connect != nullptr && portConnected != nullptr
        && portGetBuffer != nullptr && portTotalLatency != nullptr && free != nullptr;
}

LibJack::LibJack()
{
    void* handle = ::dlopen ("libjack.so.0", RTLD_LAZY);
    if (handle == nullptr)
        handle = ::dlopen ("libjack.so", RTLD_LAZY);
    if (handle == nullptr)
        return;

    const auto load = [handle] (auto& function, const char* name)
    { function = reinterpret_cast<std::remove_reference_t<decltype (function)>> (::dlsym (handle, name)); };

    load (open, "jack_client_open");
    load (close, "jack_client_close");
    load (setBufferSize, "jack_set_buffer_size");
    load (getBufferSize, "jack_get_buffer_size");
    load (getSampleRate, "jack_get_sample_rate");
    load (activate, "jack_activate");
    load (deactivate, "jack_deactivate");
    load (registerPort, "jack_port_register");
    load (setProcessCallback, "jack_set_process_callback");
    load (setPortConnectCallback, "jack_set_port_connect_callback");
    load (setXRunCallback, "jack_set_xrun_callback");
    load (onInfoShutdown, "jack_on_info_shutdown");
    load (getPorts, "jack_get_ports");
    load (portName, "jack_port_name");
    load (connect, "jack_connect");
    load (portConnected, "jack_port_connected");
    load (portGetBuffer, "jack_port_get_buffer");
    load (portTotalLatency, "jack_port_get_total_latency");
    load (free, "jack_free");
    load (setErrorFunction, "jack_set_error_function");
    load (setInfoFunction, "jack_set_info_function");
    load (uuidForClientName, "jack_get_uuid_for_client_name");
    load (clientName, "jack_get_client_name");
}
} // namespace ko::platform

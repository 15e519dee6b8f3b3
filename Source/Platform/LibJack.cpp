#include "Platform/LibJack.h"

#include <atomic>
#include <condition_variable>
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
    thread_local bool cleanupReported = false;

    // What libjack says when an open finds the server gone while the process still holds
    // clients, right before it closes and deletes every one of them.
    constexpr const char cleanupMessage[] = "Jack server was closed but clients are still allocated";

    // Take no lock and allocate nothing: libjack calls them on threads it may cancel at
    // any instruction. (A test's hold of an open, below, waits only on the JACK thread.)
    void waitIfHeldMidway();

    // libjack's word, to a verbose server, as it attaches an opening client's own state.
    constexpr const char attachingClientMessage[] = "JackShmReadWritePtr1::Init";

    void quiet (const char* message)
    {
        if (message != nullptr && std::strstr (message, attachingClientMessage) != nullptr)
            waitIfHeldMidway();
    }
    // What libjack says of each client it deletes in that cleanup.
    constexpr const char cleanupClientMessage[] = "Cleanup client ref = ";

    void keepFirstError (const char* message)
    {
        if (message == nullptr)
            return;
        // The cleanup is told on its own (takeCleanupReport): kept as the first error, it
        // would hide why an open that ran it failed.
        if (std::strncmp (message, cleanupMessage, sizeof (cleanupMessage) - 1) == 0)
        {
            cleanupReported = true;
            return;
        }
        if (errorKept || std::strncmp (message, cleanupClientMessage, sizeof (cleanupClientMessage) - 1) == 0)
            return;
        std::strncpy (firstError, message, sizeof (firstError) - 1);
        firstError[sizeof (firstError) - 1] = 0;
        errorKept = true;
    }
} // namespace

namespace
{
    struct OpenHold
    {
        std::mutex mutex;
        std::condition_variable changed;
        juce::String heldName;
        LibJack::OpenStep heldStep = LibJack::OpenStep::beforeOpen;
        int waiting = 0;
        // Read by libjack's message callback before it takes the lock: only a test sets it.
        std::atomic<bool> anyHeldMidway { false };
    };

    OpenHold& openHold()
    {
        static auto* const instance = new OpenHold();
        return *instance;
    }

    // The client the calling thread opens (or last opened): libjack's threads have none.
    thread_local char openingName[128];

    void waitAt (const juce::String& name, LibJack::OpenStep step)
    {
        auto& hold = openHold();
        std::unique_lock<std::mutex> lock (hold.mutex);
        const auto held = [&] { return hold.heldStep == step && hold.heldName.isNotEmpty() && hold.heldName == name; };
        if (! held())
            return;

        ++hold.waiting;
        hold.changed.notify_all();
        hold.changed.wait (lock, [&] { return ! held(); });
        --hold.waiting;
    }

    void waitIfHeldMidway()
    {
        // libjack's own threads open nothing: they never reach the hold.
        if (openingName[0] == 0 || ! openHold().anyHeldMidway.load())
            return;
        waitAt (juce::String (juce::CharPointer_UTF8 (openingName)), LibJack::OpenStep::midway);
    }
} // namespace

void LibJack::holdOpensOf (const juce::String& clientName, OpenStep where)
{
    auto& hold = openHold();
    const std::lock_guard<std::mutex> lock (hold.mutex);
    hold.heldName = clientName;
    hold.heldStep = where;
    hold.anyHeldMidway = clientName.isNotEmpty() && where == OpenStep::midway;
    hold.changed.notify_all();
}

int LibJack::opensHeld()
{
    auto& hold = openHold();
    const std::lock_guard<std::mutex> lock (hold.mutex);
    return hold.waiting;
}

void LibJack::waitIfOpenHeld (const char* clientName, OpenStep step)
{
    std::strncpy (openingName, clientName != nullptr ? clientName : "", sizeof (openingName) - 1);
    waitAt (juce::String (juce::CharPointer_UTF8 (openingName)), step);
}

bool LibJack::takeCleanupReport()
{
    return std::exchange (cleanupReported, false);
}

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
    // Without the error messages an open that deleted every client could not be told.
    return open != nullptr && close != nullptr && setErrorFunction != nullptr && getBufferSize != nullptr && getSampleRate != nullptr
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

#pragma once

#include <juce_core/juce_core.h>

#include <jack/types.h>

namespace ko::platform
{
// The libjack functions the host calls itself. libjack is reached the way JUCE reaches it,
// through the one instance dlopen shares, so the host does not link it; a function that
// cannot be found stays null. Those that wait for the server's reply are called on the
// JACK thread only (JackCalls).
struct LibJack
{
    using OpenFn = jack_client_t* (*) (const char*, jack_options_t, jack_status_t*, ...);
    using CloseFn = int (*) (jack_client_t*);
    using SetSizeFn = int (*) (jack_client_t*, jack_nframes_t);
    using GetSizeFn = jack_nframes_t (*) (jack_client_t*);
    using ClientFn = int (*) (jack_client_t*);
    using RegisterFn = jack_port_t* (*) (jack_client_t*, const char*, const char*, unsigned long, unsigned long);
    using SetProcessFn = int (*) (jack_client_t*, JackProcessCallback, void*);
    using SetConnectFn = int (*) (jack_client_t*, JackPortConnectCallback, void*);
    using SetXRunFn = int (*) (jack_client_t*, JackXRunCallback, void*);
    using OnInfoShutdownFn = void (*) (jack_client_t*, JackInfoShutdownCallback, void*);
    using GetPortsFn = const char** (*) (jack_client_t*, const char*, const char*, unsigned long);
    using PortNameFn = const char* (*) (const jack_port_t*);
    using ConnectFn = int (*) (jack_client_t*, const char*, const char*);
    using PortConnectedFn = int (*) (const jack_port_t*);
    using PortBufferFn = void* (*) (jack_port_t*, jack_nframes_t);
    using LatencyFn = jack_nframes_t (*) (jack_client_t*, jack_port_t*);
    using FreeFn = void (*) (void*);
    using MessageFunctionFn = void (*) (void (*) (const char*));
    using UuidForNameFn = char* (*) (jack_client_t*, const char*);
    using ClientNameFn = char* (*) (jack_client_t*);

    OpenFn open = nullptr;
    CloseFn close = nullptr;
    SetSizeFn setBufferSize = nullptr;
    GetSizeFn getBufferSize = nullptr;
    GetSizeFn getSampleRate = nullptr;
    ClientFn activate = nullptr;
    ClientFn deactivate = nullptr;
    RegisterFn registerPort = nullptr;
    SetProcessFn setProcessCallback = nullptr;
    SetConnectFn setPortConnectCallback = nullptr;
    SetXRunFn setXRunCallback = nullptr;
    OnInfoShutdownFn onInfoShutdown = nullptr;
    GetPortsFn getPorts = nullptr;
    PortNameFn portName = nullptr;
    ConnectFn connect = nullptr;
    PortConnectedFn portConnected = nullptr;
    PortBufferFn portGetBuffer = nullptr;
    LatencyFn portTotalLatency = nullptr;
    FreeFn free = nullptr;
    MessageFunctionFn setErrorFunction = nullptr;
    MessageFunctionFn setInfoFunction = nullptr;
    UuidForNameFn uuidForClientName = nullptr;
    ClientNameFn clientName = nullptr;

    /** Everything a JACK audio device needs was found. */
    bool canRunDevices() const;

    /** Once per process, before the first client opens: libjack's error and info
        messages are no longer printed (errors are kept for takeFirstError). It prints
        every failed connection attempt, one at every poll while the server is away; and
        its default printers write to stderr under the stream's lock from threads it
        cancels at any instruction, which would leave every later write to stderr in the
        process waiting. */
    void quietenMessages() const;

    /** The first error libjack reported on the calling thread since the last call (once
        messages are quietened), for the log: "Cannot connect to server socket err = No
        such file or directory". Empty when there was none. */
    static juce::String takeFirstError();

    /** Whether libjack, since the last call on the calling thread, reported that it closed
        and deleted the clients the process still held (once messages are quietened): it
        does so at the first open after the server has gone. */
    static bool takeCleanupReport();

    static const LibJack& get();

    /** Where an open held for a test waits: before jack_client_open; inside it, once the
        server has taken the client and before libjack has attached the client's own state
        (libjack says where it is there only to a server started verbose); or after it,
        before the clients its cleanup deleted are marked gone. */
    enum class OpenStep
    {
        beforeOpen,
        midway,
        afterOpen
    };

    /** For tests of what happens while a client opens: from now on, every open of a
        client of that name waits at that step (on the thread that opens it) until another
        name, or none, is given. A test kills or starts the server meanwhile, lets other
        clients come and go, or reads other clients. Any thread. */
    static void holdOpensOf (const juce::String& clientName, OpenStep where = OpenStep::beforeOpen);

    /** How many opens wait at holdOpensOf now. */
    static int opensHeld();

    /** Called by the code that opens a client before and after jack_client_open. */
    static void waitIfOpenHeld (const char* clientName, OpenStep step);

private:
    LibJack();
};
} // namespace ko::platform

#pragma once

#include <juce_core/juce_core.h>

#include <jack/types.h>

#include <atomic>
#include <functional>
#include <memory>

namespace ko::platform
{
/** Every libjack client the process holds: each is opened and closed through here, on the
    JACK thread (JackCalls).

    libjack deletes clients behind their owners' backs. Once the server has gone, the next
    jack_client_open in the process, whatever it opens and whether or not it succeeds,
    first closes and deletes every client the process still holds ("Jack server was closed
    but clients are still allocated, cleanup..."). A handle kept across that open points at
    freed memory: using or closing it takes the process down. So an open that ran that
    cleanup makes every handle held before it gone: it is never used or closed again, and
    its owner hears of it.

    Calls on other threads that only read the server's shared memory (the rate, the period,
    a port's connections) go through tryUse, which never waits: while an open or a close
    runs, libjack may be deleting the very objects such a call reads. */
class JackClients
{
public:
    class Client
    {
    public:
        /** The libjack handle while it may be used; null once it was closed or libjack
            deleted it. JACK thread only. */
        jack_client_t* get() const { return live.load() ? handle : nullptr; }

        /** Closed or deleted by libjack: never to be used again. Any thread. */
        bool isGone() const { return ! live.load(); }

    private:
        friend class JackClients;
        jack_client_t* handle = nullptr;
        std::atomic<bool> live { true };
        std::function<void()> forgotten;
    };

    using Handle = std::shared_ptr<Client>;

    /** Opens a client (jack_client_open with `options`, and the server name when options
        ask for one); null when libjack refused, with `status` set. When the open ran
        libjack's cleanup of clients, every client held before it is gone, and its
        `onGone` is called here, on the JACK thread. JACK thread only. */
    static Handle open (const char* name, jack_options_t options, jack_status_t& status, std::function<void()> onGone,
                        const char* serverName = nullptr);

    /** Closes a client that is still held; nothing for one that is gone. JACK thread only. */
    static void close (const Handle& client);

    /** Runs use (handle) unless the client is gone or libjack may be deleting clients
        right now (an open or a close runs on the JACK thread); says whether it ran. Any
        thread; never waits. */
    template <typename Use>
    static bool tryUse (const Handle& client, Use&& use)
    {
        if (client == nullptr || ! enterUse())
            return false;
        const bool usable = ! client->isGone();
        if (usable)
            use (client->handle);
        leaveUse();
        return usable;
    }

    /** How many clients libjack's cleanup has taken from this process so far. */
    static int forgottenCount();

    /** How many clients are held now. */
    static int heldCount();

private:
    static bool enterUse();
    static void leaveUse();
};
} // namespace ko::platform

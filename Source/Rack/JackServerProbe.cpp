#include "Rack/JackServerProbe.h"

#include <jack/types.h>

#include <chrono>
#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <thread>

namespace ko
{
namespace
{
// libjack is reached the way JUCE reaches it, through the one instance dlopen shares.
struct LibJack
{
    using OpenFn = jack_client_t* (*) (const char*, jack_options_t, jack_status_t*, ...);
    using CloseFn = int (*) (jack_client_t*);

    OpenFn open = nullptr;
    CloseFn close = nullptr;

    static const LibJack& get()
    {
        static const LibJack instance;
        return instance;
    }

private:
    LibJack()
    {
        void* handle = ::dlopen ("libjack.so.0", RTLD_LAZY);
        if (handle == nullptr)
            handle = ::dlopen ("libjack.so", RTLD_LAZY);
        if (handle == nullptr)
            return;
        open = reinterpret_cast<OpenFn> (::dlsym (handle, "jack_client_open"));
        close = reinterpret_cast<CloseFn> (::dlsym (handle, "jack_client_close"));
    }
};
} // namespace

struct JackServerProbe::Probe
{
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool connected = false;
};

JackServerProbe::~JackServerProbe() = default;

JackServerProbe::Answer JackServerProbe::ask (int timeoutMs)
{
    const auto& jack = LibJack::get();
    if (jack.open == nullptr || jack.close == nullptr)
        return Answer::absent;

    const bool stillWaiting = [&]
    {
        if (pending == nullptr)
            return false;
        const std::lock_guard<std::mutex> guard (pending->lock);
        return ! pending->done;
    }();

    if (! stillWaiting)
    {
        pending = std::make_shared<Probe>();

        // Detached: a frozen server may keep it for as long as it stays frozen. It owns
        // a share of its record, so it outlives nothing it touches.
        std::thread (
            [probe = pending, &jack]
            {
                jack_status_t status {};
                auto* client = jack.open ("KOStagebay probe", JackNoStartServer, &status);
                {
                    const std::lock_guard<std::mutex> guard (probe->lock);
                    probe->connected = client != nullptr;
                    probe->done = true;
                    probe->finished.notify_all();
                }
                // The answer is in; leaving may take the server a moment more.
                if (client != nullptr)
                    jack.close (client);
            })
            .detach();
    }

    const auto probe = pending;
    std::unique_lock<std::mutex> guard (probe->lock);
    if (! probe->finished.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&probe] { return probe->done; }))
        return Answer::silent;
    return probe->connected ? Answer::answers : Answer::absent;
}
} // namespace ko

#include "Engine/JackServerProbe.h"

#include "Platform/LibJack.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ko
{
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
    const auto& jack = platform::LibJack::get();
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

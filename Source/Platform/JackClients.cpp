#include "Platform/JackClients.h"

#include "Platform/LibJack.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace ko::platform
{
namespace
{
    struct Registry
    {
        // Held exclusively while libjack may delete clients (an open or a close);
        // shared by the short reads of other threads, which never wait for it.
        std::shared_mutex deleting;

        std::mutex mutex;
        std::vector<JackClients::Handle> held;
        std::atomic<int> forgotten { 0 };
    };

    // Never deleted: libjack's threads may still run while the process ends.
    Registry& registry()
    {
        static auto* const instance = new Registry();
        return *instance;
    }
} // namespace

JackClients::Handle JackClients::open (const char* name, jack_options_t options, jack_status_t& status,
                                       std::function<void()> onGone, const char* serverName)
{
    const auto& jack = LibJack::get();
    status = JackFailure;
    if (jack.open == nullptr)
        return {};

    auto& r = registry();
    jack_client_t* handle = nullptr;
    std::vector<Handle> gone;
    {
        LibJack::waitIfOpenHeld (name, LibJack::OpenStep::beforeOpen);
        const std::unique_lock<std::shared_mutex> deleting (r.deleting);
        LibJack::takeCleanupReport();
        handle = (options & JackServerName) != 0 && serverName != nullptr ? jack.open (name, options, &status, serverName)
                                                                          : jack.open (name, options, &status);
        const bool cleanedUp = LibJack::takeCleanupReport();
        LibJack::waitIfOpenHeld (name, LibJack::OpenStep::afterOpen);

        // Marked gone before a read of another thread can take the shared lock again:
        // from here on, the clients the cleanup deleted are freed memory.
        if (cleanedUp)
        {
            const std::lock_guard<std::mutex> lock (r.mutex);
            gone.swap (r.held);
            for (auto& client : gone)
                client->live = false;
            r.forgotten += (int) gone.size();
        }
    }

    if (! gone.empty())
        juce::Logger::writeToLog ("[AUDIO] JACK: libjack closed " + juce::String ((int) gone.size())
                                  + " client(s) of this process when the server had gone, at the open of '"
                                  + juce::String (juce::CharPointer_UTF8 (name)) + "'; they are not used again");

    // Told outside the lock: an owner may open or ask again from there.
    for (auto& client : gone)
        if (auto told = std::exchange (client->forgotten, {}))
            told();

    if (handle == nullptr)
        return {};

    auto client = std::make_shared<Client>();
    client->handle = handle;
    client->forgotten = std::move (onGone);
    const std::lock_guard<std::mutex> lock (r.mutex);
    r.held.push_back (client);
    return client;
}

void JackClients::close (const Handle& client)
{
    if (client == nullptr)
        return;

    auto& r = registry();
    {
        const std::lock_guard<std::mutex> lock (r.mutex);
        const auto found = std::find (r.held.begin(), r.held.end(), client);
        if (found == r.held.end())
            return;
        r.held.erase (found);
    }

    const auto& jack = LibJack::get();
    const std::unique_lock<std::shared_mutex> deleting (r.deleting);
    client->live = false;
    client->forgotten = {};
    if (jack.close != nullptr)
        jack.close (client->handle);
}

bool JackClients::enterUse()
{
    return registry().deleting.try_lock_shared();
}

void JackClients::leaveUse()
{
    registry().deleting.unlock_shared();
}

int JackClients::forgottenCount()
{
    return registry().forgotten.load();
}

int JackClients::heldCount()
{
    auto& r = registry();
    const std::lock_guard<std::mutex> lock (r.mutex);
    return (int) r.held.size();
}
} // namespace ko::platform

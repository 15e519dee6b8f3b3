#include "Platform/JackHelperClient.h"

#include "Platform/JackCalls.h"
#include "Platform/JackClients.h"
#include "Platform/LibJack.h"

#include <atomic>

namespace ko::platform
{
namespace
{
    // JUCE's JACK device type names its scan client this way.
    constexpr const char* helperName = "JuceJackDummy";

    struct Helper
    {
        JackClients::Handle client;
        std::atomic<bool> shutDown { false };
        std::atomic<int> openings { 0 };
    };

    // Never deleted: libjack may still call back with its address while the process ends.
    Helper& helper()
    {
        static auto* const instance = new Helper();
        return *instance;
    }

    // On the helper's notification thread, which ends right after it.
    void serverShutHelperDown (jack_status_t, const char*, void* argument)
    {
        JackCalls::withoutCancellation ([argument] { static_cast<Helper*> (argument)->shutDown = true; });
    }
} // namespace

jack_client_t* JackHelperClient::get (jack_status_t* failedOpenStatus)
{
    const auto& jack = LibJack::get();
    auto& h = helper();

    // Closed once the server's goodbye has ended its threads: closing cancels nothing at
    // work. One that libjack deleted at another client's open is only let go.
    if (h.client != nullptr && (h.shutDown.load() || h.client->isGone()))
    {
        JackClients::close (h.client);
        h.client = nullptr;
    }

    if (h.client == nullptr && jack.open != nullptr && jack.onInfoShutdown != nullptr)
    {
        jack.quietenMessages();
        h.shutDown = false;
        jack_status_t status {};
        h.client = JackClients::open (helperName, JackNoStartServer, status, {});
        if (h.client == nullptr && failedOpenStatus != nullptr)
            *failedOpenStatus = status;
        if (auto* handle = h.client != nullptr ? h.client->get() : nullptr)
        {
            ++h.openings;
            jack.onInfoShutdown (handle, serverShutHelperDown, &h);

            // A server that died before the callback was in place never calls it: one
            // question to the server shows it is still there.
            if (jack.uuidForClientName != nullptr && jack.clientName != nullptr)
            {
                if (char* uuid = jack.uuidForClientName (handle, jack.clientName (handle)))
                    jack.free (uuid);
                else
                    h.shutDown = true;
            }
        }
    }

    // Closed at the next question, when its threads are sure to be gone.
    return h.client != nullptr && ! h.shutDown.load() ? h.client->get() : nullptr;
}

bool JackHelperClient::isOpen()
{
    const auto& h = helper();
    return h.client != nullptr && ! h.client->isGone() && ! h.shutDown.load();
}

int JackHelperClient::openings()
{
    return helper().openings.load();
}

void JackHelperClient::close()
{
    auto& h = helper();
    JackClients::close (h.client);
    h.client = nullptr;
}
} // namespace ko::platform

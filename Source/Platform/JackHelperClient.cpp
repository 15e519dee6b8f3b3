#include "Platform/JackHelperClient.h"

#include "Platform/JackCalls.h"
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
        jack_client_t* handle = nullptr;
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

jack_client_t* JackHelperClient::get()
{
    const auto& jack = LibJack::get();
    auto& h = helper();

    if (h.handle != nullptr && h.shutDown.load())
    {
        // Its threads have ended with the server's goodbye: closing cancels nothing at work.
        jack.close (h.handle);
        h.handle = nullptr;
    }

    if (h.handle == nullptr && jack.open != nullptr && jack.onInfoShutdown != nullptr)
    {
        jack.quietenMessages();
        h.shutDown = false;
        jack_status_t status {};
        h.handle = jack.open (helperName, JackNoStartServer, &status);
        if (h.handle != nullptr)
        {
            ++h.openings;
            jack.onInfoShutdown (h.handle, serverShutHelperDown, &h);

            // A server that died before the callback was in place never calls it: one
            // question to the server shows it is still there.
            if (jack.uuidForClientName != nullptr && jack.clientName != nullptr)
            {
                if (char* uuid = jack.uuidForClientName (h.handle, jack.clientName (h.handle)))
                    jack.free (uuid);
                else
                    h.shutDown = true;
            }
        }
    }

    // Closed at the next question, when its threads are sure to be gone.
    return h.shutDown.load() ? nullptr : h.handle;
}

bool JackHelperClient::isOpen()
{
    return helper().handle != nullptr && ! helper().shutDown.load();
}

int JackHelperClient::openings()
{
    return helper().openings.load();
}

void JackHelperClient::close()
{
    auto& h = helper();
    if (h.handle != nullptr && LibJack::get().close != nullptr)
        LibJack::get().close (h.handle);
    h.handle = nullptr;
}
} // namespace ko::platform

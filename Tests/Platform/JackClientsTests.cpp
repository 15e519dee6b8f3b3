#include <gtest/gtest.h>

#include "Platform/JackCalls.h"
#include "Platform/JackClients.h"
#include "Platform/JackDevice.h"
#include "Platform/JackDeviceType.h"
#include "Platform/LibJack.h"
#include "Support/JackServer.h"
#include "Support/MessagePump.h"
#include "Support/WaitFor.h"

#include <atomic>
#include <csignal>
#include <optional>

// The register of libjack clients against a real JACK server on the dummy backend, at the
// moments when libjack deletes clients: an open of another client that runs, or that ran
// libjack's cleanup of every client the process held.
namespace
{
using ko::platform::JackCalls;
using ko::platform::JackClients;
using ko::platform::LibJack;

class JackClientsAtAnOpen : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (LibJack::get().canRunDevices());
        LibJack::get().quietenMessages();
        ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
    }

    void TearDown() override
    {
        LibJack::holdOpensOf ({});
        EXPECT_TRUE (JackCalls::get().waitUntilIdle (20000));
    }

    /** Opens a client of that name on the JACK thread; it is held and waited for there
        when a test holds opens of that name. It is closed on the JACK thread again. */
    static void openAndCloseOnTheJackThread (const char* name)
    {
        JackCalls::get().post (
            [name]
            {
                jack_status_t status {};
                JackClients::close (JackClients::open (name, JackNoStartServer, status, {}));
            });
    }

    static bool openHeld()
    {
        return ko::test::waitFor ([] { return LibJack::opensHeld() == 1; }, 20000);
    }

    ko::test::JackServer jack;
};

// Told by libjack, on one of its threads, that the server went.
std::atomic<bool> heldClientShutDown { false };
} // namespace

// The server went while the process held a client: the next open's cleanup deletes it. A
// read on another thread, in the moment after that cleanup and before the client is marked
// gone, is refused: it would run on freed memory.
TEST_F (JackClientsAtAnOpen, AClientThatLibjackDeletedIsNotReadInTheMomentBeforeItIsMarkedGone)
{
    heldClientShutDown = false;
    std::optional<JackClients::Handle> held;
    ASSERT_TRUE (jack.openWithRetries (
        [&held]
        {
            held = JackCalls::get().ask<JackClients::Handle> (
                []
                {
                    jack_status_t status {};
                    auto client = JackClients::open ("ko-test-held", JackNoStartServer, status, {});
                    if (client != nullptr)
                        LibJack::get().onInfoShutdown (
                            client->get(), [] (jack_status_t, const char*, void*) { heldClientShutDown = true; },
                            nullptr);
                    return client;
                },
                [] (JackClients::Handle& late) { JackClients::close (late); }, 10000);
            return held.has_value() && *held != nullptr;
        }));

    // libjack cleans up only once one of its clients has heard that the server went.
    ASSERT_EQ (::kill (jack.pid(), SIGKILL), 0);
    ASSERT_TRUE (ko::test::waitFor ([] { return heldClientShutDown.load(); }, 20000));
    jack.stop();

    const int forgottenBefore = JackClients::forgottenCount();
    LibJack::holdOpensOf ("ko-test-opener", LibJack::OpenStep::afterOpen);
    openAndCloseOnTheJackThread ("ko-test-opener");
    ASSERT_TRUE (openHeld());

    bool ran = false;
    const bool used = JackClients::tryUse (*held, [&ran] (jack_client_t*) { ran = true; });

    LibJack::holdOpensOf ({});
    ASSERT_TRUE (JackCalls::get().waitUntilIdle (20000));
    ASSERT_GT (JackClients::forgottenCount(), forgottenBefore) << "libjack's cleanup was not reached";
    EXPECT_FALSE (ran) << "a read ran on a client that libjack had deleted";
    EXPECT_FALSE (used);
    EXPECT_TRUE ((*held)->isGone());
    bool ranLater = false;
    EXPECT_FALSE (JackClients::tryUse (*held, [&ranLater] (jack_client_t*) { ranLater = true; }));
    EXPECT_FALSE (ranLater);
}

namespace
{
struct SilentCallback : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int i = 0; i < numOutputs; ++i)
            juce::FloatVectorOperations::clear (outputs[i], numSamples);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
};
} // namespace

// Other clients connect and disconnect the device's ports while libjack may be deleting
// clients, so that the device cannot read its connections. It reads them again a moment
// later, once, however many changes came meanwhile, and then has them all.
TEST_F (JackClientsAtAnOpen, ConnectionsThatCannotBeReadAreAskedForAgainOnceForAllChanges)
{
    ko::platform::JackDeviceType type;
    std::unique_ptr<juce::AudioIODevice> opened;
    ASSERT_TRUE (jack.openDevice (type, opened, juce::BigInteger (3), juce::BigInteger (3)));
    auto* device = dynamic_cast<ko::platform::JackDevice*> (opened.get());
    ASSERT_NE (device, nullptr);
    SilentCallback callback;
    device->start (&callback);
    ASSERT_EQ (device->getActiveInputChannels().toInteger(), 3);

    LibJack::holdOpensOf ("ko-test-opener", LibJack::OpenStep::afterOpen);
    openAndCloseOnTheJackThread ("ko-test-opener");
    ASSERT_TRUE (openHeld());

    // Each change is told to the message thread on its own.
    constexpr int changes = 6;
    for (int i = 0; i < changes; ++i)
    {
        ASSERT_TRUE (
            jack.runClient ({ i % 2 == 0 ? "jack_connect" : "jack_disconnect", "system:capture_3", "JUCEJack:in_3" }));
        ko::test::pumpMessagesFor (300);
    }
    ko::test::pumpUntil ([device] { return device->portRetriesPending() >= changes; }, 3000);
    EXPECT_EQ (device->portRetriesPending(), 1);

    // The last change connected a port: read once libjack is done.
    ASSERT_TRUE (jack.runClient ({ "jack_connect", "system:capture_3", "JUCEJack:in_3" }));
    LibJack::holdOpensOf ({});
    EXPECT_TRUE (ko::test::pumpUntil (
        [device] { return device->portRetriesPending() == 0 && device->getActiveInputChannels().toInteger() == 7; },
        10000))
        << device->portRetriesPending() << " pending, inputs " << device->getActiveInputChannels().toString (2);
    device->stop();
    device->close();
}

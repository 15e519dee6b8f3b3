#include <gtest/gtest.h>

#include "Foundation/Localization.h"
#include "Foundation/SettingsOptions.h"
#include "Engine/AudioEngine.h"
#include "Platform/JackCalls.h"
#include "Platform/JackClients.h"
#include "Platform/JackHelperClient.h"
#include "Platform/LibJack.h"
#include "Support/HomeTest.h"
#include "Support/JackServer.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/Subprocess.h"
#include "Support/TestProcessor.h"
#include "Support/WaitFor.h"
#include "../Rack/RackFixture.h"

#include <csignal>
#include <future>
#include <thread>

#include <pthread.h>

namespace
{
using namespace std::chrono_literals;

// Sleeps inside its block once, on request: a plugin hanging the audio thread.
class HangingProcessor : public ko::test::TestProcessor<>
{
public:
    HangingProcessor()
        : ko::test::TestProcessor<> (BusesProperties()
                                         .withInput ("In", juce::AudioChannelSet::stereo())
                                         .withOutput ("Out", juce::AudioChannelSet::stereo()))
    {
    }

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        if (hangRequested.exchange (false))
            std::this_thread::sleep_for (5s);
    }

    std::atomic<bool> hangRequested { false };
};

// A real engine on a private JACK dummy server. The engine opens the server's own
// "system" device unless a test names another device first.
class DeviceWatchdog : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (jack.start (48000, bufferSize)) << jack.log();
        properties.setStorageParameters (ko::settingsOptions());
    }

    void TearDown() override { engine.reset(); }

    // Empty names leave the choice to the engine; a name stands for the device the
    // user chose in an earlier run (input empty: an output-only setup), and channel
    // bits ("11": the first two) for channels the user picked there.
    void startEngine (const juce::String& outputName = {}, const juce::String& inputName = {},
                      const juce::String& chosenChannels = {})
    {
        if (outputName.isNotEmpty())
        {
            juce::XmlElement state ("DEVICESETUP");
            state.setAttribute ("deviceType", "JACK");
            state.setAttribute ("audioOutputDeviceName", outputName);
            state.setAttribute ("audioInputDeviceName", inputName);
            if (chosenChannels.isNotEmpty())
            {
                state.setAttribute ("audioDeviceOutChans", chosenChannels);
                if (inputName.isNotEmpty())
                    state.setAttribute ("audioDeviceInChans", chosenChannels);
            }
            properties.getUserSettings()->setValue ("audioDeviceState", &state);
        }

        // Notes are collected, not shown: a test process has no window manager to show them.
        ASSERT_TRUE (jack.openWithRetries (
            [this]
            {
                engine.reset();
                notes.clear();
                engine = std::make_unique<ko::AudioEngine> (properties, true,
                                                            [this] (const juce::MessageBoxOptions& note)
                                                            { notes.add (note.getTitle() + ". " + note.getMessage()); });
                return engine->deviceManager.getCurrentAudioDevice() != nullptr;
            }))
            << log.snapshot().joinIntoString ("\n");
        if (outputName.isNotEmpty())
        {
            ASSERT_EQ (engine->deviceManager.getCurrentAudioDevice()->getName(), outputName);
        }
        // Past the start-up grace period, so device changes are judged.
        ko::test::pumpMessagesFor (3200);
    }

    bool waitForLine (const juce::String& text, int timeoutMs, int from = 0)
    {
        return ko::test::pumpUntil ([&] { return linesContaining (text, from) > 0; }, timeoutMs);
    }

    // Counts from line `from` on, so a test can run several cases one after the other.
    int linesContaining (const juce::String& text, int from = 0) const
    {
        const auto lines = log.snapshot();
        int count = 0;
        for (int i = from; i < lines.size(); ++i)
            count += lines[i].contains (text) ? 1 : 0;
        return count;
    }

    // The recovery is over, with a device open on that many outputs.
    bool recoveredWithOutputs (int outputs)
    {
        return ko::test::pumpUntil (
            [&]
            {
                auto* device = engine->deviceManager.getCurrentAudioDevice();
                return ! engine->deviceLost && device != nullptr && device->isOpen()
                    && device->getActiveOutputChannels().countNumberOfSetBits() == outputs;
            },
            20000);
    }

    bool audioFlows()
    {
        const int before = engine->heartbeatCount.load();
        return ko::test::pumpUntil ([&] { return engine->heartbeatCount.load() > before + 10; }, 5000);
    }

    // Lines of the server's output that contain the text.
    int serverLines (const juce::String& text) const
    {
        int count = 0;
        for (const auto& line : juce::StringArray::fromLines (jack.log()))
            count += line.contains (text) ? 1 : 0;
        return count;
    }

    int bufferSize = 256;
    juce::StringArray notes;
    ko::test::LogCapture log;
    ko::test::JackServer jack;
    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
};
} // namespace

//==============================================================================
// Loss and stall detection

TEST_F (DeviceWatchdog, LostDeviceIsSilencedAndRecoveredWhenItReturns)
{
    startEngine();

    jack.stop();
    ASSERT_TRUE (waitForLine ("[AUDIO] Device lost - entering silent recovery.", 10000));
    EXPECT_TRUE (engine->rackEngine.outputSilenced.load());

    ASSERT_TRUE (jack.startAgain()) << jack.log();
    ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered", 15000));
    EXPECT_FALSE (engine->rackEngine.outputSilenced.load());
    EXPECT_TRUE (audioFlows());

    // An open device is not yet one that plays: the log says when the blocks came back.
    EXPECT_TRUE (waitForLine ("[AUDIO] Heartbeat: audio callbacks running again, the first ", 5000))
        << log.snapshot().joinIntoString ("\n");
    EXPECT_EQ (linesContaining ("audio callbacks running again"), 1);
}

// A host started again to get its audio back keeps trying the device its settings name
// when that does not open at once, as after a loss; a device that opened, or settings
// naming none, leave the engine as it is.
TEST_F (DeviceWatchdog, TheDeviceOfTheSettingsIsTriedUntilItOpens)
{
    jack.stop();
    properties.getUserSettings()->removeValue ("audioDeviceState");
    engine = std::make_unique<ko::AudioEngine> (properties, true, [] (const juce::MessageBoxOptions&) {});
    ASSERT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_FALSE (engine->recoverDeviceFromSettings()) << "the settings name no device";
    EXPECT_FALSE (engine->deviceLost);
    engine.reset(); // it stores its own setup as it goes

    juce::XmlElement state ("DEVICESETUP");
    state.setAttribute ("deviceType", "JACK");
    state.setAttribute ("audioOutputDeviceName", "system");
    state.setAttribute ("audioInputDeviceName", "system");
    state.setAttribute ("audioDeviceOutChans", "11");
    properties.getUserSettings()->setValue ("audioDeviceState", &state);
    engine = std::make_unique<ko::AudioEngine> (properties, true, [] (const juce::MessageBoxOptions&) {});
    ASSERT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr) << "no server runs yet";

    ASSERT_TRUE (engine->recoverDeviceFromSettings());
    EXPECT_TRUE (engine->deviceLost);
    EXPECT_TRUE (engine->rackEngine.outputSilenced.load());
    EXPECT_TRUE (log.contains ("[AUDIO] The device 'system' of the settings is not open - entering silent recovery."));
    EXPECT_FALSE (engine->recoverDeviceFromSettings()) << "already recovering";

    engine->deviceChangeGraceEndMs = 0;
    engine->setWatchdogTickMs (50);
    ASSERT_TRUE (jack.startAgain()) << jack.log();
    ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered: 'system'", 20000)) << log.snapshot().joinIntoString ("\n");
    EXPECT_FALSE (engine->rackEngine.outputSilenced.load());
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice()->getActiveOutputChannels().toInteger(), 3);
    EXPECT_TRUE (audioFlows());
    EXPECT_FALSE (engine->recoverDeviceFromSettings()) << "the device is open";
}

TEST_F (DeviceWatchdog, DeviceThatStopsCallingBackIsClosedAndReopened)
{
    // The interface's driver hangs: the server keeps running and the device stays
    // open, but no block reaches the host any more.
    ASSERT_TRUE (jack.addDevice ("Stage Rack"));
    startEngine ("Stage Rack", "Stage Rack");
    ASSERT_TRUE (audioFlows());

    jack.setDeviceHanging ("Stage Rack", true);
    ASSERT_TRUE (waitForLine ("[AUDIO] Heartbeat: no audio callbacks in 2 s while JUCE reports device 'Stage Rack' "
                              "as alive. Treating as silent stall and forcing recovery.",
                              6000));
    EXPECT_TRUE (engine->rackEngine.outputSilenced.load());
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (log.contains ("[AUDIO] Device lost - entering silent recovery. Saved setup: device='Stage Rack'"));

    jack.setDeviceHanging ("Stage Rack", false);
    ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered: 'Stage Rack'", 8000));
    EXPECT_FALSE (engine->rackEngine.outputSilenced.load());
    EXPECT_TRUE (audioFlows());

    // The first attempt reopened it; one stall, one loss.
    EXPECT_EQ (linesContaining ("[AUDIO] Recovery attempt"), 0);
    EXPECT_EQ (linesContaining ("Treating as silent stall"), 1);
    EXPECT_EQ (linesContaining ("[AUDIO] Device lost"), 1);
}

TEST_F (DeviceWatchdog, ServerThatGoesAwayIsALossAtOnce)
{
    startEngine();
    ASSERT_TRUE (audioFlows());

    // Killed outright, as a crash would end it: the server shuts the client down, and the
    // loss is taken from that, not from the seconds without callbacks that follow.
    ASSERT_EQ (::kill (jack.pid(), SIGKILL), 0);
    ASSERT_TRUE (waitForLine ("[AUDIO] Device lost - entering silent recovery.", 10000));
    EXPECT_TRUE (log.contains ("[AUDIO] JACK: the JACK server shut the client down"))
        << log.snapshot().joinIntoString ("\n");
    EXPECT_EQ (linesContaining ("[AUDIO] Heartbeat:"), 0) << log.snapshot().joinIntoString ("\n");
    EXPECT_TRUE (engine->rackEngine.outputSilenced.load());

    jack.stop();
    ASSERT_TRUE (jack.startAgain()) << jack.log();
    ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered: 'system'", 15000)) << log.snapshot().joinIntoString ("\n");
    EXPECT_TRUE (audioFlows());
}

TEST_F (DeviceWatchdog, FrozenServerHoldsNeitherTheMessageThreadNorTheRecovery)
{
    // A stopped jackd answers no request: every libjack call that needs a reply waits,
    // closing the lost device's client first. The server then either thaws, or is killed
    // while that call still waits and started again.
    for (const bool killed : { false, true })
    {
        SCOPED_TRACE (killed ? "killed while frozen" : "thawed");
        const int firstLine = log.snapshot().size();
        startEngine();
        const int server = jack.pid();
        ASSERT_EQ (::kill (server, SIGSTOP), 0);

        // However the host behaves, the server thaws after 12 s, so the test cannot hang. The
        // thawer is let go and joined however the case ends, a failed assertion too: a thread
        // left joinable would end the test program before its failure is printed.
        struct Thawer
        {
            std::promise<void> thaw;
            std::thread thread;

            void letGo()
            {
                if (! thread.joinable())
                    return;
                thaw.set_value();
                thread.join();
            }

            ~Thawer() { letGo(); }
        } thawer;
        thawer.thread = std::thread (
            [server, thawed = thawer.thaw.get_future()]
            {
                thawed.wait_for (12s);
                ::kill (server, SIGCONT);
            });

        // The longest the message loop goes without dispatching while the server stays frozen.
        const auto started = juce::Time::getMillisecondCounterHiRes();
        auto last = started;
        double longestGapMs = 0;
        while (juce::Time::getMillisecondCounterHiRes() - started < 7000)
        {
            ko::test::pumpMessagesFor (20);
            const auto now = juce::Time::getMillisecondCounterHiRes();
            longestGapMs = std::max (longestGapMs, now - last);
            last = now;
        }

        EXPECT_EQ (linesContaining ("Treating as silent stall and forcing recovery.", firstLine), 1);
        EXPECT_TRUE (engine->rackEngine.outputSilenced.load());
        // The recovery goes on polling without calling into the library again, and says
        // what it knows: its own call has not returned.
        EXPECT_EQ (linesContaining (" in this process - no new JACK call until it does; ", firstLine), 1)
            << log.snapshot().joinIntoString ("\n");
        // A call may wait a second and a half for the server's answer; never longer.
        EXPECT_LT (longestGapMs, 2500.0);

        if (killed)
        {
            ASSERT_EQ (::kill (server, SIGKILL), 0);
            jack.stop();
            ASSERT_TRUE (jack.startAgain()) << jack.log();
        }

        thawer.letGo();
        ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered", 15000, firstLine)) << log.snapshot().joinIntoString ("\n");
        EXPECT_FALSE (engine->rackEngine.outputSilenced.load());
        EXPECT_TRUE (audioFlows());
        engine.reset();
    }
}

// Once the server has gone, libjack's next open in the process deletes every client the
// process still holds. Here the recovery's device open waits while the server it found is
// killed and, in one case, started again: the helper client that the scan opened just
// before is deleted by that open, and nothing may use or close it again.
TEST_F (DeviceWatchdog, ClientsThatLibjackDeletedAtAnOpenAreNeverUsedAgain)
{
    for (const bool backBeforeTheOpen : { true, false })
    {
        SCOPED_TRACE (backBeforeTheOpen ? "the server is back when the open goes on" : "the server is still down");
        const int firstLine = log.snapshot().size();
        startEngine();
        ASSERT_TRUE (audioFlows());

        jack.stop();
        ASSERT_TRUE (waitForLine ("[AUDIO] Device lost", 10000, firstLine));
        engine->setWatchdogTickMs (50);

        const int forgottenBefore = ko::platform::JackClients::forgottenCount();
        ko::platform::LibJack::holdOpensOf ("JUCEJack");
        ASSERT_TRUE (jack.startAgain()) << jack.log();
        const bool held = ko::test::pumpUntil ([] { return ko::platform::LibJack::opensHeld() == 1; }, 20000);
        if (held)
        {
            // The scan's helper client hears that the server went, as libjack's cleanup requires.
            ::kill (jack.pid(), SIGKILL);
            ko::test::pumpMessagesFor (1000);
            jack.stop();
            if (backBeforeTheOpen)
            {
                EXPECT_TRUE (jack.startAgain()) << jack.log();
            }
        }
        ko::platform::LibJack::holdOpensOf ({});
        ASSERT_TRUE (held) << log.snapshot().joinIntoString ("\n");

        if (! backBeforeTheOpen)
        {
            ko::test::pumpMessagesFor (2000);
            ASSERT_TRUE (jack.startAgain()) << jack.log();
        }
        ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered", 30000, firstLine)) << log.snapshot().joinIntoString ("\n");
        EXPECT_TRUE (audioFlows());
        EXPECT_GT (ko::platform::JackClients::forgottenCount(), forgottenBefore) << "libjack's cleanup was not reached";

        // Scans go on through a helper client that works.
        auto* type = engine->deviceManager.getCurrentDeviceTypeObject();
        ASSERT_NE (type, nullptr);
        type->scanForDevices();
        EXPECT_TRUE (type->getDeviceNames (false).contains ("system"));
        engine.reset();
    }
}

// The server answers the start-up scan and is killed while the device's client opens; it
// comes back a moment later. The host brings the device back as after any loss.
TEST_F (DeviceWatchdog, DeviceLostWhileItOpensAtStartComesBackWithTheServer)
{
    ko::platform::LibJack::holdOpensOf ("JUCEJack");
    std::atomic<bool> killed { false };
    std::thread killer (
        [&killed, server = jack.pid()]
        {
            if (ko::test::waitFor ([] { return ko::platform::LibJack::opensHeld() == 1; }, 20000))
                killed = ::kill (server, SIGKILL) == 0;
        });

    engine = std::make_unique<ko::AudioEngine> (properties, true, [] (const juce::MessageBoxOptions&) {});
    engine->setWatchdogTickMs (100);
    killer.join();
    const bool wasKilled = killed.load();
    if (wasKilled)
    {
        // The open still waits; the clients held before it hear that the server went.
        ko::test::pumpMessagesFor (1000);
        jack.stop();
        EXPECT_TRUE (jack.startAgain()) << jack.log();
    }
    ko::platform::LibJack::holdOpensOf ({});
    ASSERT_TRUE (wasKilled) << log.snapshot().joinIntoString ("\n");

    ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered: 'system'", 30000)) << log.snapshot().joinIntoString ("\n");
    EXPECT_TRUE (audioFlows());
}

// A first start (no device saved) while the server is up but slow to take the scan's client,
// as on a busy machine: the scan has no answer in time, and the choice must not fall to
// ALSA, from where nothing brings the host back to JACK.
TEST_F (DeviceWatchdog, AServerSlowToAnswerTheFirstScanIsStillTheOneChosen)
{
    ko::platform::LibJack::holdOpensOf ("JuceJackDummy");
    std::atomic<bool> held { false };
    std::thread releaser (
        [&held]
        {
            held = ko::test::waitFor ([] { return ko::platform::LibJack::opensHeld() == 1; }, 20000);
            // Well past the time a scan waits for its answer.
            std::this_thread::sleep_for (std::chrono::milliseconds (ko::platform::JackCalls::answerTimeoutMs * 2));
            ko::platform::LibJack::holdOpensOf ({});
        });

    engine = std::make_unique<ko::AudioEngine> (properties, true, [] (const juce::MessageBoxOptions&) {});
    releaser.join();
    ASSERT_TRUE (held.load()) << "the scan's client was not opened by the engine's start";

    // A device client that the server refused in turn is opened by the recovery.
    ASSERT_TRUE (
        ko::test::pumpUntil ([this] { return engine->deviceManager.getCurrentAudioDevice() != nullptr; }, 20000))
        << log.snapshot().joinIntoString ("\n");
    auto* device = engine->deviceManager.getCurrentAudioDevice();
    EXPECT_EQ (device->getTypeName(), "JACK");
    EXPECT_EQ (linesContaining ("[AUDIO] JACK: the server did not answer the device scan within "), 1);
    EXPECT_TRUE (audioFlows());
}

// A first start (no device saved) on a server started just before, whose scan's client the
// server refuses: another program's client of the same name took the socket that libjack
// names after the client alone (JackDeviceType::scanForDevices), as programs and tests side
// by side on a busy machine do. Here the socket's place is taken for real, by a folder of
// that name. The server runs promiscuous, which names sockets without the user's number,
// so that the place taken is this test's alone. Taken for a moment (freed 100 ms after the
// first refusal) or for every try of the start, the choice must not fall to ALSA, from
// where nothing brings the host back to JACK: the JACK device opens once the place is free.
TEST_F (DeviceWatchdog, AFirstStartWhoseScanTheServerRefusesStillOpensTheJackDevice)
{
    jack.stop();
    ASSERT_EQ (::setenv ("JACK_PROMISCUOUS_SERVER", "1", 1), 0);
    const auto taken = juce::File ("/dev/shm/jack_JuceJackDummy_0");
    struct Restore
    {
        const juce::File& folder;
        ~Restore()
        {
            ko::platform::LibJack::holdOpensOf ({});
            folder.deleteRecursively();
            ::unsetenv ("JACK_PROMISCUOUS_SERVER");
        }
    } restore { taken };
    ASSERT_TRUE (jack.startAgain()) << jack.log();

    for (const bool takenForEveryTry : { false, true })
    {
        SCOPED_TRACE (takenForEveryTry ? "taken for every try" : "taken for a moment");
        const int firstLine = log.snapshot().size();
        properties.getUserSettings()->removeValue ("audioDeviceState");
        ASSERT_TRUE (taken.createDirectory()) << taken.getFullPathName();

        std::atomic<bool> held { false };
        std::thread freer;
        if (! takenForEveryTry)
        {
            // The first open, refused, waits there; the place is freed a moment after it.
            ko::platform::LibJack::holdOpensOf ("JuceJackDummy", ko::platform::LibJack::OpenStep::afterOpen);
            freer = std::thread (
                [&held, &taken]
                {
                    held = ko::test::waitFor ([] { return ko::platform::LibJack::opensHeld() == 1; }, 20000);
                    ko::platform::LibJack::holdOpensOf ({});
                    std::this_thread::sleep_for (100ms);
                    taken.deleteRecursively();
                });
        }

        engine = std::make_unique<ko::AudioEngine> (properties, true, [] (const juce::MessageBoxOptions&) {});
        engine->deviceChangeGraceEndMs = 0;
        engine->setWatchdogTickMs (100);
        if (freer.joinable())
        {
            freer.join();
            ASSERT_TRUE (held.load()) << "the scan's client was not opened by the engine's start";
        }
        else
        {
            EXPECT_EQ (linesContaining ("[AUDIO] JACK: the server refused the device scan's client 3 times - keeping "
                                        "JACK",
                                        firstLine),
                       1)
                << log.snapshot().joinIntoString ("\n");
            EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr);
            EXPECT_TRUE (engine->deviceLost);
            EXPECT_TRUE (taken.deleteRecursively());
        }

        ASSERT_TRUE (ko::test::pumpUntil (
            [this]
            {
                auto* device = engine->deviceManager.getCurrentAudioDevice();
                return device != nullptr && ! engine->deviceLost;
            },
            20000))
            << log.snapshot().joinIntoString ("\n");
        auto* device = engine->deviceManager.getCurrentAudioDevice();
        EXPECT_EQ (device->getTypeName(), "JACK");
        EXPECT_EQ (device->getName(), "system");
        EXPECT_TRUE (audioFlows());
        engine.reset();
    }
}

// libjack wakes the clients of a process through one table for the whole process, by the
// server's number for each client (JackWakeUp). A patchbay's client that leaves while the
// scan's client opens again after a restart keeps its entry there, and the device's client,
// given the number the patchbay had, would never run. Right after the recovery a patchbay
// changes a connection of the device's, which starts it again; it plays on.
TEST_F (DeviceWatchdog, DeviceOnTheNumberOfAClientThatLeftWhileTheScanClientOpenedGetsItsBlocks)
{
    // libjack says where an open stands only to a verbose server.
    jack.stop();
    jack.setVerbose (true);
    ASSERT_TRUE (jack.startAgain()) << jack.log();
    startEngine();
    ASSERT_TRUE (audioFlows());

    jack.stop();
    ASSERT_TRUE (waitForLine ("[AUDIO] Device lost", 10000));
    engine->setWatchdogTickMs (60000); // no attempt until the patchbay is there
    ASSERT_TRUE (jack.startAgain()) << jack.log();

    // The first client on the new server: it takes the first free number.
    std::unique_ptr<ko::test::Subprocess> patchbay;
    ASSERT_TRUE (jack.startClient (patchbay, { "jack_metro", "--name", "patchbay", "--bpm", "60" },
                                   [this] { return serverLines ("name = patchbay") > 0; }));

    ko::platform::LibJack::holdOpensOf ("JuceJackDummy", ko::platform::LibJack::OpenStep::midway);
    engine->setWatchdogTickMs (50);
    const bool held = ko::test::pumpUntil ([] { return ko::platform::LibJack::opensHeld() == 1; }, 20000);
    if (held)
    {
        // The server tells the scan's client, still being set up, that the patchbay went.
        const auto closesBefore = serverLines ("JackEngine::ClientCloseAux");
        patchbay->terminate (5000);
        ko::test::pumpUntil ([&] { return serverLines ("JackEngine::ClientCloseAux") > closesBefore; }, 5000);
        ko::test::pumpMessagesFor (300);
    }
    ko::platform::LibJack::holdOpensOf ({});
    ASSERT_TRUE (held) << log.snapshot().joinIntoString ("\n");

    ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered: 'system'", 20000)) << log.snapshot().joinIntoString ("\n");
    engine->setWatchdogTickMs (1000);
    EXPECT_TRUE (audioFlows()) << log.snapshot().joinIntoString ("\n");

    for (const auto* tool : { "jack_disconnect", "jack_connect" })
    {
        SCOPED_TRACE (tool);
        const int starts = linesContaining ("[Diag] device start");
        ASSERT_TRUE (jack.runClient ({ tool, "system:capture_1", "JUCEJack:in_1" }));
        ASSERT_TRUE (ko::test::pumpUntil ([&] { return linesContaining ("[Diag] device start") > starts; }, 10000))
            << log.snapshot().joinIntoString ("\n");
        EXPECT_TRUE (audioFlows());
    }
    EXPECT_EQ (linesContaining ("Treating as silent stall"), 0) << log.snapshot().joinIntoString ("\n");
}

TEST_F (DeviceWatchdog, EveryBlockRunsWithItsThreadsCancellationHeldOff)
{
    // Closing or deactivating the client cancels libjack's process thread at any
    // instruction: inside a block it would leave the device manager's, the player's and
    // the rack's locks held for good.
    struct CancelStateProbe : juce::AudioIODeviceCallback
    {
        std::atomic<int> blocks { 0 }, cancellable { 0 };
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            int state = PTHREAD_CANCEL_ENABLE;
            pthread_setcancelstate (PTHREAD_CANCEL_DISABLE, &state);
            pthread_setcancelstate (state, nullptr);
            cancellable += state == PTHREAD_CANCEL_ENABLE ? 1 : 0;
            ++blocks;
        }
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    } probe;

    startEngine();
    engine->deviceManager.addAudioCallback (&probe);
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return probe.blocks.load() > 50; }, 10000));
    engine->deviceManager.removeAudioCallback (&probe);
    EXPECT_EQ (probe.cancellable.load(), 0) << "of " << probe.blocks.load() << " blocks";
}

TEST_F (DeviceWatchdog, DeviceScansAskThroughOneClientThatStaysOpen)
{
    // A client opened and closed for every scan is closed while other clients come and
    // go, and its cancelled notification thread can leave libjack's own lock held: the
    // next open or close in the process then never returns.
    startEngine();
    auto* type = engine->deviceManager.getCurrentDeviceTypeObject();
    ASSERT_NE (type, nullptr);

    const int openedBefore = ko::platform::JackHelperClient::openings();
    for (int scan = 0; scan < 5; ++scan)
        type->scanForDevices();
    EXPECT_TRUE (type->getDeviceNames (false).contains ("system"));

    // Opened once at most (the engine's own start may have opened it), and still open.
    EXPECT_LE (ko::platform::JackHelperClient::openings() - openedBefore, 1);
    EXPECT_EQ (ko::platform::JackCalls::get().ask<bool> ([] { return ko::platform::JackHelperClient::isOpen(); }, {}),
               std::optional<bool> (true));
}

TEST_F (DeviceWatchdog, JackCallThatWillNotReturnIsToldTruthfullyAndRestartsWhenTheServerAnswers)
{
    // A table of what the server answers a client of another process, asked once our own
    // call has been stuck past the bound.
    for (const bool serverAnswers : { true, false })
    {
        SCOPED_TRACE (serverAnswers ? "the server answers others" : "the server answers nobody");
        const int firstLine = log.snapshot().size();
        startEngine();

        juce::StringArray restarts, notices;
        std::atomic<int> asked { 0 };
        engine->jackServerAnswersOthers = [&asked, serverAnswers]
        {
            ++asked;
            using Answer = ko::platform::JackServerProbe::Answer;
            return serverAnswers ? Answer::answers : Answer::noAnswer;
        };
        engine->onJackCallWillNotReturn = [&restarts] (const juce::String& why) { restarts.add (why); };
        engine->showAudioNotice = [&notices] (const juce::String& text) { notices.add (text); };

        // The server goes; the call that closes the lost client does not return (as one
        // waiting for a lock that a cancelled libjack thread held).
        std::promise<void> release;
        ko::platform::JackCalls::get().post ([held = release.get_future().share()] { held.wait(); });
        ASSERT_EQ (::kill (jack.pid(), SIGKILL), 0);
        jack.stop();
        ASSERT_TRUE (waitForLine ("[AUDIO] Device lost", 10000, firstLine));

        const bool acted = ko::test::pumpUntil (
            [&]
            {
                return serverAnswers ? ! restarts.isEmpty()
                                     : linesContaining ("does not answer other clients either", firstLine) > 0;
            },
            30000);
        release.set_value();
        ASSERT_TRUE (acted) << log.snapshot().joinIntoString ("\n");

        EXPECT_GE (asked.load(), 1);
        EXPECT_EQ (linesContaining ("the JACK server still does not answer", firstLine), 0);
        EXPECT_GE (linesContaining (" in this process - no new JACK call until it does; ", firstLine), 1);
        ASSERT_FALSE (notices.isEmpty());
        EXPECT_TRUE (notices[0].startsWith ("Audio is stopped: a call into the JACK library has not returned."))
            << notices[0];
        if (serverAnswers)
        {
            EXPECT_EQ (restarts.size(), 1);
            EXPECT_TRUE (restarts[0].contains (" in this process while the JACK server answers other clients"))
                << restarts[0];
            EXPECT_EQ (linesContaining ("the call will not return", firstLine), 1);
            EXPECT_TRUE (notices[notices.size() - 1].contains ("starts again on the open session"));
        }
        else
        {
            EXPECT_TRUE (restarts.isEmpty());
            EXPECT_TRUE (notices[notices.size() - 1].startsWith ("Audio is stopped: the JACK server does not answer."));
        }

        // Once the call returns and the server is back, the audio is too, and the notice goes.
        ASSERT_TRUE (ko::platform::JackCalls::get().waitUntilIdle (10000));
        ASSERT_TRUE (jack.startAgain()) << jack.log();
        ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered", 20000, firstLine)) << log.snapshot().joinIntoString ("\n");
        EXPECT_TRUE (notices[notices.size() - 1].isEmpty());
        engine.reset();
    }
}

TEST_F (DeviceWatchdog, TheNoticeFollowsEachAnswerOfTheServerAndAProbeThatDidNotRunSaysNothing)
{
    // The answers as they come, one a probe: a probe child that could not be started
    // says nothing of the server, and the server answers again after a while.
    using Answer = ko::platform::JackServerProbe::Answer;
    const std::vector<Answer> answers { Answer::notAsked, Answer::noAnswer, Answer::noAnswer,
                                        Answer::notAsked, Answer::noAnswer, Answer::answers };
    startEngine();

    juce::StringArray restarts, notices;
    std::atomic<int> asked { 0 };
    engine->jackServerAnswersOthers = [&asked, &answers]
    { return answers[(size_t) std::min<int> (asked++, (int) answers.size() - 1)]; };
    engine->onJackCallWillNotReturn = [&restarts] (const juce::String& why) { restarts.add (why); };
    engine->showAudioNotice = [&notices] (const juce::String& text) { notices.add (text); };

    std::promise<void> release;
    ko::platform::JackCalls::get().post ([held = release.get_future().share()] { held.wait(); });
    ASSERT_EQ (::kill (jack.pid(), SIGKILL), 0);
    jack.stop();
    ASSERT_TRUE (waitForLine ("[AUDIO] Device lost", 10000));

    // Seconds of the watchdog made short: each answer is followed by the next question at
    // the next tick, not seconds later. The call has to be stuck for its bound first.
    engine->setWatchdogTickMs (50);
    const bool restarted = ko::test::pumpUntil ([&] { return ! restarts.isEmpty(); },
                                                ko::AudioEngine::stuckJackCallBoundMs + 14000);
    release.set_value();
    ASSERT_TRUE (restarted) << asked.load() << " asked\n" << log.snapshot().joinIntoString ("\n");

    EXPECT_EQ (asked.load(), (int) answers.size());
    EXPECT_EQ (restarts.size(), 1);
    ASSERT_EQ (notices.size(), 3) << notices.joinIntoString ("\n");
    EXPECT_TRUE (notices[0].startsWith ("Audio is stopped: a call into the JACK library has not returned."));
    EXPECT_EQ (notices[1], "Audio is stopped: the JACK server does not answer. The audio comes back as soon as it does.");
    EXPECT_TRUE (notices[2].contains ("starts again on the open session"));
    EXPECT_EQ (linesContaining ("the JACK server could not be asked (the probe child could not be started or waited "
                                "for, 1 time(s)) - asking again."),
               2);
    EXPECT_EQ (linesContaining ("does not answer other clients either"), 1);

    ASSERT_TRUE (ko::platform::JackCalls::get().waitUntilIdle (10000));
    engine.reset();
}

TEST_F (DeviceWatchdog, PluginHangingTheAudioThreadIsNotADeviceLoss)
{
    startEngine();

    auto hanging = std::make_unique<HangingProcessor>();
    auto* processor = hanging.get();
    ko::test::addRoutedChannel (engine->rackEngine, ko::RackChannel::stereo, 0, 0, std::move (hanging));
    ko::test::pumpMessagesFor (300);

    processor->hangRequested = true;
    ASSERT_TRUE (waitForLine ("stuck INSIDE a plugin's processBlock", 8000));
    ko::test::pumpMessagesFor (3500);

    EXPECT_EQ (linesContaining ("stuck INSIDE a plugin's processBlock"), 1);
    EXPECT_EQ (linesContaining ("[AUDIO] Device lost"), 0);
    EXPECT_FALSE (engine->rackEngine.outputSilenced.load());
}

//==============================================================================
// Recovery pacing and the fallback device. The watchdog's seconds are shortened
// to ticks of a few milliseconds once the device is lost.

TEST_F (DeviceWatchdog, RecoveryPollsEveryThreeSecondsThenEveryTenAfterAMinute)
{
    startEngine();

    jack.stop();
    ASSERT_TRUE (waitForLine ("[AUDIO] Device lost - entering silent recovery.", 10000));
    engine->setWatchdogTickMs (10);

    // Attempts 5, 10, 15 and 20 fall on 15, 30, 45 and 60 s; then one every 10 s puts
    // attempt 25 at 110 s (at 75 s without the back-off).
    ASSERT_TRUE (waitForLine ("[AUDIO] Recovery: device 'system' not yet visible after 110 s - still polling.", 10000));
    for (const auto* seconds : { "15", "30", "45", "60" })
        EXPECT_EQ (linesContaining (juce::String ("not yet visible after ") + seconds + " s"), 1) << seconds;
    EXPECT_EQ (linesContaining ("not yet visible after"), 5);
    EXPECT_EQ (linesContaining ("[AUDIO] Recovery: 60 s without success - backing off to one poll every 10 s."), 1);

    // Never given up: the device that comes back is reopened at the next poll.
    ASSERT_TRUE (jack.startAgain()) << jack.log();
    ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered: 'system'", 5000));
    engine->setWatchdogTickMs (1000);
    EXPECT_FALSE (engine->rackEngine.outputSilenced.load());
    EXPECT_TRUE (audioFlows());
}

TEST_F (DeviceWatchdog, MissingDeviceIsReplacedByANameRelatedOneFromTheFourthAttempt)
{
    // The fallback opens with the channels it has: only the saved device is waited for.
    struct Case
    {
        const char* what;
        int captures;
        juce::String savedInput;
        juce::String chosenChannels;
        int moreOnTheOriginal = 0; // ports in each direction that the replacement lacks
    };
    const Case cases[] = {
        { "duplex interface", 2, "Studio Mixer USB", {} },
        { "output-only interface", 0, "", {} },
        { "channels picked by the user", 2, "Studio Mixer USB", "11" },
        { "a related device with fewer channels than were picked", 2, "Studio Mixer USB", "1111", 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const int firstLine = log.snapshot().size();

        const int more = c.moreOnTheOriginal;
        ASSERT_TRUE (jack.addDevice ("Studio Mixer USB", c.captures > 0 ? c.captures + more : 0, 2 + more));
        startEngine ("Studio Mixer USB", c.savedInput, c.chosenChannels);
        ASSERT_TRUE (audioFlows());

        // Unplugged; it comes back enumerated under another name, next to the
        // server's unrelated "system" device.
        jack.removeDevice ("Studio Mixer USB");
        ASSERT_TRUE (waitForLine ("[AUDIO] Device lost", 8000, firstLine)) << log.snapshot().joinIntoString ("\n");
        engine->setWatchdogTickMs (20);
        ASSERT_TRUE (jack.addDevice ("Studio Mixer USB (2)", c.captures, 2));

        ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered: 'Studio Mixer USB (2)'", 8000, firstLine))
            << log.snapshot().joinIntoString ("\n");
        engine->setWatchdogTickMs (1000);
        EXPECT_EQ (linesContaining ("[AUDIO] Recovery: original device 'Studio Mixer USB' still missing after 12 s - "
                                    "falling back to name-related device 'Studio Mixer USB (2)' / '",
                                    firstLine),
                   1);
        // Once, or again only after an open that failed: never while waiting for channels.
        EXPECT_EQ (linesContaining ("falling back to name-related device", firstLine),
                   1 + linesContaining ("the name-related device did not open", firstLine))
            << log.snapshot().joinIntoString ("\n");
        EXPECT_EQ (linesContaining ("opened with only", firstLine), 0);

        auto* device = engine->deviceManager.getCurrentAudioDevice();
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (device->getActiveOutputChannels().countNumberOfSetBits(), 2) << log.snapshot().joinIntoString ("\n");
        EXPECT_FALSE (engine->rackEngine.outputSilenced.load());
        EXPECT_TRUE (audioFlows());

        engine.reset();
        jack.removeDevice ("Studio Mixer USB (2)");
    }
}

// The duplex interface comes back with its playback ports only: the fallback keeps the
// missing input's name, which the device type no longer lists, so it cannot open. The
// saved device is still not there, and the log keeps saying so.
TEST_F (DeviceWatchdog, AFallbackThatCannotOpenStillReportsTheMissingDevice)
{
    ASSERT_TRUE (jack.addDevice ("Studio Mixer USB", 2, 2));
    startEngine ("Studio Mixer USB", "Studio Mixer USB");
    ASSERT_TRUE (audioFlows());

    jack.removeDevice ("Studio Mixer USB");
    ASSERT_TRUE (waitForLine ("[AUDIO] Device lost", 8000)) << log.snapshot().joinIntoString ("\n");
    engine->setWatchdogTickMs (20);
    ASSERT_TRUE (jack.addDevice ("Studio Mixer USB (2)", 0, 2));

    // Attempt 10 falls on 30 s.
    ASSERT_TRUE (waitForLine ("[AUDIO] Recovery: device 'Studio Mixer USB' not yet visible after 30 s - still polling.",
                              20000))
        << log.snapshot().joinIntoString ("\n");
    engine->setWatchdogTickMs (1000);
    EXPECT_EQ (linesContaining ("[AUDIO] Recovery: device 'Studio Mixer USB' not yet visible after 15 s - still polling."),
               1);
    EXPECT_GE (linesContaining ("[AUDIO] Recovery: the name-related device did not open: "), 7)
        << log.snapshot().joinIntoString ("\n");
    EXPECT_TRUE (engine->deviceLost);
    EXPECT_TRUE (engine->rackEngine.outputSilenced.load());
}

// A server answers a moment before its ports are all there. Here the interface the show
// plays on comes back with two of its eight ports after a restart of the server, and the
// rest come a moment later, or never.
TEST_F (DeviceWatchdog, RecoveryWaitsForChannelsThatComeLateAndNamesThoseThatDoNotCome)
{
    for (const bool restComes : { true, false })
    {
        SCOPED_TRACE (restComes ? "the other ports come a moment later" : "the other ports never come");
        const int firstLine = log.snapshot().size();

        ASSERT_TRUE (jack.addDevice ("Late Rack", 8, 8));
        startEngine ("Late Rack", "Late Rack");
        juce::StringArray notices;
        engine->showAudioNotice = [&notices] (const juce::String& text) { notices.add (text); };
        for (int channel = 0; channel < 4; ++channel)
            ko::test::addRoutedChannel (engine->rackEngine, ko::RackChannel::stereo, 2 * channel, 2 * channel)
                .name = "Stage " + juce::String (channel + 1);
        ASSERT_TRUE (audioFlows());
        ASSERT_EQ (engine->deviceManager.getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits(), 8);

        jack.stop();
        ASSERT_TRUE (waitForLine ("[AUDIO] Device lost", 10000, firstLine));
        ASSERT_TRUE (jack.startAgain()) << jack.log();
        ASSERT_TRUE (jack.addDevice ("Late Rack", 2, 2));

        // The recovery has opened the device with what it found.
        ASSERT_TRUE (ko::test::pumpUntil (
            [&]
            {
                return linesContaining ("[AUDIO] Device recovered", firstLine) > 0
                    || linesContaining ("opened with only", firstLine) > 0;
            },
            20000))
            << log.snapshot().joinIntoString ("\n");

        if (restComes)
        {
            ASSERT_TRUE (jack.addPorts ("Late Rack", 6, 6));
            ASSERT_TRUE (recoveredWithOutputs (8)) << log.snapshot().joinIntoString ("\n");
            EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice()->getActiveInputChannels().countNumberOfSetBits(), 8);
            EXPECT_EQ (engine->rackEngine.deviceOutputs.load(), 8);
            EXPECT_TRUE (notices.isEmpty() || notices[notices.size() - 1].isEmpty()) << notices.joinIntoString ("\n");
        }
        else
        {
            ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered: 'Late Rack'", 20000, firstLine))
                << log.snapshot().joinIntoString ("\n");
            EXPECT_EQ (linesContaining ("[AUDIO] Recovery: the device 'Late Rack' still has only 2 of the 8 output and 2 "
                                        "of the 8 input channels it had before - opening what there is.",
                                        firstLine),
                       1)
                << log.snapshot().joinIntoString ("\n");
            EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits(), 2);
            ASSERT_FALSE (notices.isEmpty());
            EXPECT_EQ (notices[notices.size() - 1],
                       "No device channel for: 2 Stage 2 (input 3-4, output 3-4); 3 Stage 3 (input 5-6, output 5-6); "
                       "4 Stage 4 (input 7-8, output 7-8). They stay silent until the device has those channels: it "
                       "has 2 inputs and 2 outputs.");
        }
        EXPECT_FALSE (engine->rackEngine.outputSilenced.load());
        EXPECT_TRUE (audioFlows());

        engine.reset();
        jack.removeDevice ("Late Rack");
    }
}

// The server comes back short of the interface's ports and goes again while the recovery
// waits for the rest, for longer than that wait. When it is back, short again, the wait
// starts afresh: the late ports are waited for, not left silent.
TEST_F (DeviceWatchdog, TheWaitForLateChannelsStartsAfreshAfterTheServerWentAgain)
{
    ASSERT_TRUE (jack.addDevice ("Late Rack", 8, 8)) << jack.deviceFailure();
    startEngine ("Late Rack", "Late Rack");
    ASSERT_TRUE (audioFlows());

    jack.stop();
    ASSERT_TRUE (waitForLine ("[AUDIO] Device lost", 10000));
    ASSERT_TRUE (jack.startAgain()) << jack.log();
    ASSERT_TRUE (jack.addDevice ("Late Rack", 2, 2)) << jack.deviceFailure();
    ASSERT_TRUE (waitForLine ("opened with only 2 of the 8 output", 20000)) << log.snapshot().joinIntoString ("\n");

    jack.stop();
    ko::test::pumpMessagesFor (ko::AudioEngine::channelWaitMs + 2000);
    const int back = log.snapshot().size();
    ASSERT_TRUE (jack.startAgain()) << jack.log();
    ASSERT_TRUE (jack.addDevice ("Late Rack", 2, 2)) << jack.deviceFailure() << "\n" << log.snapshot().joinIntoString ("\n");
    ASSERT_TRUE (ko::test::pumpUntil (
        [&] { return linesContaining ("opened with only", back) + linesContaining ("still has only", back) > 0; },
        20000))
        << log.snapshot().joinIntoString ("\n");

    ASSERT_TRUE (jack.addPorts ("Late Rack", 6, 6));
    EXPECT_TRUE (recoveredWithOutputs (8)) << log.snapshot().joinIntoString ("\n");
    EXPECT_EQ (linesContaining ("still has only"), 0) << log.snapshot().joinIntoString ("\n");
    EXPECT_FALSE (engine->rackEngine.outputSilenced.load());
    EXPECT_TRUE (audioFlows());
}

TEST (DeviceNames, RelatedOnlyThroughSignificantWords)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool related;
    };
    const Case cases[] = {
        { "Studio Mixer USB", "Studio Mixer USB (2)", true },
        { "USB Audio Device", "My USB Audio", false },
        { "Focusrite_Scarlett-18i20", "scarlett 2i2", true },
        { "Built-in Audio", "Built-in Output", false },
        { "", "Studio", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ko::AudioEngine::areNamesRelated (c.a, c.b), c.related) << c.a << " / " << c.b;
}

// A first start again waits for its notice to be read; after one that failed, the next
// comes 10 s after the failure, however early the server's answer for it came in.
TEST (RestartPace, TriesAfterAFailedStartAgainComeTenSecondsAfterIt)
{
    struct Case
    {
        const char* what;
        juce::uint32 now;
        bool afterFailure;
        juce::uint32 failedAt;
        int delay;
    };
    const Case cases[] = {
        { "the first start again", 5000, false, 0, ko::AudioEngine::restartNoticeMs },
        { "an answer 3 s before the next try is due", 27000, true, 20000, 3000 },
        { "an answer that came late", 31000, true, 20000, 0 },
        { "the counter wrapped since the failure", 0xfffff000u + 7000u, true, 0xfffff000u, 3000 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ko::AudioEngine::restartDelayMs (c.now, c.afterFailure, c.failedAt), c.delay) << c.what;
}

//==============================================================================
// The buffer-size note names the audio system in use.

class BufferNote : public DeviceWatchdog
{
protected:
    void SetUp() override
    {
        bufferSize = 512;
        DeviceWatchdog::SetUp();
    }

    void TearDown() override
    {
        DeviceWatchdog::TearDown();
        ko::Localization::installLanguage (ko::Localization::Language::English);
    }

    static juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }
};

TEST_F (BufferNote, NamesTheDeviceTypeInUse)
{
    startEngine();
    ASSERT_EQ (engine->deviceManager.getCurrentAudioDeviceType(), "JACK");

    ASSERT_EQ (notes.size(), 1);
    EXPECT_EQ (notes[0],
               "Corradine Stagebay - audio buffer note. Your JACK driver is running with a buffer size of 512 samples, "
               "which is larger than the 256 recommended for live use.\n\nYou can keep working - the host will not "
               "change it. If you want lower latency, set the JACK buffer size to any value between 16 and 256.");
}

TEST_F (BufferNote, SpanishNoteKeepsTheTypeName)
{
    ko::Localization::installLanguage (ko::Localization::Language::Spanish);
    startEngine();

    ASSERT_EQ (notes.size(), 1);
    EXPECT_EQ (notes[0],
               utf8 ("Corradine Stagebay - aviso de buffer de audio. Tu driver JACK est\xc3\xa1 funcionando "
                     "con un tama\xc3\xb1o de buffer de 512 muestras, por encima de las 256 recomendadas "
                     "para directo.\n\nPuedes seguir trabajando: el host no lo cambiar\xc3\xa1. Si quieres "
                     "menos latencia, pon el tama\xc3\xb1o de buffer de JACK en un valor entre 16 y 256."));
}

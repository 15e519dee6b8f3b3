/*
 * Checks a device callback that logs each device start, silences the outputs and turns on
 * flush-to-zero in the first block it handles after a start or stop. One test drives it from a
 * real JACK device, with a probe wrapped round it that looks at what each block leaves behind. The
 * others call the callbacks directly on the test thread, which lets them pass a null device or
 * null channel pointers. Flush-to-zero belongs to the calling thread, so the tests that run blocks
 * themselves switch it off again at the end.
 */
#include "Tuning/AudioThreadAffinitySetter.h"

#include "Platform/ThreadPriority.h"
#include "Support/JackServer.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"

#include <gtest/gtest.h>

#include <atomic>

namespace ko
{
namespace
{
// The engine's order: the setter first, then what runs the rack. The probe
// stands in for the rack and records what its first block sees.
struct SetterThenProbe : public juce::AudioIODeviceCallback
{
    explicit SetterThenProbe (AudioThreadAffinitySetter& s) : setter (s) {}

    void audioDeviceIOCallbackWithContext (const float* const* in, int numIn, float* const* out, int numOut, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override
    {
        // Fills the outputs with 0.5 before the setter runs, so silence afterwards can only be the
        // setter's work and not a buffer that was zero to begin with.
        for (int channel = 0; channel < numOut; ++channel)
            if (out[channel] != nullptr)
                juce::FloatVectorOperations::fill (out[channel], 0.5f, numSamples);

        setter.audioDeviceIOCallbackWithContext (in, numIn, out, numOut, numSamples, context);

        bool silent = true;
        for (int channel = 0; channel < numOut; ++channel)
            if (out[channel] != nullptr)
                silent = silent && juce::FloatVectorOperations::findMinAndMax (out[channel], numSamples) == juce::Range<float>();

        // fetch_add returns the count from before this block, so the flag is recorded only in the
        // first block after a start. The count goes up before the flag is stored; the test waits
        // for four blocks, by which time the first one has finished.
        if (blocks.fetch_add (1) == 0)
            flushToZeroInFirstBlock = platform::isFlushToZeroEnabled();
        outputWasSilent = silent;
    }

    void audioDeviceAboutToStart (juce::AudioIODevice* device) override
    {
        // Each start needs its own first block, so the count goes back to zero before any block of
        // the new start can run.
        blocks = 0;
        setter.audioDeviceAboutToStart (device);
    }

    void audioDeviceStopped() override { setter.audioDeviceStopped(); }

    AudioThreadAffinitySetter& setter;
    std::atomic<int> blocks { 0 };
    std::atomic<bool> flushToZeroInFirstBlock { false };
    std::atomic<bool> outputWasSilent { false };
};

TEST (AudioThreadAffinitySetter, LogsFirstStartAndEachReconnectOfARealDevice)
{
    test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256, 2, 2)) << server.log();

    std::unique_ptr<juce::AudioIODeviceType> type (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
    ASSERT_NE (type, nullptr);
    std::unique_ptr<juce::AudioIODevice> device;
    juce::BigInteger inputs, outputs;
    inputs.setRange (0, 2, true);
    outputs.setRange (0, 2, true);
    ASSERT_TRUE (server.openDevice (*type, device, inputs, outputs));

    test::LogCapture log;
    AudioThreadAffinitySetter setter;
    SetterThenProbe chain (setter);

    // The device stays open and is only stopped and started again, so the three rounds must log
    // FIRST, RECONNECT #1 and RECONNECT #2: the number counts the starts after the first.
    for (int start = 0; start < 3; ++start)
    {
        device->start (&chain);
        ASSERT_TRUE (test::pumpUntil ([&] { return chain.blocks.load() >= 4; }, 10000)) << "start " << start;
        EXPECT_TRUE (chain.flushToZeroInFirstBlock.load()) << "start " << start;
        EXPECT_TRUE (chain.outputWasSilent.load());
        device->stop();
    }

    device->close();
    EXPECT_EQ (setter.getStartCount(), 3);

    juce::StringArray starts;
    for (const auto& line : log.snapshot())
        if (line.startsWith ("[Diag] device start"))
            starts.add (line);

    const auto tail = " name='" + device->getName() + "' sr=48000 buf=256";
    ASSERT_EQ (starts.size(), 3) << starts.joinIntoString ("\n");
    EXPECT_EQ (starts[0], "[Diag] device start (FIRST)" + tail);
    EXPECT_EQ (starts[1], "[Diag] device start (RECONNECT #1)" + tail);
    EXPECT_EQ (starts[2], "[Diag] device start (RECONNECT #2)" + tail);
}

TEST (AudioThreadAffinitySetter, NullDeviceLogsPlaceholderValues)
{
    test::LogCapture log;
    AudioThreadAffinitySetter setter;
    setter.audioDeviceAboutToStart (nullptr);
    EXPECT_TRUE (log.contains ("[Diag] device start (FIRST) name='(null)' sr=0 buf=0"));
}

TEST (AudioThreadAffinitySetter, FlushToZeroIsSetOncePerStartOnTheCallingThread)
{
    // Doubles as the test for support: false means there is nothing to switch on here, and the
    // checks below could not hold.
    if (! platform::enableFlushToZero())
        GTEST_SKIP() << "no flush-to-zero control on this processor";

    AudioThreadAffinitySetter setter;
    const juce::AudioIODeviceCallbackContext context {};

    // Clears the flag before running a block, so a true result shows that this very block set it
    // and not an earlier one.
    const auto blockFromFreshRegister = [&]
    {
        platform::disableFlushToZero();
        setter.audioDeviceIOCallbackWithContext (nullptr, 0, nullptr, 0, 64, context);
        return platform::isFlushToZeroEnabled();
    };

    setter.audioDeviceAboutToStart (nullptr);
    EXPECT_TRUE (blockFromFreshRegister());
    EXPECT_FALSE (blockFromFreshRegister()); // once per start

    // A stop also arms the setter again: the next block sets the flag even though no new start was
    // announced.
    setter.audioDeviceStopped();
    EXPECT_TRUE (blockFromFreshRegister());

    setter.audioDeviceAboutToStart (nullptr);
    EXPECT_TRUE (blockFromFreshRegister());

    platform::disableFlushToZero();
}

TEST (AudioThreadAffinitySetter, ClearsOnlyTheOutputsThatExist)
{
    AudioThreadAffinitySetter setter;
    const juce::AudioIODeviceCallbackContext context {};

    // Both channels start at 1.0, so a range of 0 to 0, which is what a default Range holds,
    // proves they were cleared. The null entry between them checks that a missing channel is
    // stepped over and does not end the loop.
    std::vector<float> left (32, 1.0f), right (32, 1.0f);
    float* outputs[] = { left.data(), nullptr, right.data() };

    setter.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 3, 32, context);
    EXPECT_EQ (juce::FloatVectorOperations::findMinAndMax (left.data(), 32), juce::Range<float>());
    EXPECT_EQ (juce::FloatVectorOperations::findMinAndMax (right.data(), 32), juce::Range<float>());

    setter.audioDeviceIOCallbackWithContext (nullptr, 0, nullptr, 2, 32, context); // no crash
    platform::disableFlushToZero();
}

} // namespace
} // namespace ko

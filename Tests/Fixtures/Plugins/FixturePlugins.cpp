// Every fixture behaviour, compiled once and shared by all the fixture bundles; the mode
// that FixtureEntry.cpp fixed for a bundle picks the one its factory makes.
#include "FixtureProcessor.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kofixture
{
namespace
{
// Dies the moment a host creates an instance; the factory itself still answers.
//
// Describing a VST3 plugin in process means making an instance of it, so a test that needs
// this plugin in a catalogue sets KO_FIXTURE_CRASH_ON_LOAD=off while it scans it: the plugin
// that once scanned fine and crashes now.
class CrashOnLoad : public FixtureProcessor
{
public:
    CrashOnLoad()
    {
        const char* switchText = std::getenv ("KO_FIXTURE_CRASH_ON_LOAD");

        if (switchText == nullptr || std::strcmp (switchText, "off") != 0)
            crashNow();
    }
};

class CrashInConstructor : public FixtureProcessor
{
public:
    CrashInConstructor() { crashNow(); }
};

class HangInConstructor : public FixtureProcessor
{
public:
    HangInConstructor() { hangForever(); }
};

// Reports 512 samples of look-ahead; switching "Look-Ahead" off brings it to 0. Like a real
// plugin it changes its reported latency the moment the parameter changes, whichever way the
// value arrives (the edit controller on the message thread, or the parameter queue of the next
// block), and again when prepared: JUCE's VST3 host reads the latency on a restart request and
// in prepareToPlay.
class Latency : public FixtureProcessor, private juce::AudioProcessorParameter::Listener
{
public:
    static constexpr int lookAheadSamples = 512;

    Latency()
    {
        addParameter (lookAhead = new juce::AudioParameterBool ({ "lookahead", 1 }, "Look-Ahead", true));
        lookAhead->addListener (this);
        reportLatency();
    }

    ~Latency() override { lookAhead->removeListener (this); }

    void prepareToPlay (double, int) override { reportLatency(); }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        FixtureProcessor::processBlock (buffer, midi);
        reportLatency();
    }

private:
    void reportLatency() { setLatencySamples (lookAhead->get() ? lookAheadSamples : 0); }

    void parameterValueChanged (int, float) override { reportLatency(); }
    void parameterGestureChanged (int, bool) override {}

    juce::AudioParameterBool* lookAhead = nullptr;
};

// A MIDI-driven instrument: no audio input, a stereo output, silent.
class Instrument : public FixtureProcessor
{
public:
    Instrument()
        : FixtureProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto out = layouts.getMainOutputChannelSet();
        return layouts.getMainInputChannelSet().isDisabled()
            && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.clear(); }
    bool acceptsMidi() const override { return true; }
};

// Takes longer over each block than a 256-sample period lasts at 48 kHz (5.3 ms), so the
// device misses its deadline on every period: the dropout a heavy plugin causes on stage.
// The audio passes through untouched.
class SlowBlock : public FixtureProcessor
{
public:
    static constexpr int blockMilliseconds = 20;

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (blockMilliseconds));
    }
};
} // namespace
} // namespace kofixture

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    using namespace kofixture;

    switch (ko_fixture_mode)
    {
        case KO_FIXTURE_MODE_CRASH_ON_LOAD:
            return new CrashOnLoad();
        case KO_FIXTURE_MODE_LATENCY:
            return new Latency();
        case KO_FIXTURE_MODE_CRASH_IN_CONSTRUCTOR:
            return new CrashInConstructor();
        case KO_FIXTURE_MODE_HANG_IN_CONSTRUCTOR:
            return new HangInConstructor();
        case KO_FIXTURE_MODE_INSTRUMENT:
            return new Instrument();
        case KO_FIXTURE_MODE_SLOW_BLOCK:
            return new SlowBlock();
        default:
            return new FixtureProcessor();
    }
}

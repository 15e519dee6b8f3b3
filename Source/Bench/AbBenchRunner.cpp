#include "Bench/AbBenchRunner.h"

namespace ko
{
// The runner itself is not part of this version: every start is refused with a clear text.

AbBenchRunner::AbBenchRunner (juce::AudioDeviceManager& dm, RackEngine& r) : deviceManager (dm), rack (r) {}

AbBenchRunner::~AbBenchRunner()
{
    stopTimer();
}

juce::String AbBenchRunner::start (const Options&, std::function<void (const juce::String&)>,
                                   std::function<void (bool, const juce::String&)>)
{
    juce::Logger::writeToLog ("[HeadlessBench/ab] A/B bench: not available in this version");
    return juce::translate ("A/B bench is not available in this version.");
}

void AbBenchRunner::cancel() {}

void AbBenchRunner::timerCallback() {}

juce::String AbBenchRunner::knobLabel (int knob)
{
    static const char* const labels[] = { "",
                                          "spin -> 0",
                                          "spin -> 500",
                                          "spin -> 2000",
                                          "early cap -> off",
                                          "early cap -> 1",
                                          "LPT -> off",
                                          "join spin -> on",
                                          "sticky dispatch -> on",
                                          "wake-selective -> on" };
    return juce::isPositiveAndBelow (knob, 10) ? juce::String (labels[knob]) : juce::String();
}

int AbBenchRunner::knobFromWord (const juce::String& word)
{
    static const char* const words[] = { "spin0",  "spin500", "spin2000", "capoff",   "cap1",
                                         "lptoff", "joinon",  "stickyon", "wakeselon" };
    for (int i = 0; i < 9; ++i)
        if (word.trim().equalsIgnoreCase (words[i]))
            return i + 1;
    return 0;
}
} // namespace ko

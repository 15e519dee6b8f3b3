#pragma once

#include "Rack/ProcessorDefaults.h"

namespace ko::test
{
// A small in-test processor: the host's processor defaults plus a name and a block
// that does nothing. A test processor overrides only what it is about.
template <typename Base = juce::AudioProcessor>
class TestProcessor : public ko::ProcessorDefaults<Base>
{
public:
    using ko::ProcessorDefaults<Base>::ProcessorDefaults;

    const juce::String getName() const override { return "TestProcessor"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
};
} // namespace ko::test

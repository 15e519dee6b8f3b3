/*
 * Shows the sample rate, buffer size and latencies that the current audio device reports, in a
 * small framed panel. A timer polls the device through refreshLabels(), which rewrites the labels
 * only when one of four remembered readings has changed. Layout and frame are separate from that
 * and depend only on the panel's size.
 */
#include "UI/Settings/LatencyInfoPanel.h"

#include "UI/Settings/DeviceChooserComponent.h"

#include <cstdio>

namespace ko
{
namespace
{
const juce::Colour lightGrey (0xFFD3D3D3);

// snprintf cuts off anything longer than the buffer and still terminates it, so an extreme value
// cannot overrun the array.
juce::String twoDecimals (double value)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.2f", value);
    return text;
}

juce::String samplesWithMs (int samples, double ms)
{
    return juce::String (samples) + " " + juce::translate ("samples") + " (" + twoDecimals (ms) + " ms)";
}
} // namespace

LatencyInfoPanel::LatencyInfoPanel (juce::AudioDeviceManager& deviceManagerToUse)
    : deviceManager (deviceManagerToUse)
{
    JUCE_ASSERT_MESSAGE_THREAD

    titleLabel.setText (juce::translate ("Latency reported by the audio driver"), juce::dontSendNotification);
    titleLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, juce::Colours::white);

    for (auto* label : { &sampleRateLabel, &bufferSizeLabel, &inputLatencyLabel, &outputLatencyLabel })
    {
        label->setFont (juce::Font (15.0f, juce::Font::plain));
        label->setColour (juce::Label::textColourId, lightGrey);
    }

    roundTripLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    roundTripLabel.setColour (juce::Label::textColourId, juce::Colours::white);

    // On this system the driver is JACK or ALSA, and the buffer is set in the chooser above
    // (or in the JACK server's own settings).
    noteLabel.setText (juce::translate ("Round-trip = input buffer + processing + output buffer. The host cannot reduce "
                                        "these numbers - they are set by your audio interface's driver (JACK or "
                                        "ALSA). To get lower latency: pick a smaller buffer size above (down to 32 "
                                        "samples). Plugins with look-ahead add extra delay on top - check each "
                                        "channel's footer for the live total."),
                       juce::dontSendNotification);
    noteLabel.setFont (juce::Font (14.0f, juce::Font::italic));
    noteLabel.setColour (juce::Label::textColourId, juce::Colours::grey);
    noteLabel.setJustificationType (juce::Justification::topLeft);
    // A scale of 1 stops the label from squeezing its letters to fit, so the long note wraps at
    // its normal width.
    noteLabel.setMinimumHorizontalScale (1.0f);

    for (auto* label : { &titleLabel, &sampleRateLabel, &bufferSizeLabel, &inputLatencyLabel, &outputLatencyLabel,
                         &roundTripLabel, &noteLabel })
        addAndMakeVisible (label);

    // Called once by hand so that the labels need not wait for the first timer tick. They get
    // their text only if a reading differs from the remembered values, so those must start at
    // something that the four zeros of a missing device do not match.
    refreshLabels();
    startTimer (refreshMs);
}

LatencyInfoPanel::~LatencyInfoPanel()
{
    // Ends the polling before the labels that timerCallback() writes to are destroyed.
    stopTimer();
}

void LatencyInfoPanel::timerCallback()
{
    refreshLabels();
}

void LatencyInfoPanel::refreshLabels()
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* device = deviceManager.getCurrentAudioDevice();
    const double rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    const int size = device != nullptr ? device->getCurrentBufferSizeSamples() : 0;
    const int input = device != nullptr ? device->getInputLatencyInSamples() : 0;
    const int output = device != nullptr ? device->getOutputLatencyInSamples() : 0;

    // Comparing the rate exactly is fine because it is a value read back from the device, not a
    // computed one. A single difference rewrites all five labels.
    if (rate == lastSampleRate && size == lastBufferSize && input == lastInputLatency && output == lastOutputLatency)
        return;

    lastSampleRate = rate;
    lastBufferSize = size;
    lastInputLatency = input;
    lastOutputLatency = output;

    // A rate of 0 gives 0 ms rather than infinity. At 48000 Hz one sample lasts about 0.0208 ms,
    // so 256 samples come to 5.33 ms.
    const double msPerSample = rate > 0.0 ? 1000.0 / rate : 0.0;
    const auto noDevice = " " + juce::translate ("(no device)");
    // Translates the caption apart from the value, so the lookup key stays a fixed string whatever
    // the numbers are.
    const auto set = [] (juce::Label& label, const char* caption, const juce::String& rest)
    { label.setText (juce::translate (caption) + rest, juce::dontSendNotification); };

    if (device == nullptr)
    {
        set (sampleRateLabel, "Sample rate:", noDevice);
        set (bufferSizeLabel, "Buffer size:", noDevice);
        set (inputLatencyLabel, "Input latency:", noDevice);
        set (outputLatencyLabel, "Output latency:", noDevice);
        set (roundTripLabel, "Round-trip:", noDevice);
        return;
    }

    set (sampleRateLabel, "Sample rate:", " " + DeviceChooserComponent::formatSampleRate (rate));
    set (bufferSizeLabel, "Buffer size:",
         " " + juce::String (size) + " " + juce::translate ("samples") + "  (" + twoDecimals (size * msPerSample)
             + " ms)");
    set (inputLatencyLabel, "Input latency:", "  " + samplesWithMs (input, input * msPerSample));
    set (outputLatencyLabel, "Output latency:", "  " + samplesWithMs (output, output * msPerSample));
    // The round trip is just the two reported latencies added: 256 in and 512 out at 48000 Hz give
    // 768 samples and 16.00 ms. The buffer size is not added on top.
    set (roundTripLabel, "Round-trip:",
         "  " + samplesWithMs (input + output, input * msPerSample + output * msPerSample));
}

void LatencyInfoPanel::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour (juce::Colour (0xFF14141D));
    g.fillRoundedRectangle (bounds, 6.0f);
    g.setColour (juce::Colour (0xFF2A2A3A));
    // The half-pixel inset keeps the 1 px outline inside the bounds, where half of it would
    // otherwise be clipped. The lower limit of 0 avoids a negative size while the panel has no
    // area.
    g.drawRoundedRectangle (bounds.getX() + 0.5f, bounds.getY() + 0.5f, juce::jmax (0.0f, bounds.getWidth() - 1.0f),
                            juce::jmax (0.0f, bounds.getHeight() - 1.0f), 6.0f, 1.0f);
}

void LatencyInfoPanel::resized()
{
    // Each step cuts its strip off the top of area, so the order of the calls is the order on
    // screen. With the margin, the fixed rows take 112 px, and the note gets what is left above
    // the bottom margin of 10.
    auto area = getLocalBounds().reduced (12, 10);

    titleLabel.setBounds (area.removeFromTop (22));
    area.removeFromTop (4);

    // Captures area by reference because each call has to use up a row. The right label takes the
    // remainder, so an odd width loses no pixel: 401 splits into 200 and 201.
    const auto pairRow = [&area] (juce::Label& left, juce::Label& right)
    {
        auto row = area.removeFromTop (22);
        left.setBounds (row.removeFromLeft (row.getWidth() / 2));
        right.setBounds (row);
    };

    pairRow (sampleRateLabel, inputLatencyLabel);
    area.removeFromTop (2);
    pairRow (bufferSizeLabel, outputLatencyLabel);
    area.removeFromTop (2);
    roundTripLabel.setBounds (area.removeFromTop (24));
    area.removeFromTop (4);
    noteLabel.setBounds (area);
}
} // namespace ko

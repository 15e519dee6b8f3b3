/*
 * Changes the JACK server's buffer size and lists the sizes to offer. The request runs as a job
 * through JackCalls, and its outcome comes back as text: an empty string means success, anything
 * else is the reason for failure.
 */
#include "Platform/JackBufferSize.h"

#include "Platform/JackCalls.h"
#include "Platform/JackHelperClient.h"
#include "Platform/LibJack.h"

namespace ko::platform
{
juce::String setJackBufferSize (int frames)
{
    if (frames < 1)
        return "invalid buffer size " + juce::String (frames);

    const auto& jack = LibJack::get();
    if (jack.open == nullptr || jack.close == nullptr || jack.onInfoShutdown == nullptr || jack.setBufferSize == nullptr
        || jack.getBufferSize == nullptr)
        return "the JACK library is not available";

    // A request that waits for the server, asked on the JACK thread like every other.
    const auto answer = JackCalls::get().ask<juce::String> (
        [frames]
        {
            const auto& lib = LibJack::get();
            auto* client = JackHelperClient::get();
            if (client == nullptr)
                return juce::String ("the JACK server does not answer");

            const int result = lib.setBufferSize (client, (jack_nframes_t) frames);
            // Read back because a zero result alone does not count as success: asking for 256
            // while the server reports 512 returns the "runs at 512 frames instead" text.
            const int now = (int) lib.getBufferSize (client);

            if (result != 0)
                return "the JACK server refused " + juce::String (frames) + " frames (error " + juce::String (result) + ")";
            if (now != frames)
                return "the JACK server runs at " + juce::String (now) + " frames instead";
            return juce::String();
        },
        {});

    // No value means the job gave no answer, unlike an empty string, which is success.
    if (! answer.has_value())
    {
        const auto stuck = JackCalls::get().describeStuck();
        return "the JACK server does not answer" + (stuck.isNotEmpty() ? " (" + stuck + ")" : juce::String());
    }
    return *answer;
}

juce::Array<int> jackBufferSizeChoices (int current)
{
    juce::Array<int> sizes;
    for (int size = 16; size <= 2048; size *= 2)
        sizes.add (size);
    // A current size outside the powers of two from 16 to 2048 is still offered: 480 is appended,
    // then sorted between 256 and 512. Zero or less adds nothing.
    if (current > 0)
        sizes.addIfNotAlreadyThere (current);
    sizes.sort();
    return sizes;
}

} // namespace ko::platform

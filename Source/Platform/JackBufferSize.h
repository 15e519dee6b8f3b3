#pragma once

#include <juce_core/juce_core.h>

namespace ko::platform
{

/** The JACK server sets the period for every client at once, so a JACK device lists only the
    size the server runs at. These let the host change that period the way a JACK control
    application does: ask the server itself.

    The server reached is the one JUCE's JACK devices use (JACK_DEFAULT_SERVER, else the
    default server); it is never started. Call with the host's own JACK device closed, so
    the host is not fed blocks of a size it did not prepare for. */
juce::String setJackBufferSize (int frames);

/** The sizes worth offering for a JACK server now running at `current` frames: the powers
    of two from 16 to 2048, plus `current` when it is none of them, ascending. */
juce::Array<int> jackBufferSizeChoices (int current);

} // namespace ko::platform

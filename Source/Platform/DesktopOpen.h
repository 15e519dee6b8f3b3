#pragma once

#include <juce_core/juce_core.h>

namespace ko::platform
{

/** Hands an address or a path to the desktop's opener (xdg-open) and returns at once.

    The text travels as one argument of an argument vector: no shell ever sees it, so
    quotes, "$(...)", back quotes and ";" stay data. (JUCE's own launchers on Linux build
    a shell command line around the text.) The child is reaped in the background.

    Returns false, and says why in the log, when the text is empty or starts with "-"
    (the opener would read it as an option) or when xdg-open is not installed. */
bool openWithDesktop (const juce::String& urlOrPath);

/** Shows a folder in the file manager: refused, with a log line, when it does not exist. */
bool revealFolder (const juce::File& folder);

/** The first executable "xdg-open" along $PATH, or a default File when there is none. */
juce::File findDesktopOpener();

} // namespace ko::platform

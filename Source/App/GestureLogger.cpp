/*
 * Turns each gesture callback into one text line for whichever juce::Logger is current at that
 * moment.
 */
#include "App/GestureLogger.h"

namespace ko
{
void GestureLogger::panGesture (juce::Point<int> position, juce::Point<int> delta)
{
    // The extra space after PAN lines its position up with that of ZOOM.
    juce::Logger::writeToLog ("[touch] PAN  at " + position.toString() + "  delta " + delta.toString());
}

void GestureLogger::zoomGesture (juce::Point<int> position, float scale)
{
    // Three decimals: a scale of 1.25 is logged as x1.250.
    juce::Logger::writeToLog ("[touch] ZOOM at " + position.toString() + "  x" + juce::String (scale, 3));
}

void GestureLogger::rotateGesture (juce::Point<int> position, float radians)
{
    // The angle stays in radians: a quarter turn reads 1.571.
    juce::Logger::writeToLog ("[touch] ROT  at " + position.toString() + "  rad " + juce::String (radians, 3));
}

void GestureLogger::twoFingerTap (juce::Point<int> position)
{
    juce::Logger::writeToLog ("[touch] TWO-FINGER TAP at " + position.toString());
}

void GestureLogger::pressAndTap (juce::Point<int> position)
{
    juce::Logger::writeToLog ("[touch] PRESS-AND-TAP at " + position.toString());
}
} // namespace ko

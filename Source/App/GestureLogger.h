#pragma once

#include "App/WindowsGestureHandler.h"

namespace ko
{
/** Writes one application-log line per touch gesture on the main window, so a
    touch-screen rig can be checked from the log after a show. No state. */
class GestureLogger : public WindowsGestureHandler::Listener
{
public:
    void panGesture (juce::Point<int> position, juce::Point<int> delta) override;
    void zoomGesture (juce::Point<int> position, float scale) override;
    void rotateGesture (juce::Point<int> position, float radians) override;
    void twoFingerTap (juce::Point<int> position) override;
    void pressAndTap (juce::Point<int> position) override;
};
} // namespace ko

#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace ko
{
/** Multi-touch gestures on one component (the main window's content): pan, zoom and
    rotate of two fingers, a two-finger tap, and press-and-tap (one finger held, a
    second one tapping). There is no native gesture source here: the handler listens
    to the component and its children, feeds every touch source JUCE reports into its
    own recogniser and passes a pinch (mouseMagnify) on as a zoom. JUCE 7 on Linux
    reports neither, so on this platform the listeners hear nothing unless a touch
    source of our own feeds touchDown / touchMoved / touchUp. The component's own
    mouse handling is not changed. Positions are in the target's coordinates.
    Message thread only. */
class WindowsGestureHandler : private juce::MouseListener
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void panGesture (juce::Point<int> position, juce::Point<int> delta) = 0;
        virtual void zoomGesture (juce::Point<int> position, float scale) = 0;
        virtual void rotateGesture (juce::Point<int> position, float radians) = 0;
        virtual void twoFingerTap (juce::Point<int> position) = 0;
        virtual void pressAndTap (juce::Point<int> position) = 0;
    };

    explicit WindowsGestureHandler (juce::Component* target);
    ~WindowsGestureHandler() override;

    /** Adds the listener unless it is null or already registered. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    /** Fingers on the target right now. */
    int getActiveTouchCount() const noexcept { return (int) touches.size(); }

    /** One finger's touch, in the target's coordinates, with its time in milliseconds.
        A finger that lifts somewhere else than it last moved to moves there first. */
    void touchDown (int finger, juce::Point<float> position, juce::int64 timeMs);
    void touchMoved (int finger, juce::Point<float> position, juce::int64 timeMs);
    void touchUp (int finger, juce::Point<float> position, juce::int64 timeMs);

    /** A finger that moves no farther than this (in the target's units) still taps. */
    static constexpr float tapSlop = 10.0f;
    /** A tap lasts at most this long. */
    static constexpr juce::int64 tapMaxMs = 300;
    /** The first finger must have been resting this long for press-and-tap. */
    static constexpr juce::int64 pressHoldMs = 300;

private:
    struct Touch
    {
        int finger = -1;
        juce::Point<float> down, last;
        juce::int64 downMs = 0;
        bool moved = false;
    };

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseMagnify (const juce::MouseEvent&, float scaleFactor) override;

    juce::Point<float> positionOf (const juce::MouseEvent&) const;
    Touch* find (int finger);
    void startPair();
    void trackPair();

    juce::Component::SafePointer<juce::Component> target;
    juce::ListenerList<Listener> listeners;
    std::vector<Touch> touches;

    // The first two fingers form the pair whose motion is pan, zoom and rotate.
    bool pairActive = false;
    bool pairMoving = false;
    juce::Point<float> pairCentre;
    float pairDistance = 0.0f;
    float pairAngle = 0.0f;

    enum class TapCandidate
    {
        none,
        twoFinger,
        pressAndTap
    };
    TapCandidate tapCandidate = TapCandidate::none;
    juce::Point<float> tapPosition;
    juce::int64 tapStartMs = 0;
    int tapFingersLeft = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WindowsGestureHandler)
};
} // namespace ko

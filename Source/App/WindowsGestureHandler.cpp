/*
 * Turns touch events into pan, zoom, rotate and tap calls on the registered listeners. The mouse
 * callbacks hand touch sources to touchDown, touchMoved and touchUp, which keep the fingers in
 * order of arrival; the first two in that list are the pair. startPair sets the pair's baseline,
 * and trackPair reports changes against it and moves it along. A tap candidate is chosen when the
 * second finger lands and dropped once a finger of the pair travels too far. mouseMagnify bypasses
 * all of this and reports a zoom directly.
 */
#include "App/WindowsGestureHandler.h"

// g++ 12 takes juce::ListenerList's iterator, which links itself into the list while a
// call runs and unlinks itself after, for a dangling pointer once call() is inlined.
#if defined(__GNUC__) && ! defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

#include <algorithm>
#include <cmath>

namespace ko
{
namespace
{
juce::int64 millisOf (const juce::MouseEvent& e)
{
    return e.eventTime.toMilliseconds();
}

// Brings an angle into the range above -pi up to pi. atan2 jumps by a full turn at the negative x
// axis: going from 3.1 to -3.1 gives a difference of -6.2, which becomes a turn of about 0.08.
float wrapAngle (float radians)
{
    while (radians > juce::MathConstants<float>::pi)
        radians -= juce::MathConstants<float>::twoPi;
    while (radians <= -juce::MathConstants<float>::pi)
        radians += juce::MathConstants<float>::twoPi;
    return radians;
}

// Below these a two-finger change is jitter, not a zoom or a turn.
constexpr float minimumZoomChange = 0.01f;
constexpr float minimumRotation = 0.01f;
} // namespace

WindowsGestureHandler::WindowsGestureHandler (juce::Component* targetToUse)
    : target (targetToUse)
{
    // The second argument asks for events from nested children too; these carry the child's
    // coordinates, which is why positionOf converts them.
    if (target != nullptr)
        target->addMouseListener (this, true);
}

WindowsGestureHandler::~WindowsGestureHandler()
{
    // The safe pointer turns null when the component is deleted first, and then there is nothing
    // to unregister from.
    if (target != nullptr)
        target->removeMouseListener (this);
}

void WindowsGestureHandler::addListener (Listener* listener)
{
    if (listener != nullptr)
        listeners.add (listener);
}

void WindowsGestureHandler::removeListener (Listener* listener)
{
    listeners.remove (listener);
}

juce::Point<float> WindowsGestureHandler::positionOf (const juce::MouseEvent& e) const
{
    return target != nullptr ? e.getEventRelativeTo (target.getComponent()).position : e.position;
}

// The result points into the touches vector, so it holds only until a finger is added or erased.
WindowsGestureHandler::Touch* WindowsGestureHandler::find (int finger)
{
    const auto it
        = std::find_if (touches.begin(), touches.end(), [finger] (const Touch& t) { return t.finger == finger; });
    return it != touches.end() ? &*it : nullptr;
}

// Needs at least two touches. The current positions become the baseline, so a pair formed after
// another finger lifts starts without a jump, and nothing is reported until touchMoved sets
// pairMoving.
void WindowsGestureHandler::startPair()
{
    const auto& a = touches[0].last;
    const auto& b = touches[1].last;
    pairActive = true;
    pairMoving = false;
    pairCentre = (a + b) / 2.0f;
    pairDistance = a.getDistanceFrom (b);
    pairAngle = std::atan2 (b.y - a.y, b.x - a.x);
}

void WindowsGestureHandler::trackPair()
{
    const auto& a = touches[0].last;
    const auto& b = touches[1].last;
    const auto centre = (a + b) / 2.0f;
    const auto at = centre.roundToInt();

    // A centre 0.4 units away rounds to no movement and the difference is kept; at 0.8 it is
    // reported as 1 and the baseline ends up 0.2 ahead.
    const auto delta = (centre - pairCentre).roundToInt();
    if (! delta.isOrigin())
    {
        // Moving the baseline by the reported whole units keeps rounding from drifting.
        pairCentre += delta.toFloat();
        listeners.call ([&] (Listener& l) { l.panGesture (at, delta); });
    }

    const auto distance = a.getDistanceFrom (b);
    // The baseline distance moves only with a reported zoom, so slow spreading adds up: from 200
    // units, 201 stays silent and 203 reports a scale of 1.015. A zero baseline is skipped because
    // the ratio divides by it.
    if (pairDistance > 0.0f && std::abs (distance / pairDistance - 1.0f) >= minimumZoomChange)
    {
        const auto scale = distance / pairDistance;
        pairDistance = distance;
        listeners.call ([&] (Listener& l) { l.zoomGesture (at, scale); });
    }

    const auto angle = std::atan2 (b.y - a.y, b.x - a.x);
    const auto turn = wrapAngle (angle - pairAngle);
    // The angle baseline likewise waits for a reported turn, so small turns add up instead of
    // getting lost.
    if (std::abs (turn) >= minimumRotation)
    {
        pairAngle = angle;
        listeners.call ([&] (Listener& l) { l.rotateGesture (at, turn); });
    }
}

void WindowsGestureHandler::mouseDown (const juce::MouseEvent& e)
{
    if (e.source.isTouch())
        touchDown (e.source.getIndex(), positionOf (e), millisOf (e));
}

void WindowsGestureHandler::mouseDrag (const juce::MouseEvent& e)
{
    if (e.source.isTouch())
        touchMoved (e.source.getIndex(), positionOf (e), millisOf (e));
}

void WindowsGestureHandler::mouseUp (const juce::MouseEvent& e)
{
    if (e.source.isTouch())
        touchUp (e.source.getIndex(), positionOf (e), millisOf (e));
}

void WindowsGestureHandler::touchDown (int finger, juce::Point<float> position, juce::int64 timeMs)
{
    // A finger that is already down is ignored, which keeps one entry per finger.
    if (find (finger) != nullptr)
        return;

    touches.push_back ({ finger, position, position, timeMs, false });

    if (touches.size() == 2)
    {
        startPair();

        // A second finger landing 80 ms after the first makes a two-finger tap, one landing 350 ms
        // after it a press-and-tap. A first finger that has already moved rules out both.
        const auto& first = touches[0];
        if (first.moved)
            tapCandidate = TapCandidate::none;
        else if (timeMs - first.downMs >= pressHoldMs)
            tapCandidate = TapCandidate::pressAndTap;
        else
            tapCandidate = TapCandidate::twoFinger;

        // A press-and-tap is reported where the resting finger landed, a two-finger tap midway
        // between the two landing points.
        tapPosition = tapCandidate == TapCandidate::pressAndTap ? first.down : (first.down + position) / 2.0f;
        tapStartMs = first.downMs;
        tapFingersLeft = 2;
    }
    else if (touches.size() > 2)
    {
        tapCandidate = TapCandidate::none;
    }
}

void WindowsGestureHandler::touchMoved (int finger, juce::Point<float> position, juce::int64)
{
    auto* touch = find (finger);
    if (touch == nullptr || touch->last == position)
        return;

    touch->last = position;
    // Once set, moved stays set: a finger that returns to where it landed no longer taps.
    if (! touch->moved && touch->last.getDistanceFrom (touch->down) > tapSlop)
        touch->moved = true;

    const bool inPair = touches.size() >= 2 && (touch == &touches[0] || touch == &touches[1]);
    if (! inPair || ! pairActive)
        return;

    // The baseline still dates from startPair, so the first report includes the distance travelled
    // within the slop.
    if (touch->moved)
    {
        tapCandidate = TapCandidate::none;
        pairMoving = true;
    }

    if (pairMoving)
        trackPair();
}

void WindowsGestureHandler::touchUp (int finger, juce::Point<float> position, juce::int64 timeMs)
{
    // This may mark the finger as moved, so it has to come before quietTap is read.
    touchMoved (finger, position, timeMs);

    const auto it
        = std::find_if (touches.begin(), touches.end(), [finger] (const Touch& t) { return t.finger == finger; });
    if (it == touches.end())
        return;

    // The place in the list is taken before the erase, which shifts later fingers down and
    // invalidates the iterator.
    const auto index = (size_t) std::distance (touches.begin(), it);
    const bool quietTap = ! it->moved;

    if (tapCandidate != TapCandidate::none && index < 2)
    {
        // Once one finger of a two-finger tap is up, touchMoved no longer sees a pair, so travel
        // of the remaining finger is judged here.
        if (! quietTap)
        {
            tapCandidate = TapCandidate::none;
        }
        else if (tapCandidate == TapCandidate::pressAndTap)
        {
            // The tapping finger is the second one; the first keeps resting.
            if (index == 1 && timeMs - it->downMs <= tapMaxMs)
            {
                const auto at = tapPosition.roundToInt();
                listeners.call ([&] (Listener& l) { l.pressAndTap (at); });
            }
            // Either finger lifting ends the press-and-tap, so a resting finger that lifts first
            // ends it without a call.
            tapCandidate = TapCandidate::none;
        }
        else if (--tapFingersLeft == 0)
        {
            // Time runs from the first landing to the last lift: fingers down at 0 and 100 ms and
            // up at 250 and 290 ms make a tap, but a last lift at 310 ms does not.
            if (timeMs - tapStartMs <= tapMaxMs)
            {
                const auto at = tapPosition.roundToInt();
                listeners.call ([&] (Listener& l) { l.twoFingerTap (at); });
            }
            tapCandidate = TapCandidate::none;
        }
    }

    const bool twoFingerTapPending = tapCandidate == TapCandidate::twoFinger;
    touches.erase (it);

    // A new pair forms from the fingers still down; a half-finished tap keeps waiting.
    if (touches.size() >= 2 && index < 2)
        startPair();
    else if (touches.size() < 2)
        pairActive = false;

    if (! twoFingerTapPending)
        tapCandidate = TapCandidate::none;
}

void WindowsGestureHandler::mouseMagnify (const juce::MouseEvent& e, float scaleFactor)
{
    // A factor of 1 changes nothing, and zero or less is no usable scale.
    if (scaleFactor <= 0.0f || juce::approximatelyEqual (scaleFactor, 1.0f))
        return;

    const auto at = positionOf (e).roundToInt();
    listeners.call ([&] (Listener& l) { l.zoomGesture (at, scaleFactor); });
}
} // namespace ko

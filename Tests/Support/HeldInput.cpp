/*
 * Fails a test that ends with a key or mouse button still down on the test display. A test
 * listener asks the X server for held input when a test starts and again when it ends, each time
 * over a fresh connection. Whatever is down at the end is reported, with a mark on what was down
 * before. Without a test display nothing is checked.
 */
#include "Support/HeldInput.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace ko::test
{
juce::StringArray heldInput (::Display* display)
{
    juce::StringArray held;
    if (display == nullptr)
        return held;

    char keys[32] = {};
    ::XQueryKeymap (display, keys);
    // The server returns 256 bits, one per keycode, and X keycodes start at 8. Keycode 38 is bit 6
    // of byte 4.
    for (int code = 8; code < 256; ++code)
    {
        if ((keys[code / 8] & (1 << (code % 8))) == 0)
            continue;
        // Group 0, level 0 gives the unshifted symbol, so the name is the same whether or not
        // Shift is held. A key without a symbol or name is listed by its keycode.
        const auto symbol = ::XkbKeycodeToKeysym (display, (KeyCode) code, 0, 0);
        const char* name = symbol != NoSymbol ? ::XKeysymToString (symbol) : nullptr;
        held.add ("key " + (name != nullptr ? juce::String (name) : "with keycode " + juce::String (code)));
    }

    ::Window root = None, child = None;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (::XQueryPointer (display, DefaultRootWindow (display), &root, &child, &rootX, &rootY, &x, &y, &mask))
    {
        const unsigned int buttons[] = { Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask };
        for (int b = 0; b < 5; ++b)
            if ((mask & buttons[b]) != 0)
                held.add ("button " + juce::String (b + 1));
    }
    return held;
}

// An empty list can mean that nothing is held or that the display could not be opened; only
// whyUnreachable tells the two apart.
juce::StringArray heldInputOn (const juce::String& displayName, juce::String* whyUnreachable)
{
    // A connection per question: a display a test started and ended may be gone by the next.
    juce::String why;
    auto* display = openXConnection (displayName, why);
    if (whyUnreachable != nullptr)
        *whyUnreachable = why;
    if (display == nullptr)
        return {};
    auto held = heldInput (display);
    ::XCloseDisplay (display);
    return held;
}

namespace detail
{
void NothingLeftHeld::OnTestStart (const ::testing::TestInfo&)
{
    const auto display = testDisplayName();
    // A display that cannot be reached yet counts as nothing held, so anything found at the end is
    // then reported without the mark.
    heldAtStart = display.isNotEmpty() ? heldInputOn (display) : juce::StringArray();
}

void NothingLeftHeld::OnTestEnd (const ::testing::TestInfo& test)
{
    const auto display = testDisplayName();
    if (display.isEmpty())
        return;

    juce::String unreachable;
    const auto held = heldInputOn (display, &unreachable);
    if (unreachable.isNotEmpty())
    {
        ADD_FAILURE() << test.test_suite_name() << "." << test.name()
                      << " ends without its X display, so what it left held down cannot be known: " << unreachable;
        return;
    }
    if (held.isEmpty())
        return;

    juce::StringArray named;
    // Input that was already down still fails the test; the note only points to an earlier cause.
    for (const auto& what : held)
        named.add (what + (heldAtStart.contains (what) ? " (already down when the test began)" : ""));

    ADD_FAILURE() << test.test_suite_name() << "." << test.name() << " ends with input held down on the X display "
                  << display << ": " << named.joinIntoString (", ")
                  << ". A key or button left down repeats into whatever window has the focus; a test sends "
                     "press and release pairs to its own windows (Support/XDesktop.h).";
}
} // namespace detail
} // namespace ko::test

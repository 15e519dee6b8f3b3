// JUCE's own X11 connection and its loaded X11 entry points are reached through its
// internal headers, which juce_gui_basics.h only exposes with this switch on.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "Platform/WindowOrder.h"

#include "Platform/JuceX11.h"

#include <optional>
#include <utility>

namespace ko::platform
{
namespace
{
using x11::asWindow;
using x11::display;

/** The parent of `window` and its children in stacking order, bottom first. */
struct Siblings
{
    ::Window parent = 0;
    juce::Array<::Window> stack;
};

Siblings siblingsOf (::Display* d, ::Window window)
{
    Siblings result;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    auto* x = juce::X11Symbols::getInstance();

    if (x->xQueryTree (d, window, &root, &parent, &children, &count) == 0)
        return result;

    if (children != nullptr)
        x->xFree (children);

    result.parent = parent;
    children = nullptr;
    count = 0;

    if (parent != 0 && x->xQueryTree (d, parent, &root, &parent, &children, &count) != 0 && children != nullptr)
    {
        for (unsigned int i = 0; i < count; ++i)
            result.stack.add (children[i]);

        x->xFree (children);
    }

    return result;
}
} // namespace

bool keepAbove (void* window, void* host)
{
    auto* d = display();

    if (d == nullptr || window == nullptr || host == nullptr || window == host)
        return false;

    const juce::XWindowSystemUtilities::ScopedXLock xLock;
    auto* x = juce::X11Symbols::getInstance();
    const auto child = asWindow (window);
    const auto parentWindow = asWindow (host);

    // A window manager keeps a transient window above the window it is transient for and
    // moves it along when that one is raised.
    x->xChangeProperty (d, child, XA_WM_TRANSIENT_FOR, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*> (&parentWindow), 1);

    // Without a window manager (or before it reparents them) both are children of the
    // same parent: put the window right above the host ourselves. A managed window's
    // frame is not our sibling to restack; the hint above covers it.
    const auto childSiblings = siblingsOf (d, child);
    const auto hostSiblings = siblingsOf (d, parentWindow);

    if (childSiblings.parent != 0 && childSiblings.parent == hostSiblings.parent)
    {
        // Moves the window alone, to directly above the host (the host stays put).
        ::XWindowChanges changes {};
        changes.sibling = parentWindow;
        changes.stack_mode = Above;
        ::XConfigureWindow (d, child, CWSibling | CWStackMode, &changes);
    }

    x->xFlush (d);
    return true;
}

void* transientFor (void* window)
{
    auto* d = display();

    if (d == nullptr || window == nullptr)
        return nullptr;

    const juce::XWindowSystemUtilities::ScopedXLock xLock;
    const juce::XWindowSystemUtilities::GetXProperty property (d, asWindow (window), XA_WM_TRANSIENT_FOR, 0, 1, false,
                                                               XA_WINDOW);

    if (! property.success || property.numItems < 1 || property.actualFormat != 32)
        return nullptr;

    const auto value = *reinterpret_cast<const ::Window*> (property.data);
    return reinterpret_cast<void*> ((juce::pointer_sized_uint) value);
}

namespace
{
/** The places of both windows in their common parent's stacking order (bottom first), or
    nothing when they are not siblings or there is no windowing system. */
std::optional<std::pair<int, int>> stackPlaces (void* window, void* other)
{
    auto* d = display();

    if (d == nullptr || window == nullptr || other == nullptr)
        return std::nullopt;

    const juce::XWindowSystemUtilities::ScopedXLock xLock;
    juce::X11Symbols::getInstance()->xSync (d, False);
    const auto siblings = siblingsOf (d, asWindow (window));

    if (siblings.parent == 0 || siblings.parent != siblingsOf (d, asWindow (other)).parent)
        return std::nullopt;

    return std::make_pair (siblings.stack.indexOf (asWindow (window)), siblings.stack.indexOf (asWindow (other)));
}
} // namespace

bool isDirectlyAbove (void* window, void* other)
{
    const auto places = stackPlaces (window, other);
    return places && places->first >= 1 && places->first == places->second + 1;
}

bool isAbove (void* window, void* other)
{
    const auto places = stackPlaces (window, other);
    return places && places->second >= 0 && places->first > places->second;
}
} // namespace ko::platform

#include "Platform/ProcessActivity.h"

namespace ko::platform
{

bool beginLiveActivity (const juce::String&)
{
    return false;
}

void endLiveActivity() {}

bool isLowPowerModeOn()
{
    return false;
}

} // namespace ko::platform

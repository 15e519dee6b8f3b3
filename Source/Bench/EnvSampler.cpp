#include "Bench/EnvSampler.h"

#include <limits>

namespace ko
{

EnvSampler::StaticInfo EnvSampler::readStaticInfo()
{
    StaticInfo info;
    info.available = false;
    info.implementation = stubImplementation;
    info.note = "Effective frequency, thermal zones and throttle reasons are not sampled on this platform.";

    // Only some cpufreq drivers publish a base frequency (in kHz); without it no throttle
    // inference is possible, which 0 says.
    const juce::File base ("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency");
    if (base.existsAsFile() && base.getSize() < 64)
    {
        const auto khz = base.loadFileAsString().trim().getLargeIntValue();
        if (khz > 0 && khz / 1000 <= std::numeric_limits<std::int32_t>::max())
            info.regBaseMhz = (std::int32_t) (khz / 1000);
    }
    return info;
}

} // namespace ko

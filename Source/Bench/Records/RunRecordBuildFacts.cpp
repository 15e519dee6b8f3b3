/*
 * Resolves the target architecture, configuration name and toolchain through preprocessor
 * branches, so these answers are settled when the code is compiled. facts() gathers them into one
 * value and adds the compile date, which compileDateText rearranges into a year-first form that
 * sorts by time. No state is kept; each call builds its strings afresh.
 */
#include "Bench/Records/RunRecordBuildFacts.h"

#include <cstdlib>
#include <cstring>

namespace ko::recordbuild
{
namespace
{
// The build system may name these; otherwise the compiler's own macros answer.
#if defined(KO_BUILD_CONFIG)
const char* const configName = KO_BUILD_CONFIG;
#elif defined(NDEBUG)
// Any build that defines NDEBUG and does not name its configuration reports this, whatever its
// optimisation level.
const char* const configName = "Release";
#else
const char* const configName = "Debug";
#endif

juce::String archName()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

juce::String toolchainName()
{
#if defined(KO_BUILD_TOOLCHAIN)
    return KO_BUILD_TOOLCHAIN;
#elif defined(__clang__)
    // Clang defines __GNUC__ as well, so its test has to precede the GCC one.
    return "clang-" + juce::String (__clang_major__) + "." + juce::String (__clang_minor__) + "."
        + juce::String (__clang_patchlevel__);
#elif defined(__GNUC__)
    return "gcc-" + juce::String (__GNUC__) + "." + juce::String (__GNUC_MINOR__) + "."
        + juce::String (__GNUC_PATCHLEVEL__);
#else
    return "unknown";
#endif
}
} // namespace

juce::String compileDateText (const char* date, const char* timeOfDay)
{
    static const char* const months[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    // The year is parsed from offset 7, so a text shorter than eight characters must be turned
    // away first.
    if (date == nullptr || std::strlen (date) < 8)
        return {};

    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (std::strncmp (date, months[i], 3) == 0)
            month = i + 1;

    const juce::String text (date);
    // "Jul  4 2025" holds " 4" in columns 4 and 5; trimming gives 4, and the padding below yields
    // "2025-07-04".
    const auto day = text.substring (4, 6).trim().getIntValue();
    const auto year = std::atoi (date + 7);
    if (month == 0 || year == 0)
        return {};

    return juce::String (year).paddedLeft ('0', 4) + "-" + juce::String (month).paddedLeft ('0', 2) + "-"
        + juce::String (day).paddedLeft ('0', 2) + " " + juce::String (timeOfDay != nullptr ? timeOfDay : "");
}

Facts facts()
{
    Facts f;
    f.arch = archName();
    f.config = configName;
    // Both macros expand in this source file, so the date is that of its own last compilation; a
    // rebuild that leaves it alone keeps the older date.
    f.date = compileDateText (__DATE__, __TIME__);
#if defined(__FAST_MATH__)
    f.fpModel = "fast";
#else
    f.fpModel = "precise";
#endif
    f.pgo = "OFF";
    f.toolchain = toolchainName();
    return f;
}
} // namespace ko::recordbuild

// The one source that makes each fixture bundle what it is. It is compiled once per
// bundle with KO_FIXTURE_NAME, KO_FIXTURE_CODE, KO_FIXTURE_MODE and KO_FIXTURE_BALLAST set
// by cmake/FixturePlugin.cmake; everything else in the bundle is shared by all of them.
// It includes no JUCE header, so a bundle costs one tiny compile and one link.
#include "FixtureIdentity.h"

#if ! defined(KO_FIXTURE_NAME) || ! defined(KO_FIXTURE_CODE) || ! defined(KO_FIXTURE_MODE)
#error "a fixture bundle needs KO_FIXTURE_NAME, KO_FIXTURE_CODE and KO_FIXTURE_MODE"
#endif

extern "C"
{
    const char ko_fixture_name[] = KO_FIXTURE_NAME;
    const unsigned int ko_fixture_code = KO_FIXTURE_CODE;
    const int ko_fixture_mode = KO_FIXTURE_MODE;
}

namespace
{
#if KO_FIXTURE_MODE == KO_FIXTURE_MODE_CRASH_AT_MODULE_LOAD || KO_FIXTURE_MODE == KO_FIXTURE_MODE_HANG_AT_MODULE_LOAD
// Runs inside dlopen, before the host can even look up GetPluginFactory, the way a plugin
// whose global objects fail does. Nothing in the host's own build runs it.
struct MisbehaveAtModuleLoad
{
    MisbehaveAtModuleLoad()
    {
#if KO_FIXTURE_MODE == KO_FIXTURE_MODE_CRASH_AT_MODULE_LOAD
        kofixture::crashNow();
#else
        kofixture::hangForever();
#endif
    }
};

const MisbehaveAtModuleLoad misbehaveAtModuleLoad;
#endif

#if KO_FIXTURE_BALLAST
// A large executable, like the plugins that ship their content inside the binary. It is
// initialised (so it takes room in the file, not only in memory) and kept by the linker.
constexpr unsigned long ballastBytes = 9ul * 1024ul * 1024ul;
__attribute__ ((used, retain)) const unsigned char ballast[ballastBytes] = { 'K', 'O', 'F', 'X' };
#endif
} // namespace

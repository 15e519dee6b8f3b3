#pragma once

namespace ko::test
{
// Tests that raise real hardware signals cannot run under the sanitizers, which own
// those signals themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool realSignalsAllowed = false;
#else
constexpr bool realSignalsAllowed = true;
#endif
} // namespace ko::test

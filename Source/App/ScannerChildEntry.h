#pragma once

namespace ko
{
/** In a scanner child: every fatal signal ends the process at once with status 1, so
    the parent sees the child die and blames the plugin. Nothing is logged or flushed. */
void installWorkerFatalSignalExit();
} // namespace ko

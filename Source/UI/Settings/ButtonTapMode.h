#pragma once

namespace ko::ButtonTapMode
{
// The settings window's one-tap options: when set, the bypass buttons of the strips
// and the insert slots (first flag) and the strips' MUTE buttons (second flag) act on
// a single tap instead of arm-then-confirm. Off at every launch, never saved: a show
// starts with the safe behaviour. Message thread.
bool& bypassSingleTapFlag() noexcept;
bool& muteSingleTapFlag() noexcept;
} // namespace ko::ButtonTapMode

#pragma once

#include "ui/paint.h"
#include "ui/shell.h"

#include <optional>

// The status area's progress bar, painted in the theme's colours: a dark
// rounded track, a rose fill with an amber glow towards its leading edge, or,
// without a known fraction, a rose segment that sweeps across the track.
namespace vorn::ui {

inline constexpr float PROGRESS_BAR_HEIGHT = 10.0f;
inline constexpr float PROGRESS_BAR_RADIUS = 5.0f;
// The sweeping segment crosses the track once in this time, and is this
// share of the track long.
inline constexpr float INDETERMINATE_SECONDS = 1.6f;
inline constexpr float INDETERMINATE_SEGMENT = 0.22f;
// A fill this narrow or narrower is plain rose: the gradient keeps clear of
// both rounded ends.
inline constexpr float GRADIENT_MIN_WIDTH = 10.0f;

inline constexpr Colour PROGRESS_TRACK{0, 0, 0, 90};
inline constexpr Colour PROGRESS_FILL = ROSE_600;
inline constexpr Colour PROGRESS_GLOW = AMBER_500;
Colour progress_track_outline();

// The fill of a bar whose track runs from `left` to `right`: for a known
// fraction (capped at 1) from `left`, else the segment at input time `time`
// seconds. Empty (right <= left) when nothing is filled.
struct FillSpan {
    float left = 0.0f;
    float right = 0.0f;
};
FillSpan progress_fill(float left, float right, std::optional<float> fraction, float time);

// Allocates the full available width x 10 at the layout's cursor (sensing
// hovering only) and paints the bar; `fraction` none is the sweeping bar,
// which asks for the next frame.
void progress_bar(Frame& frame, std::optional<float> fraction);

}  // namespace vorn::ui

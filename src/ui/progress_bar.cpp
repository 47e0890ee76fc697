/*
 * Computes and paints the progress bar. progress_fill is pure geometry: a known fraction fills
 * from the left, otherwise a segment placed by input time sweeps across the track. progress_bar
 * allocates the row, paints the track and its inner outline, then the fill and, on fills wider
 * than GRADIENT_MIN_WIDTH, a mesh fading from transparent to the glow colour towards the right.
 */
#include "ui/progress_bar.h"

#include "ui/widgets.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace vorn::ui {

Colour progress_track_outline() { return premultiply(251, 113, 133, 30); }

FillSpan progress_fill(float left, float right, std::optional<float> fraction, float time) {
    const float w = right - left;
    if (fraction) {
        // Fractions above 1 are capped; zero and negative ones become empty at the next check.
        const float f = std::min(*fraction, 1.0f);
        // Also keeps a NaN fraction from painting anything.
        if (!(f > FLT_EPSILON)) return FillSpan{left, left};
        return FillSpan{left, left + f * w};
    }
    const float t = std::fmod(time, INDETERMINATE_SECONDS) / INDETERMINATE_SECONDS;
    const float s = INDETERMINATE_SEGMENT * w;
    // The segment starts wholly left of the track and ends wholly right, covering w + 2s per
    // period. Example: w 100, s 22, t 0.5 gives start 50, end 72.
    const float start = left - s + (w + 2.0f * s) * t;
    const float end = start + s;
    return FillSpan{std::max(start, left), std::min(end, right)};
}

void progress_bar(Frame& frame, std::optional<float> fraction) {
    const float width = ImGui::GetContentRegionAvail().x;
    Response response = allocate(frame, 0, ImVec2(width, PROGRESS_BAR_HEIGHT), Sense::Hover,
                                 WidgetInfo{WidgetKind::ProgressBar, "progress bar", true, std::nullopt, {}});
    const ImRect& r = response.rect;
    ImDrawList* list = ImGui::GetWindowDrawList();
    fill_rounded_rect(list, r, PROGRESS_BAR_RADIUS, PROGRESS_TRACK);
    stroke_inside(list, r, PROGRESS_BAR_RADIUS, 1.0f, progress_track_outline());

    // Only the sweeping bar animates, so only it asks for another frame.
    if (!fraction) frame.request_repaint();
    const FillSpan fill = progress_fill(r.Min.x, r.Max.x, fraction, static_cast<float>(input_time()));
    if (!(fill.right - fill.left > 0.0f)) return;
    fill_rounded_rect(list, ImRect(fill.left, r.Min.y, fill.right, r.Max.y), PROGRESS_BAR_RADIUS, PROGRESS_FILL);
    if (fill.right - fill.left > GRADIENT_MIN_WIDTH) {
        const float inset = PROGRESS_BAR_RADIUS;
        // Both ends are inset by the radius so the gradient stays on the fill's straight part.
        const MeshVertex vertices[] = {
            {ImVec2(fill.left + inset, r.Min.y), NO_COLOUR},
            {ImVec2(fill.right - inset, r.Min.y), PROGRESS_GLOW},
            {ImVec2(fill.right - inset, r.Max.y), PROGRESS_GLOW},
            {ImVec2(fill.left + inset, r.Max.y), NO_COLOUR},
        };
        const std::uint16_t indices[] = {0, 1, 2, 0, 2, 3};
        coloured_mesh(list, vertices, indices);
    }
}

}  // namespace vorn::ui

#pragma once

#include "core/result.h"
#include "ui/paint.h"
#include "ui/shell.h"

#include <imgui.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Text sizes and the fonts behind them. A size of N points is a font whose
// SizePixels (ascent to descent) is N logical pixels; it is rasterised at
// N x the window's pixel scale and drawn back at N, so text stays sharp on
// a scaled monitor. There is one regular face (DejaVu Sans) and no bold one:
// "strong" text is the style's emphasised text colour, and a colour given
// for a text wins over it.
namespace vorn::ui {

enum class TextStyle { Small, Body, Monospace, Button, Heading };

// The style's table of text styles, in points; the defaults are the toolkit
// defaults the theme scales. Monospace uses the same regular face.
struct TextStyles {
    float small = 9.0f;
    float body = 13.0f;
    float monospace = 13.0f;
    float button = 13.0f;
    float heading = 18.0f;

    float size(TextStyle style) const;
    // Every size times `factor`, in 32-bit float.
    void scale(float factor);
    std::array<float, 5> all() const { return {small, body, monospace, button, heading}; }
};

// The sizes the window's texts name explicitly; they are never scaled by the theme.
inline constexpr std::array<float, 5> FIXED_TEXT_SIZES = {11.0f, 11.5f, 13.0f, 15.0f, 18.0f};

// A text with the look its caller asks for: an own size in points, the
// strong flag and an own colour, each optional.
struct StyledText {
    std::string text;
    std::optional<float> size;
    bool strong = false;
    std::optional<Colour> colour;
};

// The two link icons live above U+FFFF, out of reach of the toolkit's 16-bit
// characters; their glyphs are ours, painted into the atlas under code points
// of their own and drawn in their own colours. The two characters above
// U+2694 that the launcher draws get places of their own too: the toolkit's
// glyph index is an array as long as the highest code point a font holds,
// 384 kB for every size at U+FFFD. The places are C1 control codes, which the
// font has no glyphs for and display_text shows as the replacement character.
inline constexpr ImWchar ICON_GLOBE = 0x0080;                      // for U+1F310
inline constexpr ImWchar ICON_BUST = 0x0081;                       // for U+1F464
inline constexpr ImWchar PLACE_OF_PRESENTATION_SELECTOR = 0x0082;  // for U+FE0F
inline constexpr ImWchar PLACE_OF_REPLACEMENT = 0x0083;            // for U+FFFD

// The size in which texts from outside the launcher are drawn: folder names
// and the system's and the libraries' error texts (the folder, the job's
// title and detail, the notice line). It and the default size (the toolkit's
// own texts, tooltips) hold every glyph of glyph_ranges(); the other sizes
// show only the launcher's own texts and hold own_text_glyph_ranges().
inline constexpr float OUTSIDE_TEXT_POINTS = 13.0f;

// Makes one font per distinct size of `points` (the built-in font at the
// context's pixel scale), paints the icon glyphs into the atlas and makes the
// font of `default_points` the toolkit's default. The atlas is built here, so
// this is the creator's last font call. When the toolkit's atlas already holds
// just these sizes at this scale, built by prepare_font_atlas, it is kept as
// it is. A size that is not finite and positive, or a default that is not
// among `points`, is an error and nothing is added.
Result<void> build_fonts(CreationContext& context, std::span<const float> points, float default_points);

// The atlas build_fonts makes for `points` and `default_points` at
// `pixel_scale`, made without a toolkit context, so that it can be rasterised
// on another thread before the window opens and handed to the shell (run's
// prepared fonts).
Result<std::unique_ptr<ImFontAtlas>> prepare_font_atlas(std::span<const float> points, float default_points,
                                                        float pixel_scale);

// Every size the launcher's texts are drawn in: FIXED_TEXT_SIZES, Body (the
// default, which the toolkit's own texts such as tooltips use) and Button
// (labels without a size of their own). No text is drawn in the Small, Heading
// or Monospace style, and each size rasterised is kept for the whole run.
std::vector<float> launcher_font_sizes(const TextStyles& styles);

// The toolkit's memory from then on comes from platform::allocate_large, so
// that the font atlas's pixels, its largest blocks, lie in huge pages where
// the system has them. Blocks it took from the heap before can still be freed.
void use_large_blocks_in_the_toolkit();

// The launcher's fonts: every size of `styles` and of FIXED_TEXT_SIZES, the
// Body style as the default.
Result<void> build_launcher_fonts(CreationContext& context, const TextStyles& styles);

// The atlas holds white glyphs (and our coloured icons) unmultiplied; this
// premultiplies it in place. The shell calls it once after the creator.
void premultiply_font_atlas(ImFontAtlas& atlas);

// The current context's font of `points` (within 1/1000 of a point), or
// nullptr when none was built; ImGui::PushFont(nullptr) falls back to the default.
ImFont* font(float points);
ImFont* font(const TextStyles& styles, TextStyle style);

// `text` as the toolkit must be given it: U+1F310 and U+1F464 become the
// icon code points, U+FE0F and U+FFFD their places, and the C1 control codes
// the replacement character's place; everything else is kept byte for byte. Texts elsewhere
// stay the exact constants; map them only where they are drawn.
std::string display_text(std::string_view text);

// Size and painting of a text at `points` with `font`, icons mapped. The
// position is floored by the toolkit, as all its text is.
ImVec2 text_size(ImFont* font, float points, std::string_view text);
void draw_text(ImDrawList* list, ImFont* font, float points, ImVec2 pos, Colour colour, std::string_view text);

}  // namespace vorn::ui

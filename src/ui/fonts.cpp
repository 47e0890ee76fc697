#include "ui/fonts.h"

#include "platform/memory.h"
#include "ui/assets.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace vorn::ui {
namespace {

constexpr float SAME_SIZE = 1e-3f;  // points
// The icons' square, as a share of the font's size, and the gap after them.
constexpr float ICON_SIZE = 0.82f;
constexpr float ICON_GAP = 0.12f;
// How far the icons reach below the baseline, as a share of their size.
constexpr float ICON_DROP = 0.12f;
constexpr int SUPERSAMPLES = 4;  // per axis, for the icons' soft edges

struct Rgb {
    float r, g, b;
};

// What colour the icon has at (x, y) of its unit square, if any.
using IconShape = bool (*)(float x, float y, Rgb& colour);

bool globe(float x, float y, Rgb& colour) {
    float dx = x - 0.5f;
    float dy = y - 0.5f;
    float d = std::sqrt(dx * dx + dy * dy);
    if (d > 0.47f) return false;
    constexpr Rgb OCEAN{37.0f, 99.0f, 235.0f};
    constexpr Rgb GRID{191.0f, 219.0f, 254.0f};
    constexpr Rgb RIM{30.0f, 64.0f, 175.0f};
    constexpr float LINE = 0.045f;
    float meridian = std::fabs(std::sqrt((dx / 0.21f) * (dx / 0.21f) + (dy / 0.47f) * (dy / 0.47f)) - 1.0f) * 0.21f;
    bool on_grid = std::fabs(dx) < LINE || std::fabs(dy) < LINE || std::fabs(std::fabs(dy) - 0.24f) < LINE * 0.8f ||
                   meridian < LINE;
    colour = d > 0.47f - 0.06f ? RIM : (on_grid ? GRID : OCEAN);
    return true;
}

bool bust(float x, float y, Rgb& colour) {
    constexpr Rgb SHADE{100.0f, 124.0f, 152.0f};
    float hx = x - 0.5f;
    float hy = y - 0.33f;
    bool head = hx * hx + hy * hy <= 0.19f * 0.19f;
    float sx = (x - 0.5f) / 0.43f;
    float sy = (y - 1.0f) / 0.42f;
    bool shoulders = y <= 0.96f && sx * sx + sy * sy <= 1.0f;
    colour = SHADE;
    return head || shoulders;
}

struct IconGlyph {
    ImWchar code;
    IconShape shape;
};
constexpr IconGlyph ICONS[] = {{ICON_GLOBE, globe}, {ICON_BUST, bust}};

struct PendingIcon {
    ImFont* font;
    ImWchar code;
    IconShape shape;
    int rect;
};

// Paints an icon into its atlas rectangle, unmultiplied like the glyphs around it.
void paint_icon(unsigned char* pixels, int atlas_width, const ImFontAtlasCustomRect& rect, IconShape shape) {
    for (int py = 0; py < rect.Height; ++py) {
        for (int px = 0; px < rect.Width; ++px) {
            Rgb sum{0, 0, 0};
            int covered = 0;
            for (int sy = 0; sy < SUPERSAMPLES; ++sy) {
                for (int sx = 0; sx < SUPERSAMPLES; ++sx) {
                    float x = (static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / SUPERSAMPLES) /
                              static_cast<float>(rect.Width);
                    float y = (static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / SUPERSAMPLES) /
                              static_cast<float>(rect.Height);
                    Rgb c{};
                    if (!shape(x, y, c)) continue;
                    sum.r += c.r;
                    sum.g += c.g;
                    sum.b += c.b;
                    ++covered;
                }
            }
            unsigned char* p = pixels + (static_cast<std::size_t>(rect.Y + py) * static_cast<std::size_t>(atlas_width) +
                                         static_cast<std::size_t>(rect.X + px)) *
                                            4;
            if (covered == 0) {
                p[0] = p[1] = p[2] = p[3] = 0;
                continue;
            }
            auto n = static_cast<float>(covered);
            p[0] = static_cast<unsigned char>(sum.r / n + 0.5f);
            p[1] = static_cast<unsigned char>(sum.g / n + 0.5f);
            p[2] = static_cast<unsigned char>(sum.b / n + 0.5f);
            p[3] = static_cast<unsigned char>(n * 255.0f / (SUPERSAMPLES * SUPERSAMPLES) + 0.5f);
        }
    }
}

// Characters the font draws that are moved to their places once it is built.
struct Moved {
    ImWchar code;
    ImWchar place;
};
constexpr Moved MOVED[] = {{0xFE0F, PLACE_OF_PRESENTATION_SELECTOR}, {0xFFFD, PLACE_OF_REPLACEMENT}};

// Below U+0800 (every place is).
void append_utf8(std::string& out, unsigned code) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
}

}  // namespace

float TextStyles::size(TextStyle style) const {
    switch (style) {
        case TextStyle::Small: return small;
        case TextStyle::Body: return body;
        case TextStyle::Monospace: return monospace;
        case TextStyle::Button: return button;
        case TextStyle::Heading: return heading;
    }
    return body;
}

void TextStyles::scale(float factor) {
    small *= factor;
    body *= factor;
    monospace *= factor;
    button *= factor;
    heading *= factor;
}

namespace {

// The distinct sizes of `points`, in order; an error names the first bad one.
Result<std::vector<float>> distinct_sizes(std::span<const float> points) {
    std::vector<float> sizes;
    for (float p : points) {
        if (!std::isfinite(p) || p <= 0.0f) return Error::format("font size {} is not a positive size", p);
        if (std::none_of(sizes.begin(), sizes.end(), [p](float s) { return std::fabs(s - p) < SAME_SIZE; }))
            sizes.push_back(p);
    }
    return sizes;
}

Result<void> check_scale(float scale) {
    if (!std::isfinite(scale) || scale <= 0.0f) return Error::format("pixel scale {} is not a positive scale", scale);
    return ok();
}

bool same_size(float a, float b) { return std::fabs(a - b) < SAME_SIZE; }

// The glyphs the font of `points` holds, when `default_points` is the default.
const ImWchar* ranges_for(float points, float default_points) {
    return same_size(points, default_points) || same_size(points, OUTSIDE_TEXT_POINTS) ? glyph_ranges()
                                                                                       : own_text_glyph_ranges();
}

// Adds the fonts and icons to `atlas` and builds it; touches no toolkit context.
Result<void> rasterise(ImFontAtlas& atlas, const std::vector<float>& sizes, float default_points, float scale) {
    // The renderer takes any height; rounded up to a power of two, the atlas
    // would carry up to half again as many empty rows into memory and the upload.
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    // The glyphs are all made by the build below; the font's bytes are read
    // where the executable holds them and let go of on every way out.
    struct Forget {
        ImFontAtlas& atlas;
        ~Forget() {
            forget_builtin_font(atlas);
            const auto font = embedded_font_ttf();
            platform::release_read_only_pages(font.data(), font.size());
        }
    } forget{atlas};
    std::vector<PendingIcon> icons;
    for (float p : sizes) {
        ImFont* f = add_builtin_font(atlas, p * scale, true, ranges_for(p, default_points));
        if (f == nullptr) return Error::format("cannot add the {} pt font", p);
        float pixels = p * scale;
        int side = std::max(1, static_cast<int>(std::lround(pixels * ICON_SIZE)));
        float advance = static_cast<float>(side) + std::round(pixels * ICON_GAP);
        for (const IconGlyph& icon : ICONS)
            icons.push_back({f, icon.code, icon.shape, atlas.AddCustomRectFontGlyph(f, icon.code, side, side, advance)});
    }
    if (!atlas.Build()) return Error("cannot build the font atlas");

    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    // The coverage is in the RGBA copy now, which is the one uploaded.
    IM_FREE(atlas.TexPixelsAlpha8);
    atlas.TexPixelsAlpha8 = nullptr;
    for (const PendingIcon& icon : icons) {
        const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(icon.rect);
        paint_icon(pixels, width, *rect, icon.shape);
        // The toolkit places custom glyphs from the line's top; only now is the
        // baseline known, so the icon is set onto it here.
        auto* glyph = const_cast<ImFontGlyph*>(icon.font->FindGlyphNoFallback(icon.code));
        if (glyph == nullptr) return Error::format("the icon U+{:04X} did not reach its font", icon.code);
        float drop = std::round(static_cast<float>(rect->Height) * ICON_DROP);
        glyph->Y1 = std::round(icon.font->Ascent) + drop;
        glyph->Y0 = glyph->Y1 - static_cast<float>(rect->Height);
        glyph->Colored = 1;
    }
    for (ImFont* f : atlas.Fonts) {
        for (ImFontGlyph& glyph : f->Glyphs)
            for (const Moved& moved : MOVED)
                if (glyph.Codepoint == moved.code) glyph.Codepoint = moved.place;
        f->FallbackChar = PLACE_OF_REPLACEMENT;
        f->BuildLookupTable();
    }
    return ok();
}

// The atlas holds just `sizes` at `scale` with their glyphs, and the icons, built.
bool holds(const ImFontAtlas& atlas, const std::vector<float>& sizes, float default_points, float scale) {
    if (!atlas.IsBuilt() || atlas.Fonts.Size != static_cast<int>(sizes.size())) return false;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const ImFont* f = atlas.Fonts[static_cast<int>(i)];
        if (f->ConfigData == nullptr || f->ConfigData->SizePixels != sizes[i] * scale) return false;
        if (f->ConfigData->GlyphRanges != ranges_for(sizes[i], default_points)) return false;
        for (const IconGlyph& icon : ICONS)
            if (f->FindGlyphNoFallback(icon.code) == nullptr) return false;
    }
    return true;
}

}  // namespace

void use_large_blocks_in_the_toolkit() {
    ImGui::SetAllocatorFunctions([](std::size_t bytes, void*) { return platform::allocate_large(bytes); },
                                 [](void* block, void*) { platform::free_large(block); });
}

Result<void> build_fonts(CreationContext& context, std::span<const float> points, float default_points) {
    auto sizes = distinct_sizes(points);
    if (!sizes) return std::move(sizes).error();
    if (std::none_of(sizes->begin(), sizes->end(), [&](float s) { return same_size(s, default_points); }))
        return Error::format("the default font size {} is not among the sizes built", default_points);
    float scale = context.pixel_scale();
    if (auto checked = check_scale(scale); !checked) return checked;

    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas& atlas = *io.Fonts;
    if (!holds(atlas, *sizes, default_points, scale)) {
        // One made ahead for another scale is of no use here.
        if (atlas.IsBuilt()) atlas.Clear();
        if (auto built = rasterise(atlas, *sizes, default_points, scale); !built) return built;
    }
    io.FontGlobalScale = 1.0f / scale;
    ImFont* default_font = nullptr;
    for (ImFont* f : atlas.Fonts)
        if (f->ConfigData != nullptr && std::fabs(f->ConfigData->SizePixels / scale - default_points) < SAME_SIZE)
            default_font = f;
    io.FontDefault = default_font;
    return ok();
}

Result<std::unique_ptr<ImFontAtlas>> prepare_font_atlas(std::span<const float> points, float default_points,
                                                        float pixel_scale) {
    auto sizes = distinct_sizes(points);
    if (!sizes) return std::move(sizes).error();
    if (auto checked = check_scale(pixel_scale); !checked) return std::move(checked).error();
    auto atlas = std::make_unique<ImFontAtlas>();
    if (auto built = rasterise(*atlas, *sizes, default_points, pixel_scale); !built) return std::move(built).error();
    return atlas;
}

std::vector<float> launcher_font_sizes(const TextStyles& styles) {
    std::vector<float> sizes = {styles.body, styles.button};
    sizes.insert(sizes.end(), FIXED_TEXT_SIZES.begin(), FIXED_TEXT_SIZES.end());
    return sizes;
}

Result<void> build_launcher_fonts(CreationContext& context, const TextStyles& styles) {
    auto sizes = launcher_font_sizes(styles);
    return build_fonts(context, sizes, styles.body);
}

void premultiply_font_atlas(ImFontAtlas& atlas) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    // Nearly every pixel is white glyph coverage: those come from a table.
    std::array<unsigned char, 256> white{};
    for (int a = 0; a < 256; ++a) white[static_cast<std::size_t>(a)] = premultiply(255, 255, 255, static_cast<std::uint8_t>(a)).r;
    for (std::size_t i = 0, n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height); i < n; ++i) {
        unsigned char* p = pixels + i * 4;
        if (p[0] == 255 && p[1] == 255 && p[2] == 255) {
            p[0] = p[1] = p[2] = white[p[3]];
            continue;
        }
        Colour c = premultiply(p[0], p[1], p[2], p[3]);
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
}

ImFont* font(float points) {
    ImGuiIO& io = ImGui::GetIO();
    for (ImFont* f : io.Fonts->Fonts)
        if (std::fabs(f->FontSize * io.FontGlobalScale - points) < SAME_SIZE) return f;
    return nullptr;
}

ImFont* font(const TextStyles& styles, TextStyle style) { return font(styles.size(style)); }

std::string display_text(std::string_view text) {
    struct Swap {
        std::string_view utf8;
        ImWchar place;
    };
    static constexpr Swap SWAPS[] = {
        {"\xF0\x9F\x8C\x90", ICON_GLOBE},
        {"\xF0\x9F\x91\xA4", ICON_BUST},
        {"\xEF\xB8\x8F", PLACE_OF_PRESENTATION_SELECTOR},
        {"\xEF\xBF\xBD", PLACE_OF_REPLACEMENT},
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::string_view rest = text.substr(i);
        const Swap* swap = nullptr;
        for (const Swap& s : SWAPS)
            if (rest.starts_with(s.utf8)) swap = &s;
        if (swap != nullptr) {
            append_utf8(out, swap->place);
            i += swap->utf8.size();
        } else if (rest.size() >= 2 && rest[0] == '\xC2' && static_cast<unsigned char>(rest[1]) >= 0x80 &&
                   static_cast<unsigned char>(rest[1]) <= 0x9F) {
            // A C1 control code has no glyph; it must not show what took its place.
            append_utf8(out, PLACE_OF_REPLACEMENT);
            i += 2;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

ImVec2 text_size(ImFont* f, float points, std::string_view text) {
    if (f == nullptr) f = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetIO().Fonts->Fonts[0];
    std::string shown = display_text(text);
    ImVec2 size = f->CalcTextSizeA(points, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
    // As the toolkit's own layout measures text: whole pixels, rounded up.
    size.x = std::floor(size.x + 0.99999f);
    return size;
}

void draw_text(ImDrawList* list, ImFont* f, float points, ImVec2 pos, Colour colour, std::string_view text) {
    if (text.empty() || colour.a == 0) return;
    std::string shown = display_text(text);
    list->AddText(f, points, pos, to_imu32(colour), shown.data(), shown.data() + shown.size());
}

}  // namespace vorn::ui

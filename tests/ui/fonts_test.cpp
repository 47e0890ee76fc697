/*
 * Tests the launcher's fonts in a headless toolkit, which builds them on construction so that
 * font(size) can then look up the font made for a point size. The tests check that every launcher
 * text has its glyphs at every size, that text styles scale, that pixel scale changes rasterising
 * but not measured size, and that bad size lists fail without adding fonts. They also check how
 * display_text moves icons and the replacement character to low code points, and that the glyph
 * index stays short with a visible replacement fallback. Drawing tests run one toolkit frame and
 * then inspect its vertices.
 */
#include "ui/fonts.h"

#include "toolkit_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorn::ui {
namespace {

using test::HeadlessToolkit;

// The texts the window shows, as they stand in the code that draws them.
const char* const LAUNCHER_TEXTS[] = {
    "● VORN x50: Онлайн", "│", "×", "—", "🌐 Сайт", "👤 Личный кабинет", "⚔️ Регистрация",
    "В ИГРУ", "Проверить файлы", "Обновить", "Установить патч", "Повторить", "Отмена", "Обзор…", "RU", "EN",
    "ЯЗЫК ИГРЫ", "ПАПКА С ИГРОЙ", "C:\\Games\\Lineage II", "/home/игрок/Lineage II",
    "Подключение к серверу...", "Проверка файлов: 12 / 3456", "system/l2.exe", "Загрузка файлов",
    "1023 B / 1.5 KB", "2.0 MB / 1024.0 TB", "3.1 GB", "Распаковка архива", "Готово к игре", "Ошибка",
    "Lineage II уже запущена на компьютере.", "Lineage II запущена! Закройте игру перед проверкой файлов.",
    "Lineage II запущена! Закройте игру перед обновлением файлов.",
    "Lineage II запущена! Закройте игру, чтобы сменить язык.", "Клиент игры не установлен.",
    "Язык игры: русский. Он вступит в силу при следующем запуске игры.",
    "Язык игры: English. Он вступит в силу при следующем запуске игры.", "Загружаю языковые файлы…",
    "Не удалось сменить язык: Permission denied", "Не удалось применить язык игры: No such file or directory",
    "Готово к игре! Все файлы проверены и актуальны.", "Готово к игре!",
    "Установка завершена. Лаунчер перемещен в папку игры.", "Установка завершена. Лаунчер скопирован в папку игры.",
    "Исполняемый файл игры (l2.exe) не найден — проверьте папку.",
    "Launch cancelled — the game needs permission to start.", "failed to start C:\\Games\\system\\l2.exe",
    "Найдено поврежденных файлов: 3 из 1200. Нажмите 'Обновить' для загрузки.",
    "Найдено поврежденных/отсутствующих файлов: 3 из 1200. Загрузка обновления...",
    "Все 1200 файлов актуальны, обновление не требуется.", "Все 1200 файлов проверены успешно.",
    "Ошибка проверки манифеста: timeout. Загрузка обновления напрямую...", "Ошибка проверки: disk full",
    "Cancelled", "«»“”„‘’№ – ‒ • ≤ ≥ ← → ↑ ↓ − ‰ ‹ ›",
};

// Each code point of `text` as the toolkit decodes it from what we hand it.
std::vector<unsigned> code_points(const std::string& text) {
    // Each step advances by the byte count the toolkit consumed, so decoding matches how the
    // toolkit reads text it draws; a malformed sequence comes out as U+FFFD, which the first test
    // rejects.
    std::vector<unsigned> out;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
        unsigned c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        out.push_back(c);
    }
    return out;
}

TEST(Fonts, EveryLauncherTextHasItsGlyphsInEverySize) {
    HeadlessToolkit toolkit;
    const std::vector<float> sizes = launcher_font_sizes(toolkit.text_styles());
    for (float size : sizes) {
        ImFont* f = font(size);
        ASSERT_NE(f, nullptr) << size << " pt";
        for (const char* text : LAUNCHER_TEXTS) {
            // Texts go through display_text first, because icons and the presentation selector are
            // moved to low places before drawing, and only those places are in the fonts.
            for (unsigned c : code_points(display_text(text))) {
                EXPECT_NE(c, 0xFFFDu) << "\"" << text << "\" has a character the toolkit cannot hold";
                EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                    << "\"" << text << "\" at " << size << " pt lacks U+" << std::hex << c;
            }
        }
    }
    // Drawn, no text uses the fallback glyph's place in the atlas.
    toolkit.frame([&](Frame&) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        float y = 0;
        // y grows by 12 before each call, so each text sits on its own line and a failing vertex's
        // y identifies it.
        for (const char* text : LAUNCHER_TEXTS) draw_text(list, font(11.5f), 11.5f, ImVec2(0, y += 12), WHITE, text);
    });
    const ImFontGlyph* fallback = font(11.5f)->FallbackGlyph;
    ASSERT_NE(fallback, nullptr);
    // A vertex whose UV is the fallback glyph's top-left corner means some character was drawn
    // with the fallback.
    for (const auto& v : toolkit.vertices())
        EXPECT_FALSE(v.uv.x == fallback->U0 && v.uv.y == fallback->V0) << "a fallback glyph at " << v.pos.y;
}

TEST(Fonts, TextStylesScaleAndSizesAreLogicalPoints) {
    TextStyles styles;
    // Each style is its base size times the factor: small 9 × 1.15 = 10.35, body 13 × 1.15 =
    // 14.95, heading 18 × 1.15 = 20.7.
    styles.scale(1.15f);
    EXPECT_FLOAT_EQ(styles.small, 10.35f);
    EXPECT_FLOAT_EQ(styles.body, 14.95f);
    EXPECT_FLOAT_EQ(styles.monospace, 14.95f);
    EXPECT_FLOAT_EQ(styles.button, 14.95f);
    EXPECT_FLOAT_EQ(styles.heading, 20.7f);
    // Exact equality holds because small is the plain float product, with no other rounding.
    EXPECT_EQ(styles.small, 9.0f * 1.15f);

    HeadlessToolkit toolkit;
    EXPECT_EQ(ImGui::GetIO().FontDefault, font(toolkit.text_styles(), TextStyle::Body));
    // A size that was not built gives null rather than the nearest font.
    EXPECT_EQ(font(17.0f), nullptr);
    toolkit.frame([&](Frame&) {
        EXPECT_FLOAT_EQ(ImGui::GetFontSize(), 14.95f) << "the default is the Body style";
        ImGui::PushFont(font(11.5f));
        EXPECT_FLOAT_EQ(ImGui::GetFontSize(), 11.5f);
        ImGui::PopFont();
    });
    EXPECT_FLOAT_EQ(font(11.5f)->FontSize, 11.5f) << "points are SizePixels at scale 1";
}

TEST(Fonts, TwiceThePixelScaleRasterisesTwiceAsLargeAndMeasuresTheSame) {
    HeadlessToolkit one;
    ImVec2 at_one = text_size(font(13.0f), 13.0f, "Проверить файлы");
    // The font built for 13 points holds 26-pixel glyphs at twice the pixel scale, yet text_size
    // reports points, so widths match within 2 for per-glyph rounding and heights match exactly.
    HeadlessToolkit two(ImVec2(900, 520), 1.15f, 2.0f);
    ImFont* f = font(13.0f);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f->FontSize, 26.0f);
    ImVec2 at_two = text_size(f, 13.0f, "Проверить файлы");
    EXPECT_NEAR(at_two.x, at_one.x, 2.0f);
    EXPECT_FLOAT_EQ(at_two.y, at_one.y);
}

TEST(Fonts, BadSizesAreErrorsAndAddNothing) {
    // A bare context with no toolkit starts with an empty atlas, so any font a failed build left
    // behind shows in Fonts.Size.
    ImGuiContext* context = ImGui::CreateContext();
    CreationContext creation(context, [] {});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> sizes;
        float default_size;
    };
    // Zero, negative and NaN sizes, a default size that is not among the sizes, and an empty list
    // must each fail.
    const Case cases[] = {{{13, 0}, 13}, {{13, -1}, 13}, {{13, nan}, 13}, {{13, 11}, 14.95f}, {{}, 13}};
    for (const auto& c : cases) {
        auto built = build_fonts(creation, c.sizes, c.default_size);
        EXPECT_FALSE(built);
        EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 0);
    }
    ImGui::DestroyContext(context);
}

TEST(Fonts, IconsAreMappedOnlyForDrawingAndKeepTheirColours) {
    // Each pair is an input and what display_text must return for it: the globe, the bust, U+FE0F
    // after ⚔ and U+FFFD each go to their own C1 place.
    const std::pair<std::string, std::string> cases[] = {
        {"🌐 Сайт", "\xC2\x80 Сайт"},
        {"👤 Личный кабинет", "\xC2\x81 Личный кабинет"},
        {"⚔️ Регистрация", "⚔\xC2\x82 Регистрация"},
        {"a\xEF\xBF\xBD.7z", "a\xC2\x83.7z"},
        // A C1 control code in a folder name shows as the replacement character, never as an icon.
        {"x\xC2\x80\xC2\x81\xC2\x9Fy", "x\xC2\x83\xC2\x83\xC2\x83y"},
        {"\xC2\xA0×«»", "\xC2\xA0×«»"},
        // Broken or other four-byte sequences pass through byte for byte.
        {"\xF0\x9F\x8C", "\xF0\x9F\x8C"},
        {"a\xF0\x9F", "a\xF0\x9F"},
        {"😀", "😀"},
        {"\xEF\xBF", "\xEF\xBF"},
    };
    // Real C1 characters in the input all become the replacement's place, so a folder name cannot
    // show an icon.
    for (const auto& [text, shown] : cases) EXPECT_EQ(display_text(text), shown) << text;

    HeadlessToolkit toolkit;
    for (ImWchar icon : {ICON_GLOBE, ICON_BUST}) {
        const ImFontGlyph* glyph = font(11.5f)->FindGlyphNoFallback(icon);
        ASSERT_NE(glyph, nullptr);
        EXPECT_TRUE(glyph->Colored) << "not tinted by the text colour";
        // The advance is wider than the ink, leaving space before the following text.
        EXPECT_GT(glyph->AdvanceX, glyph->X1 - glyph->X0);
        // On the baseline, dropping a little below it like the letters' descenders.
        EXPECT_GT(glyph->Y1, font(11.5f)->Ascent);
        // Descent is negative, so Ascent - Descent is the line's full height; the icon's bottom
        // lies between the baseline and that.
        EXPECT_LT(glyph->Y1, font(11.5f)->Ascent - font(11.5f)->Descent);

        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        // RGBA32 gives four bytes per texel; the loops scan the glyph's UV rectangle scaled to
        // texels.
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        int coloured = 0;
        for (int y = int(glyph->V0 * height); y < int(glyph->V1 * height); ++y) {
            for (int x = int(glyph->U0 * width); x < int(glyph->U1 * width); ++x) {
                const unsigned char* p = pixels + (y * width + x) * 4;
                // In premultiplied colour no channel can exceed alpha.
                EXPECT_LE(std::max({p[0], p[1], p[2]}), p[3]) << "premultiplied";
                // Opaque texels whose channels differ are counted, so more than 10 shows the icon
                // keeps its own colours rather than a grey mask.
                if (p[3] == 255 && !(p[0] == p[1] && p[1] == p[2])) ++coloured;
            }
        }
        EXPECT_GT(coloured, 10) << "U+" << std::hex << icon;
    }
}

// The characters the font draws above U+2694 are held at low places, so no
// font's glyph index runs up to U+FFFD; they look as they did where they were.
TEST(Fonts, TheGlyphIndexEndsAtTheLastLetterAndTheMovedCharactersLookAsBefore) {
    HeadlessToolkit toolkit;
    for (ImFont* f : ImGui::GetIO().Fonts->Fonts) {
        // A lookup no longer than 0x2695 means U+2694 (⚔) is the highest indexed code point.
        EXPECT_LE(f->IndexLookup.Size, 0x2695) << f->FontSize << " px";
        const ImFontGlyph* replacement = f->FindGlyphNoFallback(PLACE_OF_REPLACEMENT);
        ASSERT_NE(replacement, nullptr);
        EXPECT_EQ(f->FallbackGlyph, replacement) << "a character the font lacks shows the replacement character";
        // A code point the font lacks and U+FFFD itself both resolve to the glyph at the
        // replacement's low place.
        EXPECT_EQ(f->FindGlyph(0x4E2D), replacement);
        EXPECT_EQ(f->FindGlyph(0xFFFD), replacement);
        EXPECT_TRUE(replacement->Visible);
        const ImFontGlyph* question = f->FindGlyphNoFallback('?');
        ASSERT_NE(question, nullptr);
        // Different atlas positions show that the fallback is not the question mark glyph.
        EXPECT_FALSE(replacement->U0 == question->U0 && replacement->V0 == question->V0)
            << "the font's own replacement glyph, not '?'";
        const ImFontGlyph* selector = f->FindGlyphNoFallback(PLACE_OF_PRESENTATION_SELECTOR);
        ASSERT_NE(selector, nullptr);
        EXPECT_EQ(selector->AdvanceX, 0.0f) << "U+FE0F stays invisible and takes no room";
        EXPECT_FALSE(selector->Visible);
    }
    const float points = 13.0f;
    // Since the selector takes no room, ⚔ with U+FE0F measures the same as ⚔ alone.
    EXPECT_EQ(text_size(font(points), points, "⚔️ Регистрация").x, text_size(font(points), points, "⚔ Регистрация").x);
}

// Only the sizes that show folder names and error texts hold every script;
// the rest hold the two alphabets the launcher's own texts are written in.
TEST(Fonts, SizesOfTheLaunchersOwnTextsHoldItsTwoAlphabetsOnly) {
    HeadlessToolkit toolkit;
    const float body = toolkit.text_styles().body;
    int own_only = 0;
    for (float size : launcher_font_sizes(toolkit.text_styles())) {
        ImFont* f = font(size);
        ASSERT_NE(f, nullptr) << size;
        // Only the outside-text size and the body size hold every script.
        const bool every_script = size == OUTSIDE_TEXT_POINTS || size == body;
        own_only += every_script ? 0 : 1;
        // Latin and Cyrillic letters, digits and the launcher's punctuation must be present in
        // every size.
        for (unsigned c : code_points("AZaz09 АЯаяЁё …—×«»№⚔"))
            EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << size << " U+" << std::hex << c;
        // Letters outside those two alphabets are present exactly in the every-script sizes.
        for (unsigned c : code_points("ґЄўәђé"))
            EXPECT_EQ(f->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr, every_script)
                << size << " U+" << std::hex << c;
    }
    EXPECT_EQ(own_only, 4) << "11, 11.5, 15 and 18 points";
}

}  // namespace
}  // namespace vorn::ui

/*
 * Turns a font request into a loaded face with a scaled font, and turns text into positioned
 * glyphs. Font::resolve splits the face name, lets fontconfig pick a face, measures it at a trial
 * size and derives the em size from the requested height. Font::layout then converts the bytes to
 * UTF-8 and has Cairo place the glyphs. A step that fails in resolve yields an empty Font, for
 * which layout returns false. Measuring and drawing agree because both use Font::options().
 */
#include "font_engine.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "fontconfig_setup.h"

namespace qvxgdi {
namespace {

// Cell height of the default font, as GDI's system font.
constexpr double default_cell = 16;
// Heights beyond this many units are refused rather than handed to the engine.
constexpr int64_t max_height = 1 << 16;

// Folds ASCII letters only, so the result does not depend on the locale.
bool same_word(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

struct PatternDeleter {
    void operator()(FcPattern *p) const { FcPatternDestroy(p); }
};
using PatternPtr = std::unique_ptr<FcPattern, PatternDeleter>;

// Fontconfig answers with the nearest font it has, so an unknown family normally gets a substitute
// instead of null.
std::shared_ptr<cairo_font_face_t> match_face(const FaceStyle &style, int32_t weight)
{
    if (!fontconfig_ready())
        return nullptr;
    PatternPtr pattern(FcPatternCreate());
    if (!pattern)
        return nullptr;
    const std::string family = style.family.empty() ? std::string("sans-serif") : style.family;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8 *>(family.c_str()));
    // The word "Bold" in the face name overrides the numeric weight. Otherwise the weight is read
    // on the OpenType scale, where 700 becomes FC_WEIGHT_BOLD, capped at 1000; zero or less means
    // regular.
    int fc_weight = FC_WEIGHT_REGULAR;
    if (style.bold)
        fc_weight = FC_WEIGHT_BOLD;
    else if (weight > 0)
        fc_weight = FcWeightFromOpenType(weight < 1000 ? weight : 1000);
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, fc_weight);
    FcPatternAddInteger(pattern.get(), FC_SLANT, style.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    // Both substitutions have to run before FcFontMatch, which expects a completed pattern.
    if (!FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern))
        return nullptr;
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    PatternPtr match(FcFontMatch(nullptr, pattern.get(), &result));
    if (!match || result != FcResultMatch)
        return nullptr;
    std::shared_ptr<cairo_font_face_t> face(cairo_ft_font_face_create_for_pattern(match.get()),
                                            cairo_font_face_destroy);
    // Cairo reports failure through an error object, not a null pointer, so the status has to be
    // asked.
    if (cairo_font_face_status(face.get()) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    return face;
}

std::shared_ptr<cairo_scaled_font_t> scaled_font(cairo_font_face_t *face, double em)
{
    // With an identity matrix the extents and advances come out in the units of em.
    cairo_matrix_t font_matrix, ctm;
    cairo_matrix_init_scale(&font_matrix, em, em);
    cairo_matrix_init_identity(&ctm);
    std::shared_ptr<cairo_scaled_font_t> scaled(cairo_scaled_font_create(face, &font_matrix, &ctm, Font::options()),
                                                cairo_scaled_font_destroy);
    if (cairo_scaled_font_status(scaled.get()) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    return scaled;
}

// Code points of Windows-1252 bytes 0x80..0x9F (0 where the code page has
// no character: shown as U+FFFD).
constexpr std::array<uint16_t, 32> cp1252_high = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

// Style words count in any position and any case: "Arial bold Italic" gives the family "Arial"
// with both flags set. Runs of spaces shrink to one. A name made of style words alone leaves the
// family empty, and match_face then asks for sans-serif.
FaceStyle parse_face_name(std::string_view face)
{
    FaceStyle style;
    size_t i = 0;
    while (i < face.size()) {
        while (i < face.size() && face[i] == ' ')
            ++i;
        size_t end = i;
        while (end < face.size() && face[end] != ' ')
            ++end;
        // Trailing spaces produce an empty word here, which the last branch skips.
        const std::string_view word = face.substr(i, end - i);
        if (same_word(word, "Bold")) {
            style.bold = true;
        } else if (same_word(word, "Italic")) {
            style.italic = true;
        } else if (!word.empty()) {
            if (!style.family.empty())
                style.family += ' ';
            style.family += word;
        }
        i = end;
    }
    return style;
}

std::string ansi_to_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (unsigned char c : text) {
        // Outside 0x80..0x9F a byte equals its code point, so 0xE9 becomes C3 A9. Byte 0x80 maps
        // to 0x20AC and becomes E2 82 AC. No code point here exceeds 0xFFFD, so three bytes are
        // enough.
        uint32_t cp = c;
        if (c >= 0x80 && c < 0xA0)
            cp = cp1252_high[c - 0x80] ? cp1252_high[c - 0x80] : 0xFFFD;
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

const cairo_font_options_t *Font::options()
{
    // Unhinted metrics keep advances linear in the size, so a PDF page scaled
    // onto paper and a raster image lay the same text out alike.
    static cairo_font_options_t *const opts = [] {
        // Built once on first use and kept for the life of the process; callers share the one
        // object.
        cairo_font_options_t *o = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
        return o;
    }();
    return opts;
}

Font Font::resolve(const FontRequest &request)
{
    // Widened so that negating INT32_MIN cannot overflow in the range check or further down.
    const int64_t height = request.height;
    if (height > max_height || height < -max_height)
        return {};
    FaceStyle style = parse_face_name(request.face);
    style.italic = style.italic || request.italic;
    auto face = match_face(style, request.weight);
    if (!face)
        return {};

    // Cell height per em from the face's own ascent and descent.
    constexpr double probe_em = 1000;
    auto probe = scaled_font(face.get(), probe_em);
    if (!probe)
        return {};
    cairo_font_extents_t extents;
    cairo_scaled_font_extents(probe.get(), &extents);
    const double cell_per_em = (extents.ascent + extents.descent) / probe_em;
    // Written as a negation so that NaN is refused too; the height is divided by this value below.
    if (!(cell_per_em > 0) || !std::isfinite(cell_per_em))
        return {};

    Font font;
    // With 1.2 cells per em, a height of 24 gives an em of 20, a height of -20 gives an em of 20
    // and a cell of 24, and 0 gives an em of about 13.33 and a cell of 16.
    if (height > 0)
        font.em_ = double(height) / cell_per_em;
    else if (height < 0)
        font.em_ = double(-height);
    else
        font.em_ = default_cell / cell_per_em;
    font.scaled_ = scaled_font(face.get(), font.em_);
    if (!font.scaled_)
        return {};
    // The trial extents are scaled down instead of measured again, which holds because the metrics
    // are unhinted and so linear in the size.
    font.ascent_ = extents.ascent / probe_em * font.em_;
    font.cell_ = height > 0 ? int32_t(height) : int32_t(std::lround(cell_per_em * font.em_));
    // Moved last, since scaled_font above still needs the face.
    font.face_ = std::move(face);
    return font;
}

bool Font::layout(std::string_view text, double x, double y, TextLayout &out) const
{
    // The output is reset first, so a failed call leaves no glyphs from an earlier one. Empty text
    // succeeds with width 0 and the full cell height.
    out.glyphs.clear();
    out.width = 0;
    out.height = cell_;
    if (!scaled_)
        return false;
    if (text.empty())
        return true;
    const std::string utf8 = ansi_to_utf8(text);
    cairo_glyph_t *glyphs = nullptr;
    int count = 0;
    // Cairo places glyphs on the baseline, so the ascent is added to y, which is the top of the
    // cell.
    const cairo_status_t status = cairo_scaled_font_text_to_glyphs(
        scaled_.get(), x, y + ascent_, utf8.data(), int(utf8.size()), &glyphs, &count, nullptr, nullptr, nullptr);
    if (status != CAIRO_STATUS_SUCCESS) {
        cairo_glyph_free(glyphs);
        return false;
    }
    // Frees Cairo's array even if the copy below throws.
    std::unique_ptr<cairo_glyph_t, void (*)(cairo_glyph_t *)> owned(glyphs, cairo_glyph_free);
    out.glyphs.assign(glyphs, glyphs + count);
    if (count > 0) {
        cairo_text_extents_t last;
        cairo_scaled_font_glyph_extents(scaled_.get(), &glyphs[count - 1], 1, &last);
        // The width runs to the end of the last advance, not of the ink, so trailing spaces count.
        // With x = 10, a last glyph at 34.2 and an advance of 7.5, it is 31.7, rounded to 32.
        const double advance = glyphs[count - 1].x + last.x_advance - x;
        out.width = int32_t(std::lround(advance));
    }
    return true;
}

}  // namespace qvxgdi

// Fonts of the GDI layer: face names resolved through fontconfig, sized in
// GDI's terms and laid out with Cairo, the same engine for every context.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvxgdi {

// The arguments of CreateFontA that affect the glyphs.
struct FontRequest {
    int32_t height = 0;  // > 0 cell height, < 0 character (em) height, 0 default
    int32_t weight = 0;
    bool italic = false;
    std::string face;
};

// The family and style a GDI face name stands for: the words "Bold" and
// "Italic" become style and the remaining words the family.
struct FaceStyle {
    std::string family;
    bool bold = false;
    bool italic = false;
};
FaceStyle parse_face_name(std::string_view face);

// Windows-1252 bytes as UTF-8.
std::string ansi_to_utf8(std::string_view text);

// Text laid out in logical units: glyph origins for a cell whose top-left
// corner is the reference point, the advance width and the cell height.
struct TextLayout {
    std::vector<cairo_glyph_t> glyphs;
    int32_t width = 0;
    int32_t height = 0;
};

class Font {
public:
    Font() = default;

    // Resolves the request; an empty Font when no face could be loaded.
    static Font resolve(const FontRequest &request);

    explicit operator bool() const { return face_ != nullptr; }
    cairo_font_face_t *face() const { return face_.get(); }
    double em() const { return em_; }
    // Options every context draws text with, so the advances drawn are the
    // advances measured.
    static const cairo_font_options_t *options();

    // Lays out text (Windows-1252) at reference point (x, y); false when the
    // font cannot lay it out.
    bool layout(std::string_view text, double x, double y, TextLayout &out) const;

private:
    std::shared_ptr<cairo_font_face_t> face_;
    std::shared_ptr<cairo_scaled_font_t> scaled_;
    double em_ = 0;
    double ascent_ = 0;
    int32_t cell_ = 0;
};

}  // namespace qvxgdi

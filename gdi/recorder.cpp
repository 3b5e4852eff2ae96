/*
 * Builds the text log of a recording context. A caller starts a LogLine with a function name,
 * chains argument methods that append space-led fields to one string, and passes it to
 * Recorder::append, which takes the text and ends the line. Objects appear under the names
 * Recorder::name returns, so their numbers depend on the order of those calls.
 */
#include "recorder.h"

#include <cstdio>

namespace qvxgdi {

LogLine &LogLine::integer(int64_t value)
{
    line_ += ' ';
    line_ += std::to_string(value);
    return *this;
}

LogLine &LogLine::color(COLORREF color)
{
    char buffer[16];
    // Red comes first although COLORREF keeps it in the low byte: RGB(255, 128, 0) gives "
    // #ff8000".
    std::snprintf(buffer, sizeof buffer, " #%02x%02x%02x", unsigned(GetRValue(color)), unsigned(GetGValue(color)),
                  unsigned(GetBValue(color)));
    line_ += buffer;
    return *this;
}

LogLine &LogLine::word(std::string_view word)
{
    line_ += ' ';
    line_ += word;
    return *this;
}

LogLine &LogLine::text(const char *text, int32_t length)
{
    // The range test must precede the size_t conversion, where -1 would become a huge length. The
    // rejected length is still logged, as in " bad -1".
    if (!text || length < 0 || length > max_text) {
        line_ += " bad";
        return integer(length);
    }
    quoted(text, size_t(length));
    return integer(length);
}

LogLine &LogLine::quoted(const char *text, size_t length)
{
    if (!text)
        return word("bad");
    line_ += " \"";
    for (size_t i = 0; i < length; ++i) {
        // Through a signed char, byte 0xE9 would be negative and miss its octal form \351.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': line_ += "\\\""; break;
        case '\\': line_ += "\\\\"; break;
        case '\n': line_ += "\\n"; break;
        case '\r': line_ += "\\r"; break;
        case '\t': line_ += "\\t"; break;
        default:
            if (c < 0x20 || c > 0x7E) {
                char octal[8];
                // Always three digits, so a digit that follows in the text cannot join the escape:
                // byte 1 then '2' gives \0012.
                std::snprintf(octal, sizeof octal, "\\%03o", unsigned(c));
                line_ += octal;
            } else {
                line_ += char(c);
            }
        }
    }
    line_ += '"';
    return *this;
}

LogLine &LogLine::points(const POINT *points, int32_t count)
{
    if (!points || count < 0 || count > max_points) {
        line_ += " bad";
        return integer(count);
    }
    for (int32_t i = 0; i < count; ++i) {
        line_ += ' ';
        line_ += std::to_string(points[i].x);
        line_ += ',';
        line_ += std::to_string(points[i].y);
    }
    return integer(count);
}

LogLine &LogLine::logbrush(const LOGBRUSH *brush)
{
    if (!brush)
        return word("bad");
    line_ += " {";
    line_ += std::to_string(brush->lbStyle);
    // color() brings its own leading space, giving for example {0 #ff0000 0}.
    color(brush->lbColor);
    line_ += ' ';
    line_ += std::to_string(brush->lbHatch);
    line_ += '}';
    return *this;
}

LogLine &LogLine::rect(const RECT *rect)
{
    if (!rect)
        return word("bad");
    line_ += " {" + std::to_string(rect->left) + ' ' + std::to_string(rect->top) + ' ' + std::to_string(rect->right) +
             ' ' + std::to_string(rect->bottom) + '}';
    return *this;
}

LogLine &LogLine::result(std::string_view value)
{
    line_ += " -> ";
    line_ += value;
    return *this;
}

void Recorder::name_initial(const Object &pen, const Object &brush, const Object &font)
{
    names_[pen.handle] = "pen0";
    names_[brush.handle] = "brush0";
    names_[font.handle] = "font0";
}

std::string Recorder::name(const Object *object)
{
    if (!object)
        return "bad";
    // Stock objects are answered before the map is consulted, so they never use up a number.
    if (object->origin == Origin::stock)
        return std::string("stock:") + stock_name(object->stock_index);
    auto found = names_.find(object->handle);
    if (found != names_.end())
        return found->second;
    const char *kind = "pen";
    switch (object->kind) {
    case Kind::pen: kind = "pen"; break;
    case Kind::brush: kind = "brush"; break;
    case Kind::font: kind = "font"; break;
    case Kind::region: kind = "rgn"; break;
    }
    // All kinds share one counter: a new pen then a new brush become pen1 and brush2.
    std::string name = kind + std::to_string(next_++);
    names_.emplace(object->handle, name);
    return name;
}

}  // namespace qvxgdi

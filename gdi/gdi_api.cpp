// The C entry points: argument checks, one lock, the state machine, and the
// recorder's log line. No exception leaves an entry point; one thrown while
// a context works marks that context failed.
#include "qvxgdi.h"

#include <cstring>
#include <string_view>

#include "context.h"
#include "export_guard.h"
#include "gdi_objects.h"
#include "recorder.h"
#include "registry.h"

using namespace qvxgdi;

namespace {

// GDI reads face names up to LF_FACESIZE - 1 characters.
constexpr size_t max_face = 31;

using qvx::guarded;

// Runs body(registry, context) on a live context that has not failed.
template <class R, class F>
R on_context(HDC dc, R failure, F &&body) noexcept
{
    // Two layers catch exceptions: the inner one knows the context and marks it failed, the outer
    // one covers the steps before a context is found. The lock is held until body returns, so
    // qvxgdi_destroy on another thread cannot free the context in the middle of a call.
    return guarded(failure, [&]() -> R {
        Registry &registry = Registry::instance();
        auto lock = registry.lock();
        Context *context = registry.find_context(dc);
        // An unknown handle and a failed context give the same failure value; qvxgdi_recording and
        // qvxgdi_ok look the context up themselves because they must also serve failed ones.
        if (!context || context->failed())
            return failure;
        try {
            return body(registry, *context);
        } catch (...) {
            context->fail();
            return failure;
        }
    });
}

// Appends the line make(recorder) when the context is a recorder.
template <class F>
void log_call(Context &context, F &&make)
{
    // The line is built only for a recorder, so other contexts do not pay for the formatting. An
    // exception from here reaches on_context and fails the context, although the drawing has
    // already been done.
    if (Recorder *r = context.recorder()) {
        LogLine line = make(*r);
        r->append(line);
    }
}

// Logs a call that takes no context into every live recorder; a recorder
// that cannot take the line fails, the call itself does not.
template <class F>
void log_everywhere(Registry &registry, F &&make)
{
    // The catch sits inside the loop so that one failing recorder does not keep the line from the
    // others.
    registry.each_recorder([&](Context &context, Recorder &r) {
        try {
            LogLine line = make(r);
            r.append(line);
        } catch (...) {
            context.fail();
        }
    });
}

// A new object entered into the table and announced to every recorder.
template <class F>
HGDIOBJ create(std::shared_ptr<Object> object, F &&make_line)
{
    // The caller must already hold the registry lock. A null object stands for refused arguments:
    // nothing enters the table and the result is null, but the attempt is still logged.
    Registry &registry = Registry::instance();
    HGDIOBJ handle = object ? registry.add(object) : nullptr;
    log_everywhere(registry, [&](Recorder &r) { return make_line().result(r.name(object.get())); });
    return handle;
}

}  // namespace

extern "C" {

HPEN CreatePen(int32_t style, int32_t width, COLORREF color)
{
    return guarded<HPEN>(nullptr, [&] {
        auto lock = Registry::instance().lock();
        // The log line takes the arguments as the caller passed them, whatever make_pen does with
        // them.
        return create(make_pen(style, width, color),
                      [&] { return LogLine("CreatePen").integer(style).integer(width).color(color); });
    });
}

HBRUSH CreateSolidBrush(COLORREF color)
{
    return guarded<HBRUSH>(nullptr, [&] {
        auto lock = Registry::instance().lock();
        // The hatch value has no effect here, because Context::fill_of treats only BS_HATCHED
        // brushes as hatched.
        return create(make_brush(BS_SOLID, color, 0), [&] { return LogLine("CreateSolidBrush").color(color); });
    });
}

HBRUSH CreateBrushIndirect(const LOGBRUSH *brush)
{
    return guarded<HBRUSH>(nullptr, [&] {
        auto lock = Registry::instance().lock();
        // A null pointer gives a null object, so the call returns null and is logged like other
        // refused creations.
        auto object = brush ? make_brush(brush->lbStyle, brush->lbColor, brush->lbHatch) : nullptr;
        return create(std::move(object), [&] { return LogLine("CreateBrushIndirect").logbrush(brush); });
    });
}

HFONT CreateFontA(int32_t height, int32_t width, int32_t escapement, int32_t orientation, int32_t weight,
                  uint32_t italic, uint32_t underline, uint32_t strikeout, uint32_t charset, uint32_t out_precision,
                  uint32_t clip_precision, uint32_t quality, uint32_t pitch_and_family, LPCSTR face)
{
    return guarded<HFONT>(nullptr, [&] {
        auto lock = Registry::instance().lock();
        // At most 31 characters are looked at, so a longer name is cut there and a name filling
        // its buffer needs no terminator within that length.
        const size_t face_length = face ? strnlen(face, max_face) : 0;
        std::shared_ptr<Object> object;
        // Only the height, weight, italic flag and face name shape the font; the other arguments
        // are just logged. Italic is judged by its low byte, so 0x100 does not count as italic.
        // Without a face name no font is made.
        if (face)
            object = make_font(FontRequest{height, weight, (italic & 0xFF) != 0, std::string(face, face_length)});
        return create(std::move(object), [&] {
            return LogLine("CreateFontA")
                .integer(height)
                .integer(width)
                .integer(escapement)
                .integer(orientation)
                .integer(weight)
                .integer(italic)
                .integer(underline)
                .integer(strikeout)
                .integer(charset)
                .integer(out_precision)
                .integer(clip_precision)
                .integer(quality)
                .integer(pitch_and_family)
                .quoted(face, face_length);
        });
    });
}

HRGN CreatePolygonRgn(const POINT *points, int32_t count, int32_t fill_mode)
{
    return guarded<HRGN>(nullptr, [&] {
        auto lock = Registry::instance().lock();
        // The pointer and count go on unchecked, to make_region and to the log line alike.
        return create(make_region(points, count, fill_mode),
                      [&] { return LogLine("CreatePolygonRgn").points(points, count).integer(fill_mode); });
    });
}

HGDIOBJ GetStockObject(int32_t which)
{
    return guarded<HGDIOBJ>(nullptr, [&] {
        Registry &registry = Registry::instance();
        auto lock = registry.lock();
        // An index without a stock object gives null, which is logged and returned as a null
        // handle.
        ObjectRef object = registry.stock(which);
        log_everywhere(registry, [&](Recorder &r) {
            return LogLine("GetStockObject").integer(which).result(r.name(object.get()));
        });
        return object ? to_handle(object->handle) : nullptr;
    });
}

BOOL DeleteObject(HGDIOBJ handle)
{
    return guarded<BOOL>(0, [&] {
        Registry &registry = Registry::instance();
        auto lock = registry.lock();
        // This reference keeps the object alive to the end of the call, even after it has left the
        // table. An unknown handle is logged as well, then answered with 0.
        ObjectRef object = registry.find(handle);
        log_everywhere(registry, [&](Recorder &r) { return LogLine("DeleteObject").word(r.name(object.get())); });
        if (!object)
            return 0;
        // Stock and initial objects outlive DeleteObject; a created object
        // leaves the table now and is freed once no context holds it.
        if (object->origin == Origin::created)
            registry.remove(object->handle);
        return 1;
    });
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ handle)
{
    return on_context<HGDIOBJ>(dc, nullptr, [&](Registry &registry, Context &context) -> HGDIOBJ {
        ObjectRef object = registry.find(handle);
        ObjectRef previous;
        // Regions select a clipping region in GDI; this layer does not clip.
        if (object && object->kind != Kind::region)
            previous = context.select(object);
        log_call(context, [&](Recorder &r) {
            return LogLine("SelectObject").word(r.name(object.get())).result(r.name(previous.get()));
        });
        return previous ? to_handle(previous->handle) : nullptr;
    });
}

BOOL MoveToEx(HDC dc, int32_t x, int32_t y, POINT *previous)
{
    return on_context<BOOL>(dc, 0, [&](Registry &, Context &context) {
        // The context acts first and the call is logged afterwards, the order the drawing calls
        // below follow too. The previous position is optional.
        context.move_to(x, y, previous);
        log_call(context, [&](Recorder &) { return LogLine("MoveToEx").integer(x).integer(y); });
        return 1;
    });
}

BOOL LineTo(HDC dc, int32_t x, int32_t y)
{
    return on_context<BOOL>(dc, 0, [&](Registry &, Context &context) {
        context.line_to(x, y);
        log_call(context, [&](Recorder &) { return LogLine("LineTo").integer(x).integer(y); });
        return 1;
    });
}

BOOL Polyline(HDC dc, const POINT *points, int32_t count)
{
    return on_context<BOOL>(dc, 0, [&](Registry &, Context &context) {
        // Checked before drawing because Context::polyline copies or walks count points without a
        // test of its own. A single point is refused. Refused calls are still logged and return 0.
        const bool valid = points && count >= 2 && count <= max_points;
        if (valid)
            context.polyline(points, count);
        log_call(context, [&](Recorder &) { return LogLine("Polyline").points(points, count); });
        return valid ? 1 : 0;
    });
}

BOOL Rectangle(HDC dc, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    return on_context<BOOL>(dc, 0, [&](Registry &, Context &context) {
        // The log shows the corners as given, since Context::rectangle swaps reversed ones only in
        // its own copies. An empty rectangle draws nothing but still returns 1.
        context.rectangle(left, top, right, bottom);
        log_call(context, [&](Recorder &) {
            return LogLine("Rectangle").integer(left).integer(top).integer(right).integer(bottom);
        });
        return 1;
    });
}

int32_t FillRect(HDC dc, const RECT *rect, HBRUSH brush)
{
    return on_context<int32_t>(dc, 0, [&](Registry &registry, Context &context) {
        ObjectRef object = registry.find(brush);
        // The kind is tested because a handle of another kind can arrive here, and
        // Context::fill_rect would read its brush data regardless. A null-style brush is valid:
        // nothing is painted and the result is 1.
        const bool valid = rect && object && object->kind == Kind::brush;
        if (valid)
            context.fill_rect(*rect, *object);
        log_call(context, [&](Recorder &r) { return LogLine("FillRect").rect(rect).word(r.name(object.get())); });
        return valid ? 1 : 0;
    });
}

BOOL FillRgn(HDC dc, HRGN region, HBRUSH brush)
{
    return on_context<BOOL>(dc, 0, [&](Registry &registry, Context &context) {
        ObjectRef area = registry.find(region);
        ObjectRef paint = registry.find(brush);
        // Both handles have to resolve to the right kind before fill_region reads the region's
        // points and the brush's colours.
        const bool valid = area && area->kind == Kind::region && paint && paint->kind == Kind::brush;
        if (valid)
            context.fill_region(*area, *paint);
        log_call(context,
                 [&](Recorder &r) { return LogLine("FillRgn").word(r.name(area.get())).word(r.name(paint.get())); });
        return valid ? 1 : 0;
    });
}

BOOL TextOutA(HDC dc, int32_t x, int32_t y, LPCSTR text, int32_t length)
{
    return on_context<BOOL>(dc, 0, [&](Registry &, Context &context) {
        // The length alone bounds the text, so no terminator is needed. A length of 0 with a valid
        // pointer succeeds without glyphs, while a null pointer is refused even then.
        const bool readable = text && length >= 0 && length <= max_text;
        // A font that cannot lay out the text makes the call return 0 without marking the context
        // failed.
        const bool drawn = readable && context.text_out(x, y, std::string_view(text, size_t(length)));
        log_call(context, [&](Recorder &) { return LogLine("TextOutA").integer(x).integer(y).text(text, length); });
        return drawn ? 1 : 0;
    });
}

BOOL GetTextExtentPoint32A(HDC dc, LPCSTR text, int32_t length, SIZE *size)
{
    return on_context<BOOL>(dc, 0, [&](Registry &, Context &context) {
        const bool readable = text && length >= 0 && length <= max_text;
        SIZE extent{0, 0};
        // Measured into a local so that the extent can be logged even when the caller passes no
        // size; the call then returns 0. The caller's size is written only on success.
        const bool measured = readable && context.text_extent(std::string_view(text, size_t(length)), extent);
        log_call(context, [&](Recorder &) {
            LogLine line("GetTextExtentPoint32A");
            line.text(text, length);
            if (measured)
                line.result(std::to_string(extent.cx) + 'x' + std::to_string(extent.cy));
            else
                line.result("bad");
            return line;
        });
        if (!measured || !size)
            return 0;
        *size = extent;
        return 1;
    });
}

COLORREF SetTextColor(HDC dc, COLORREF color)
{
    // CLR_INVALID marks failure because 0 is a real colour, black, and could be the previous one.
    return on_context<COLORREF>(dc, CLR_INVALID, [&](Registry &, Context &context) {
        const COLORREF previous = context.set_text_color(color);
        log_call(context, [&](Recorder &) { return LogLine("SetTextColor").color(color); });
        return previous;
    });
}

COLORREF SetBkColor(HDC dc, COLORREF color)
{
    return on_context<COLORREF>(dc, CLR_INVALID, [&](Registry &, Context &context) {
        const COLORREF previous = context.set_bk_color(color);
        log_call(context, [&](Recorder &) { return LogLine("SetBkColor").color(color); });
        return previous;
    });
}

int32_t SetBkMode(HDC dc, int32_t mode)
{
    return on_context<int32_t>(dc, 0, [&](Registry &, Context &context) {
        // A result of 0 means either a refused mode or an unusable context. The refused mode is
        // logged all the same.
        const int32_t previous = context.set_bk_mode(mode);
        log_call(context, [&](Recorder &) { return LogLine("SetBkMode").integer(mode); });
        return previous;
    });
}

HDC qvxgdi_create_image(int32_t width, int32_t height, uint32_t rgb)
{
    return guarded<HDC>(nullptr, [&]() -> HDC {
        // Making the sink needs no registry, so it happens before the lock is taken and other
        // threads are not held up meanwhile.
        auto sink = make_raster_sink(width, height, rgb);
        Registry &registry = Registry::instance();
        auto lock = registry.lock();
        Context *context = registry.add_context(std::move(sink));
        return context ? reinterpret_cast<HDC>(context->handle()) : nullptr;
    });
}

int qvxgdi_save_png(HDC dc, const char *path)
{
    // Passing through on_context means that a failed context is not written out. The call leaves
    // no line in a recording.
    return on_context<int>(
        dc, 0, [&](Registry &, Context &context) { return path && context.sink().write_png(path) ? 1 : 0; });
}

HDC qvxgdi_create_pdf(const char *path, double width_pt, double height_pt, int32_t width_units, int32_t height_units)
{
    return guarded<HDC>(nullptr, [&]() -> HDC {
        // The sink gets its finish() call only in qvxgdi_destroy, so the caller has to destroy the
        // context to complete the document.
        auto sink = make_pdf_sink(path, width_pt, height_pt, width_units, height_units);
        Registry &registry = Registry::instance();
        auto lock = registry.lock();
        Context *context = registry.add_context(std::move(sink));
        return context ? reinterpret_cast<HDC>(context->handle()) : nullptr;
    });
}

HDC qvxgdi_create_recorder(void)
{
    return guarded<HDC>(nullptr, [&]() -> HDC {
        Registry &registry = Registry::instance();
        auto lock = registry.lock();
        // The recorder is passed in as the context's sink, and log_call reaches it again through
        // Context::recorder(). It receives lines only for calls made after this point.
        Context *context = registry.add_context(std::make_unique<Recorder>());
        return context ? reinterpret_cast<HDC>(context->handle()) : nullptr;
    });
}

const char *qvxgdi_recording(HDC dc)
{
    return guarded<const char *>(nullptr, [&]() -> const char * {
        Registry &registry = Registry::instance();
        auto lock = registry.lock();
        // Looked up directly so that a failed recorder can still be read. An unknown handle gives
        // null, a context that records nothing an empty string.
        Context *context = registry.find_context(dc);
        if (!context)
            return nullptr;
        Recorder *r = context->recorder();
        return r ? r->snapshot() : "";
    });
}

int qvxgdi_ok(HDC dc)
{
    return guarded<int>(0, [&] {
        Registry &registry = Registry::instance();
        auto lock = registry.lock();
        Context *context = registry.find_context(dc);
        // Answers 0 both for an unknown handle and for a context that has failed.
        return context && !context->failed() ? 1 : 0;
    });
}

uint32_t qvxgdi_pixel(HDC dc, int32_t x, int32_t y)
{
    // A result of 0 is also what an unknown or failed context gives; qvxgdi_ok tells these cases
    // apart.
    return on_context<uint32_t>(dc, 0, [&](Registry &, Context &context) { return context.sink().pixel(x, y); });
}

void qvxgdi_destroy(HDC dc)
{
    guarded<int>(0, [&] {
        Registry &registry = Registry::instance();
        auto lock = registry.lock();
        // Ownership moves here, so the handle is dead from now on and the context is freed when
        // the lambda ends, even if finish() throws. It is declared after the lock and therefore
        // destroyed first, so its sink and object references are released while the lock is still
        // held.
        std::unique_ptr<Context> context = registry.take_context(dc);
        // A failed context is freed without finish().
        if (context && !context->failed())
            context->sink().finish();
        return 0;
    });
}

}  // extern "C"

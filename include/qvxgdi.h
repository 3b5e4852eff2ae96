/* QvxGdi: the drawing interface of the libraries' drawing exports.
 *
 * On win32 this is the platform's own GDI. On linux it is libQvxGdi, a small
 * GDI of our own with GDI's semantics (current position, selected objects,
 * pen styles, LineTo excluding its end point, null brushes, deleted selected
 * objects staying valid until deselected) over three kinds of context: a
 * Cairo raster image, a PDF page, and a recorder that logs every call.
 *
 * Objects. Pens, brushes, fonts and regions live in one process-wide table;
 * a handle that is not in it (never created, already deleted, a context
 * handle, NULL) is refused: the call returns 0 / NULL / CLR_INVALID and
 * never dereferences it. DeleteObject on an object that some context still
 * holds returns TRUE and makes the handle invalid at once, but the context
 * keeps drawing with the object until it is deselected (SelectObject still
 * returns its handle then, for the last time), then it is freed.
 * Stock objects and each context's initial objects (black 1-px solid pen,
 * white solid brush, default font: GDI's defaults) are never freed by
 * DeleteObject, which returns TRUE for them. SelectObject takes pens,
 * brushes and fonts; a region (a clipping region in GDI) is refused, as this
 * layer does not clip. All calls are serialised by one lock, so contexts may
 * be used from different threads.
 *
 * Context defaults: current position (0,0), text colour black, background
 * colour white, background mode OPAQUE. As in GDI the background colour
 * paints, in OPAQUE mode, the text cell of TextOutA, the gaps of dashed and
 * dotted pens and the background of hatched brushes; select TRANSPARENT to
 * leave them unpainted.
 *
 * Pens: PS_SOLID, PS_DASH (18 pixels on, 6 off), PS_DOT (3 on, 3 off, as GDI's),
 * PS_DASHDOT (3), PS_DASHDOTDOT (4), PS_NULL, PS_INSIDEFRAME (6, drawn as
 * solid). Width 0 or 1 is the one-pixel cosmetic pen; a wider pen is drawn
 * solid with round caps and joins, as GDI draws wide styled pens. The
 * dash pattern restarts at MoveToEx and at each Polyline and continues
 * across consecutive LineTo calls.
 *
 * Pixel rules of the raster context (logical unit = pixel): a one-pixel line
 * from (x0,y0) to (x1,y1) covers one pixel per step along its major axis,
 * the end point excluded; the minor coordinate is the exact one rounded to
 * nearest, halves toward the smaller coordinate, so a line and its reverse
 * differ only in their end points. Rectangle(l,t,r,b) outlines the pixels
 * x = l and r-1, y = t and b-1 with a one-pixel pen and fills the interior
 * with the brush; with PS_NULL it fills [l,r-1) x [t,b-1), one pixel
 * smaller, as GDI does. FillRect fills [left,right) x [top,bottom). Region
 * fills cover the pixels whose centres lie inside the polygon. Nothing is
 * anti-aliased except text.
 *
 * Fonts resolve through fontconfig. The face name's words "Bold" and
 * "Italic" select bold and italic and are removed to give the family
 * ("Arial Bold Italic" is Arial, bold, italic); otherwise the weight
 * argument picks the nearest weight (FW_BOLD the bold face) and a nonzero
 * italic argument the italic. A positive height is the cell height (ascent
 * plus descent), a negative one the character (em) height, 0 a 16-unit
 * cell; heights beyond +-65536 are refused. Face names are read up to 31
 * characters (GDI's LF_FACESIZE). Width, escapement, orientation,
 * underline, strike-out and the precision arguments are accepted and not
 * rendered. Texts are Windows-1252 bytes. GetTextExtentPoint32A gives the
 * advance width of the text and the cell height, from the same font engine
 * for every context.
 */
#ifndef QVXGDI_H
#define QVXGDI_H

#if defined(_WIN32)
#include <windows.h>
#else

#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

#define QVXGDI_API __attribute__((visibility("default")))

typedef struct HDC__ *HDC;
typedef struct HGDIOBJ__ *HGDIOBJ;
typedef HGDIOBJ HPEN;
typedef HGDIOBJ HBRUSH;
typedef HGDIOBJ HFONT;
typedef HGDIOBJ HRGN;
typedef uint32_t COLORREF; /* 0x00bbggrr */
typedef int32_t BOOL;
typedef const char *LPCSTR;

typedef struct tagPOINT {
    int32_t x, y;
} POINT;
typedef struct tagSIZE {
    int32_t cx, cy;
} SIZE;
typedef struct tagRECT {
    int32_t left, top, right, bottom;
} RECT;
typedef struct tagLOGBRUSH {
    uint32_t lbStyle;
    COLORREF lbColor;
    uintptr_t lbHatch;
} LOGBRUSH;

#define RGB(r, g, b)                                                                                                   \
    ((COLORREF)(((uint32_t)(uint8_t)(r)) | ((uint32_t)(uint8_t)(g) << 8) | ((uint32_t)(uint8_t)(b) << 16)))
#define GetRValue(c) ((uint8_t)((c)&0xFF))
#define GetGValue(c) ((uint8_t)(((c) >> 8) & 0xFF))
#define GetBValue(c) ((uint8_t)(((c) >> 16) & 0xFF))

/* Pen styles. */
#define PS_SOLID 0
#define PS_DASH 1
#define PS_DOT 2
#define PS_DASHDOT 3
#define PS_DASHDOTDOT 4
#define PS_NULL 5
#define PS_INSIDEFRAME 6
/* Brush styles. */
#define BS_SOLID 0
#define BS_NULL 1
#define BS_HOLLOW BS_NULL
#define BS_HATCHED 2
/* Hatch styles of BS_HATCHED brushes. */
#define HS_HORIZONTAL 0
#define HS_VERTICAL 1
#define HS_FDIAGONAL 2
#define HS_BDIAGONAL 3
#define HS_CROSS 4
#define HS_DIAGCROSS 5
/* Stock objects. */
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17
/* Polygon fill modes. */
#define ALTERNATE 1
#define WINDING 2
/* Background modes. */
#define TRANSPARENT 1
#define OPAQUE 2
/* Font constants. */
#define FW_NORMAL 400
#define FW_BOLD 700
#define ANSI_CHARSET 0
#define OUT_DEFAULT_PRECIS 0
#define CLIP_DEFAULT_PRECIS 0
#define PROOF_QUALITY 2
#define DEFAULT_PITCH 0
#define FF_DONTCARE 0
/* Failure value of SetTextColor / SetBkColor. */
#define CLR_INVALID 0xFFFFFFFFu

/* ---- the GDI subset ---- */
QVXGDI_API HPEN CreatePen(int32_t style, int32_t width, COLORREF color);
QVXGDI_API HBRUSH CreateSolidBrush(COLORREF color);
QVXGDI_API HBRUSH CreateBrushIndirect(const LOGBRUSH *brush);
QVXGDI_API HFONT CreateFontA(int32_t height, int32_t width, int32_t escapement, int32_t orientation, int32_t weight,
                             uint32_t italic, uint32_t underline, uint32_t strikeout, uint32_t charset,
                             uint32_t out_precision, uint32_t clip_precision, uint32_t quality,
                             uint32_t pitch_and_family, LPCSTR face);
QVXGDI_API HRGN CreatePolygonRgn(const POINT *points, int32_t count, int32_t fill_mode);
QVXGDI_API HGDIOBJ GetStockObject(int32_t which);
/* Object creation, GetStockObject and DeleteObject take no context: each
 * live recorder logs them (see qvxgdi_recording). */
QVXGDI_API HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
QVXGDI_API BOOL DeleteObject(HGDIOBJ object);
QVXGDI_API BOOL MoveToEx(HDC dc, int32_t x, int32_t y, POINT *previous);
QVXGDI_API BOOL LineTo(HDC dc, int32_t x, int32_t y);
QVXGDI_API BOOL Polyline(HDC dc, const POINT *points, int32_t count);
QVXGDI_API BOOL Rectangle(HDC dc, int32_t left, int32_t top, int32_t right, int32_t bottom);
QVXGDI_API int32_t FillRect(HDC dc, const RECT *rect, HBRUSH brush);
QVXGDI_API BOOL FillRgn(HDC dc, HRGN region, HBRUSH brush);
QVXGDI_API BOOL TextOutA(HDC dc, int32_t x, int32_t y, LPCSTR text, int32_t length);
QVXGDI_API BOOL GetTextExtentPoint32A(HDC dc, LPCSTR text, int32_t length, SIZE *size);
QVXGDI_API COLORREF SetTextColor(HDC dc, COLORREF color);
QVXGDI_API COLORREF SetBkColor(HDC dc, COLORREF color);
QVXGDI_API int32_t SetBkMode(HDC dc, int32_t mode);

/* ---- application-side calls ---- */
/* A raster context backed by a width x height image (1 .. 32767 each)
 * filled with rgb (0xRRGGBB); logical units are pixels. NULL on failure. */
QVXGDI_API HDC qvxgdi_create_image(int32_t width, int32_t height, uint32_t rgb);
/* Writes a raster context as PNG; 1 on success, 0 otherwise. */
QVXGDI_API int qvxgdi_save_png(HDC dc, const char *path);
/* A vector context on one PDF page of width_pt x height_pt points whose
 * logical extent is width_units x height_units (the logical extent is scaled
 * onto the whole page); the page is written when the context is destroyed.
 * NULL on failure (bad sizes, a file that cannot be created). */
QVXGDI_API HDC qvxgdi_create_pdf(const char *path, double width_pt, double height_pt, int32_t width_units,
                                 int32_t height_units);
/* A context that draws nothing and logs one line per GDI call, in call
 * order, "\n"-terminated: the function name, then every argument after the
 * HDC in Win32 order, separated by single spaces. Integers in decimal;
 * colours "#rrggbb"; strings quoted with C escapes (other bytes outside
 * 0x20..0x7e as three-digit octal), cut to the length passed, followed by
 * that length; point arrays as "x,y" items then their count; a LOGBRUSH as
 * "{style #rrggbb hatch}", a RECT as "{left top right bottom}"; CreateFontA
 * with all fourteen arguments, the face quoted. An argument that is not read
 * (NULL pointer, negative or oversized count) is "bad". A call yielding an
 * object, a previous object or a size ends with " -> " and it ("-> pen1",
 * "-> 250x50"; "-> bad" when it yields none); other results are not logged.
 *   CreatePen 2 1 #646464 -> pen1
 *   SelectObject pen1 -> pen0
 *   MoveToEx 10 10
 *   LineTo 510 10
 *   TextOutA 700 100 "QUARVEX" 7
 * Objects are named by kind (pen, brush, font, rgn) and one number per
 * recorder counted across all kinds from 1, in the order that recorder
 * first sees them: the calls that create objects take no HDC and are logged
 * into every live recorder, so each recorder numbers the objects created
 * while it lives in creation order (an object made before the recorder gets
 * its number when first used on it). The recorder's own initial objects are
 * pen0, brush0, font0; stock objects "stock:NULL_BRUSH" and the like; a
 * handle that is not a live object "bad". NULL on failure. */
QVXGDI_API HDC qvxgdi_create_recorder(void);
/* The recorder's log so far ("" for other contexts, NULL for an invalid
 * handle); a copy that stays valid until the next qvxgdi_recording or
 * qvxgdi_destroy on this context. */
QVXGDI_API const char *qvxgdi_recording(HDC dc);
/* 1 while dc is a live context that has met no error, 0 otherwise. A
 * context keeps its first error (a drawing-engine failure, memory
 * exhaustion, a PDF that could not be written); every later call on it
 * fails at once. */
QVXGDI_API int qvxgdi_ok(HDC dc);
/* Pixel 0xRRGGBB of a raster context (0 outside the image). */
QVXGDI_API uint32_t qvxgdi_pixel(HDC dc, int32_t x, int32_t y);
/* Releases the context and its selections; a PDF context writes its page
 * first. An invalid handle is ignored. */
QVXGDI_API void qvxgdi_destroy(HDC dc);

#if defined(__cplusplus)
}
#endif

#endif /* _WIN32 */
#endif /* QVXGDI_H */

/* QvxGdi: the drawing interface of the libraries' drawing exports.
 *
 * On win32 this is the platform's own GDI. On linux it is libQvxGdi, a small
 * GDI of our own with GDI's semantics (current position, selected objects,
 * pen styles, LineTo excluding its end point, null brushes, deleted selected
 * objects staying valid until deselected) over three kinds of context: a
 * Cairo raster image, a PDF page, and a recorder that logs every call.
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

typedef struct tagPOINT { int32_t x, y; } POINT;
typedef struct tagSIZE { int32_t cx, cy; } SIZE;
typedef struct tagRECT { int32_t left, top, right, bottom; } RECT;
typedef struct tagLOGBRUSH {
    uint32_t lbStyle;
    COLORREF lbColor;
    uintptr_t lbHatch;
} LOGBRUSH;

#define RGB(r, g, b) ((COLORREF)(((uint32_t)(uint8_t)(r)) | ((uint32_t)(uint8_t)(g) << 8) | ((uint32_t)(uint8_t)(b) << 16)))
#define GetRValue(c) ((uint8_t)((c) & 0xFF))
#define GetGValue(c) ((uint8_t)(((c) >> 8) & 0xFF))
#define GetBValue(c) ((uint8_t)(((c) >> 16) & 0xFF))

/* Pen styles. */
#define PS_SOLID 0
#define PS_DASH 1
#define PS_DOT 2
#define PS_NULL 5
/* Brush styles. */
#define BS_SOLID 0
#define BS_NULL 1
#define BS_HOLLOW BS_NULL
#define BS_HATCHED 2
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
QVXGDI_API HFONT CreateFontA(int32_t height, int32_t width, int32_t escapement, int32_t orientation,
                             int32_t weight, uint32_t italic, uint32_t underline, uint32_t strikeout,
                             uint32_t charset, uint32_t out_precision, uint32_t clip_precision,
                             uint32_t quality, uint32_t pitch_and_family, LPCSTR face);
QVXGDI_API HRGN CreatePolygonRgn(const POINT *points, int32_t count, int32_t fill_mode);
QVXGDI_API HGDIOBJ GetStockObject(int32_t which);
/* Object creation is per process; on the recorder the objects are named in
 * the order the context first sees them (see qvxgdi_recording). */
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
/* A raster context backed by a width x height image filled with rgb
 * (0xRRGGBB). NULL on failure. */
QVXGDI_API HDC qvxgdi_create_image(int32_t width, int32_t height, uint32_t rgb);
/* Writes a raster context as PNG; 1 on success, 0 otherwise. */
QVXGDI_API int qvxgdi_save_png(HDC dc, const char *path);
/* A vector context on one PDF page of width_pt x height_pt points whose
 * logical extent is width_units x height_units; the page is written when the
 * context is destroyed. NULL on failure. */
QVXGDI_API HDC qvxgdi_create_pdf(const char *path, double width_pt, double height_pt,
                                 int32_t width_units, int32_t height_units);
/* A context that draws nothing and logs one line per GDI call. */
QVXGDI_API HDC qvxgdi_create_recorder(void);
/* The recorder's log so far ("" for other contexts); valid until the next
 * call on the context. */
QVXGDI_API const char *qvxgdi_recording(HDC dc);
/* Pixel 0xRRGGBB of a raster context (0 outside the image). */
QVXGDI_API uint32_t qvxgdi_pixel(HDC dc, int32_t x, int32_t y);
QVXGDI_API void qvxgdi_destroy(HDC dc);

#if defined(__cplusplus)
}
#endif

#endif /* _WIN32 */
#endif /* QVXGDI_H */

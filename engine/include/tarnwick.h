/*
 * tarnwick: dynamic-range compression engine.
 *
 * A caller creates a context for a largest image size and its own allocator,
 * describes an input image, hands it over in blocks for analysis, lets the
 * engine compute a gain map once, and then renders the image, block by block,
 * into any supported layout through a tone curve and a blend, as often as it
 * likes.
 *
 * Every function uses the C calling convention. Results are VRK_OK (1) or a
 * negative VRK_ERR_* code. The engine keeps no pointer to a record or buffer
 * beyond the call it was passed to; it reads the caller's pixels only inside
 * VrkDRC_AnalyzeBlock and VrkDRC_RenderBlock and writes them only inside
 * VrkDRC_RenderBlock. Every byte of memory it holds comes from the context's
 * allocate and goes back through its deallocate.
 *
 * One context serves one call at a time; separate contexts are independent.
 */
#ifndef TARNWICK_H
#define TARNWICK_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(TARNWICK_BUILDING)
#    define TARNWICK_API __declspec(dllexport)
#  else
#    define TARNWICK_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define TARNWICK_API __attribute__((visibility("default")))
#else
#  define TARNWICK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ---------------------------------------------------- */

enum {
    VRK_OK = 1,
    VRK_ERR_INIT = -1,        /* initFlag is 0 */
    VRK_ERR_NO_MEMORY = -3,   /* allocate returned null */
    VRK_ERR_NOT_READY = -4,   /* context not initialised, without allocator, or nothing to render yet */
    VRK_ERR_RANGE = -5,       /* a parameter, dynamic range or blend out of range */
    VRK_ERR_FORMAT = -6,      /* no pixel format for the description, or too large */
    VRK_ERR_BLOCK_WIDTH = -7, /* block too wide for the rendering's row buffers */
    VRK_ERR_NO_SSE = -8       /* the processor lacks SSE */
};

/* ---- Selectors and description constants ----------------------------- */

/* which of VrkDRC_DefaultParameters; any value but 0 and 2 gives the defaults */
enum { VRK_PARAMS_MIN = 0, VRK_PARAMS_DEFAULT = 1, VRK_PARAMS_MAX = 2 };

/* ImageDesc.colorModel */
enum {
    VRK_MODEL_RGB = 0,        /* three colour samples a pixel */
    VRK_MODEL_YCC_PLANAR = 1, /* Y, Cb, Cr in three planes, studio range */
    VRK_MODEL_RGBX = 2,       /* three colour samples and one ignored sample */
    VRK_MODEL_XYCC = 3        /* one ignored sample, then Y, Cb, Cr, full range */
};

/* ImageDesc.extraPosition */
enum { VRK_EXTRA_NONE = 0, VRK_EXTRA_FIRST = 1, VRK_EXTRA_LAST = 2 };

/* ImageDesc.chromaLayout (planar YCbCr; 0 for interleaved models) */
enum { VRK_CHROMA_FULL = 1, VRK_CHROMA_HALF_H = 2, VRK_CHROMA_HALF_HV = 3 };

/* ImageDesc.sampleType */
enum { VRK_SAMPLE_U8 = 0, VRK_SAMPLE_U16 = 2, VRK_SAMPLE_F32 = 6 };

/* ImageDesc.transfer: 2 is sRGB; every other value means linear samples */
enum { VRK_TRANSFER_SRGB = 2, VRK_TRANSFER_LINEAR = 3 };

/* ImageDesc.reserved6 must hold this value */
enum { VRK_RESERVED6 = 2 };

/* Pixel format codes an ImageDesc selects (5 and 6 are never selected). */
enum {
    VRK_FMT_RGB8 = 1,     /* 3 bytes a pixel */
    VRK_FMT_RGBX8 = 2,    /* 4 bytes, colour in bytes 0-2, byte 3 ignored */
    VRK_FMT_XRGB8 = 3,    /* 4 bytes, byte 0 ignored, colour in bytes 1-3 */
    VRK_FMT_RGB16 = 4,    /* 3 unsigned 16-bit samples */
    VRK_FMT_RGBF = 7,     /* 3 floats */
    VRK_FMT_RGBXF = 8,    /* 4 floats, colour in floats 0-2 */
    VRK_FMT_XRGBF = 9,    /* 4 floats, colour in floats 1-3 */
    VRK_FMT_XYCC8 = 10,   /* 4 bytes: ignored, Y, Cb, Cr (full range) */
    VRK_FMT_YCC444P = 11, /* planar Y, Cb, Cr, studio range */
    VRK_FMT_YCC422P = 12, /* planar, chroma at half width */
    VRK_FMT_YCC420P = 13  /* planar, chroma at half width and height */
};

/* ---- Records --------------------------------------------------------- */

typedef struct EngineContext EngineContext;

/* Returns a block of at least size bytes, or null. */
typedef void *(*EngineAllocFn)(uint32_t size);
/* Takes back a block obtained from the same context's allocate. */
typedef void (*EngineFreeFn)(void *block);

typedef struct InitParams {
    int32_t initFlag;       /* must be non-zero */
    int32_t reserved1;      /* not read */
    int32_t previewMode;    /* 0: full resolution; else preview mode (160 x 120 work planes) */
    int32_t maxWidth;       /* largest image width (full resolution only) */
    int32_t maxHeight;      /* largest image height (full resolution only) */
    int32_t reserved5;      /* not read */
    EngineAllocFn allocate;
    EngineFreeFn deallocate;
} InitParams;

typedef struct DrcParams {
    int32_t surroundWeight;
    int32_t globalWeight;
    int32_t meanScale;
    int32_t varianceScale;
    int32_t reserved4;      /* neither read nor written by the engine */
    int32_t maxPhaseWeight;
    int32_t minPassWeight;
    int32_t minPhaseWeight;
    int32_t edgeAware;      /* non-zero: edge-aware smoothing */
    int32_t nonlinearMerge; /* non-zero: tanh-weighted merge in the two-phase pass */
} DrcParams;

typedef struct ImageDesc {
    int32_t width;
    int32_t height;
    int32_t colorModel;     /* VRK_MODEL_* */
    int32_t interleaved;    /* 1 for models 0, 2, 3; 0 for planar */
    int32_t extraPosition;  /* VRK_EXTRA_* */
    int32_t chromaLayout;   /* 0, or VRK_CHROMA_* for planar */
    int32_t reserved6;      /* must be 2 */
    int32_t sampleType;     /* VRK_SAMPLE_* */
    int32_t transfer;       /* VRK_TRANSFER_SRGB, or linear */
} ImageDesc;

typedef struct AnalysisDesc {
    ImageDesc image;
    int32_t dynamicRange;   /* 2..1000000000 */
    int32_t gridColumns;    /* preview mode: control-point columns */
    int32_t gridRows;       /* preview mode: control-point rows */
} AnalysisDesc;

typedef struct BlockDesc {
    int32_t width;          /* pixels a row */
    int32_t height;         /* rows */
    int32_t stride0;        /* bytes between rows of plane 0 */
    int32_t stride1;        /* Cb plane (planar only) */
    int32_t stride2;        /* Cr plane (planar only) */
    int32_t reserved5;
    int32_t x;              /* column of the block in the whole image */
    int32_t y;              /* row of the block in the whole image */
    int32_t reserved8;
    void *plane0;           /* interleaved: first pixel; planar: column 0 of the Y row */
    void *plane1;           /* planar: column 0 of the Cb row */
    void *plane2;           /* planar: column 0 of the Cr row */
    int32_t reserved12;
} BlockDesc;

typedef struct ToneCurve {
    uint32_t count;         /* at least 3 */
    const float *samples;   /* count values in 0..1, sample i at level i / (count - 1) */
} ToneCurve;

/* ---- Functions ------------------------------------------------------- */

/* Creates a context and writes it to *handle. Outside preview mode the work
 * memory is laid out once for maxWidth x maxHeight; in preview mode (any
 * non-zero previewMode) for 160 x 120, and maxWidth and maxHeight are not read.
 * VRK_ERR_INIT: initFlag is 0 (nothing allocated, *handle untouched).
 * VRK_ERR_NOT_READY: handle, allocate or deallocate is null (nothing
 * allocated, *handle untouched).
 * VRK_ERR_NO_SSE: no SSE (nothing allocated, *handle untouched).
 * VRK_ERR_NO_MEMORY: an allocation failed, or (outside preview mode) a
 * negative maximum size or one whose work blocks do not fit in 32 bits;
 * everything obtained is given back, the context last, and *handle is null.
 * VRK_OK: *handle is the new context; the caller owns it until VrkClose. */
TARNWICK_API int32_t VrkInitialise(EngineContext **handle, InitParams params);

/* Gives back the work memory, the tone-curve copy and the context through the
 * context's deallocate. Always VRK_OK (a null ctx does nothing); the handle is
 * invalid afterwards. */
TARNWICK_API int32_t VrkClose(EngineContext *ctx);

/* The engine's version: 30. */
TARNWICK_API int32_t VrkGetVersion(void);

/* Fills words 0-3 and 5-9 of *params with the minima (VRK_PARAMS_MIN), the
 * maxima (VRK_PARAMS_MAX) or the defaults (any other value); reserved4 keeps
 * its content. Needs no context. A null params does nothing. */
TARNWICK_API void VrkDRC_DefaultParameters(DrcParams *params, int32_t which);

/* Describes the input image and its dynamic range; rebuilds the input tables
 * when the layout, transfer or range changed and lays the planes out anew
 * when the size changed.
 * VRK_ERR_NOT_READY: ctx is null.
 * VRK_ERR_FORMAT: no pixel format, a width or height below 1, or (outside
 * preview mode) wider than maxWidth or taller than maxHeight.
 * VRK_ERR_RANGE: dynamicRange outside 2..1000000000. Nothing is stored then. */
TARNWICK_API int32_t VrkDRC_PreAnalyze(EngineContext *ctx, AnalysisDesc desc);

/* Reads one block of the input image into the analysis. Blocks together must
 * cover the image before VrkDRC_Process; where blocks overlap the later one
 * stands. The pixels are read during the call only.
 * VRK_ERR_NOT_READY: ctx is null or not initialised.
 * VRK_OK without reading anything: no input described yet.
 * VRK_ERR_FORMAT (nothing written): the block does not lie inside the
 * described image (negative x, y, width or height, x + width beyond the
 * image's width, y + height beyond its height), or plane0 is null, or for
 * planar YCbCr plane1 or plane2 is null. */
TARNWICK_API int32_t VrkDRC_AnalyzeBlock(EngineContext *ctx, BlockDesc block);

/* Overwrites words 0, 1, 2, 3 and 5 of *params with values suggested for the
 * dynamic range; the other words keep their content. Changes no context.
 * VRK_ERR_NOT_READY: ctx is null.
 * VRK_ERR_RANGE: range outside 2..1000000000, or params is null (*params
 * untouched). */
TARNWICK_API int32_t VrkDRC_PostAnalyze(EngineContext *ctx, DrcParams *params, int32_t dynamicRange);

/* Computes the gain map from the analysis. Words 2, 3, 1, 0, 5, 6 and 7 are
 * tested in that order, each as word / 101 against its limits. Until the
 * first VRK_OK, VrkDRC_RenderBlock refuses to render.
 * VRK_ERR_NOT_READY: ctx is null or not initialised;
 * VRK_ERR_RANGE: a parameter out of range (the previous gain map stays). */
TARNWICK_API int32_t VrkDRC_Process(EngineContext *ctx, DrcParams params);

/* Describes the output image, copies the tone curve (null keeps the stored
 * one; the caller may release its samples afterwards) and takes the blend,
 * 0..101 (blend / 101 is the strength).
 * Checks, in this order:
 * VRK_ERR_NOT_READY: ctx is null (nothing changed);
 * VRK_ERR_FORMAT: no pixel format, a width or height below 1, or too large
 * (nothing changed);
 * VRK_ERR_NOT_READY: the context holds no allocator (nothing changed);
 * VRK_ERR_RANGE before anything changes: a curve with fewer than 3 samples or
 * null samples, or no curve while the context holds none (after a failed copy);
 * VRK_ERR_NO_MEMORY: the curve copy could not be obtained;
 * VRK_ERR_RANGE: blend out of range (the curve and tables are in effect, the
 * previous blend stays). */
TARNWICK_API int32_t VrkDRC_PreRender(EngineContext *ctx, ImageDesc output,
                                      const ToneCurve *curve, int32_t blend);

/* Renders one block of the input into the same block of the output. Both
 * blocks describe the same rectangle. Only colour samples are written.
 * VRK_ERR_NOT_READY: ctx is null or not initialised, or no input
 * (VrkDRC_PreAnalyze) or output (VrkDRC_PreRender) has been described yet,
 * or no VrkDRC_Process has succeeded on the context yet (there are no gains
 * to render with);
 * VRK_ERR_BLOCK_WIDTH: block too wide, the two blocks are not the same
 * rectangle, it does not lie inside the analysed and the output image, or a
 * block lacks a plane its layout uses. Nothing is written then. */
TARNWICK_API int32_t VrkDRC_RenderBlock(EngineContext *ctx, BlockDesc source, BlockDesc target);

/* Does nothing; always VRK_OK. */
TARNWICK_API int32_t VrkDRC_PostRender(EngineContext *ctx, int32_t unused);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_H */

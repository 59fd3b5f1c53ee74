// Preview mode: a thumbnail analysis and a slice-grid model fitted to its
// targets, evaluated at full resolution by the renderer.
#pragma once

#include <stdint.h>
#include "tarnwick.h"

struct EngineContext;
struct PlaneDesc;
struct FormatState;

enum { kMaxSlices = 27, kMaxGridPoints = 8, kMinGridPoints = 2 };

struct ThumbGeometry {
    int32_t srcHeight;
    int32_t srcWidth;
    int32_t thumbHeight;
    int32_t thumbWidth;
    int32_t stepX;  // source columns a thumbnail column, 16.16
    int32_t halfStepX;
    int32_t invStepX;  // thumbnail columns a source column, 16.16
    int32_t stepY;
    int32_t halfStepY;
    int32_t invStepY;
};

struct PreviewTables {
    float invSpacing;
    int32_t indexOffset;
    float weights[65];
    int32_t rowOffsets[kMaxGridPoints];
    int32_t columnOffsets[kMaxGridPoints];
};

struct PreviewGrid {
    int32_t gridColumns;
    int32_t gridRows;
    float* sliceSolution[kMaxSlices];
    float* sliceMatrix[kMaxSlices];
    float* sliceVector[kMaxSlices];
    uint32_t sliceSamples[kMaxSlices];
    PreviewTables previewTables;
    int32_t lowestSlice;
    int32_t sliceCount;
};

// ---- Limits and layout ------------------------------------------------------

// Limits a preview context keeps for an input (checked before anything is
// stored): VRK_ERR_FORMAT for a size the thumbnail cannot take, VRK_ERR_RANGE
// for a range, grid or slice memory beyond what the context holds.
int32_t checkPreviewAnalysis(const EngineContext& ctx, const AnalysisDesc& desc);
// Thumbnail size of a width x height image: shorter side at most 72 pixels.
void thumbnailSize(int32_t width, int32_t height, uint32_t* thumbHeight, uint32_t* thumbWidth);
// Thumbnail size for the stored input size; fills thumbGeometry.
void computePreviewSize(EngineContext& ctx, uint32_t* thumbHeight, uint32_t* thumbWidth);
// Lowest slice index and slice count for a dynamic range (count 28 or more is
// beyond what a context keeps).
void sliceRange(int32_t dynamicRange, int32_t* lowestSlice, int32_t* sliceCount);
// Floats the slice arrays take: solutions, matrices and vectors.
uint64_t gridSliceFloats(int32_t sliceCount, int32_t points);
void allocateGridSlices(PreviewGrid& grid, int32_t* lowestSlice, int32_t* sliceCount, float* base,
                        int32_t dynamicRange);
void buildPreviewTables(PreviewGrid& grid, PreviewTables& tables, int32_t imageHeight,
                        int32_t imageWidth);
// Interpolated weight at the index value e (clamped to the table).
float previewWeight(const PreviewTables& tables, int32_t e);

// ---- Thumbnail sampling -----------------------------------------------------

// First thumbnail index whose sample lies at or after the source position.
int32_t firstCoveredIndex(int32_t position, int32_t halfStep, int32_t invStep);
// Called for a thumbnail pixel with the block pixel it is read from.
typedef void (*ThumbSampleFn)(void* user, int32_t blockRow, int32_t blockColumn, int32_t thumbRow,
                              int32_t thumbColumn);
// Calls sample for every thumbnail pixel whose source pixel lies in the block,
// so blocks that tile the image write each thumbnail pixel once.
void sampleThumbnail(const ThumbGeometry& geometry, const BlockDesc& block, ThumbSampleFn sample,
                     void* user);
// VrkDRC_AnalyzeBlock in preview mode: samples the block into the thumbnail.
void samplePreviewBlock(EngineContext& ctx, const BlockDesc& block);

// ---- Fit ----------------------------------------------------------------------

void dumpPlaneFile(const PlaneDesc& plane, const char* fileName);
void accumulateGridSystem(const PlaneDesc& analysis, const PlaneDesc& gain, PreviewGrid& grid,
                          const PreviewTables& tables, int32_t imageHeight, int32_t imageWidth,
                          int32_t lowestSlice, int32_t sliceCount);
void regularizeGridSystem(PreviewGrid& grid, int32_t sliceCount);
// Solves matrix * solution = rhs for a symmetric positive definite matrix,
// factored in place; false (solution untouched) when a pivot is not positive.
bool solveCholesky(float* matrix, float* solution, const float* rhs, int32_t n);
// Solves every slice; failed slices take their solved neighbours' solutions.
void solveGridSlices(PreviewGrid& grid, int32_t sliceCount);
void setControlPointOffsets(const PreviewGrid& grid, PreviewTables& tables, int32_t imageHeight,
                            int32_t imageWidth);
void fitPreviewGrid(PreviewGrid& grid, PreviewTables& tables, const PlaneDesc& analysis,
                    const PlaneDesc& gain, int32_t lowestSlice, int32_t sliceCount,
                    int32_t imageHeight, int32_t imageWidth);
// The fit of the model to the processed thumbnail, the last stage of
// VrkDRC_Process in preview mode.
void fitPreviewGrid(EngineContext& ctx);

// ---- Model at render time ---------------------------------------------------

// The four-wide path, or the scalar one it is checked against.
enum class ModelPath { Vector, Scalar };
// out[p] = model(firstColumn + p, imageRow, values[p]) - values[p]; out may be values.
void sliceGrid2x2(const float* values, float* out, const PreviewGrid& grid,
                  const PreviewTables& tables, int32_t imageRow, int32_t firstColumn, int32_t count,
                  int32_t lowestSlice, ModelPath path = ModelPath::Vector);
void sliceGridRow(const float* values, float* out, const PreviewGrid& grid,
                  const PreviewTables& tables, int32_t imageRow, int32_t firstColumn, int32_t count,
                  int32_t lowestSlice, ModelPath path = ModelPath::Vector);
// Preview gains of one source row: gains[i] for the block's width pixels.
void previewGainsRow(const EngineContext& ctx, const BlockDesc& source, int32_t row, float* gains);

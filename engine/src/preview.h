// Preview mode: a thumbnail analysis and a slice-grid model fitted to its
// targets, evaluated at full resolution by the renderer.
#pragma once

#include <stdint.h>
#include "tarnwick.h"

struct EngineContext;
struct PlaneDesc;
struct FormatState;

enum { kMaxSlices = 27, kMaxGridPoints = 8 };

struct ThumbGeometry {
    int32_t srcHeight;
    int32_t srcWidth;
    int32_t thumbHeight;
    int32_t thumbWidth;
    int32_t stepX;      // source columns a thumbnail column, 16.16
    int32_t halfStepX;
    int32_t invStepX;   // thumbnail columns a source column, 16.16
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

// Limits a preview context keeps for an input (checked before anything is stored).
int32_t checkPreviewAnalysis(const EngineContext& ctx, const AnalysisDesc& desc);
// Thumbnail size for the stored input size; fills thumbGeometry.
void computePreviewSize(EngineContext& ctx, uint32_t* thumbHeight, uint32_t* thumbWidth);
void allocateGridSlices(PreviewGrid& grid, int32_t* lowestSlice, int32_t* sliceCount,
                        float* base, int32_t dynamicRange);
void buildPreviewTables(PreviewGrid& grid, PreviewTables& tables, int32_t imageHeight,
                        int32_t imageWidth);
// VrkDRC_AnalyzeBlock in preview mode: samples the block into the thumbnail.
void samplePreviewBlock(EngineContext& ctx, const BlockDesc& block);
// Step 5 of VrkDRC_Process in preview mode.
void fitPreviewGrid(EngineContext& ctx);
// Preview gains of one source row: gains[i] for the block's width pixels.
void previewGainsRow(const EngineContext& ctx, const BlockDesc& source, int32_t row,
                     float* gains);

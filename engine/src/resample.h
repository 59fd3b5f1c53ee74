// Reduce taps (halving) and expand taps (doubling), and the plane functions
// built from them.
#pragma once

#include <stdint.h>

struct PlaneDesc;

// 4/3 in single precision: rescales the two-tap left edge to a sum of 1.
constexpr float kEdgeScale = 1.3333334f;

void reduceRowHalf(const float* src, float* dst, uint32_t n, float k);
void reduceRowsEdge(const float* a, const float* b, float* dst, uint32_t n, float k);
void subtractClampRow(float* row, uint32_t n, float c);
// subtractClampRow(g, n, c) then reduceRowHalf(g, dst, n, k) in one pass over g.
void reduceRowHalfClamped(float* g, float* dst, uint32_t n, float k, float c);
void expandRowDouble(const float* src, float* dst, uint32_t n, float k);

void buildQuarterPlanes(PlaneDesc& detail, PlaneDesc& black, PlaneDesc& white,
                        PlaneDesc& rowBuffer, float detailLevel);
void reducePlaneQuarterClamped(PlaneDesc& detail, PlaneDesc& quarter, PlaneDesc& rowBuffer,
                               float detailLevel);
void reducePlaneHalf(PlaneDesc& src, PlaneDesc& dst);
void expandPlaneDouble(const PlaneDesc& coarse, PlaneDesc& fine, float* rowBuffer);

// Column taps: one output row of a vertical halving or doubling from whole
// rows, n samples each (dst may be one of the inputs).
void reduceRowsInterior(const float* a, const float* b, const float* c, float* dst, uint32_t n);
void reduceRowsLast(const float* prev, const float* last, float* dst, uint32_t n);
void expandRowsFirst(const float* c0, const float* c1, float* dst, uint32_t n, float k);
void expandRowsMiddle(const float* a, const float* b, const float* c, float* dst, uint32_t n);
void expandRowsHalfway(const float* a, const float* b, float* dst, uint32_t n);
void expandRowsLast(const float* prev, const float* last, float* dst, uint32_t n);
// Fine row y of a vertical doubling of coarseRows rows; rows[0..2] are the
// coarse rows y/2 - 1, y/2 and y/2 + 1 (those outside the level are not read).
void expandColumnRow(const float* const rows[3], uint32_t y, uint32_t coarseRows, float* dst,
                     uint32_t n, float k);

// Takes the rows of a plane one at a time, from the top, and yields each
// output row of their vertical halving as soon as the rows it needs are
// there. Input rows live in three rotating slots; output row j is formed in
// the slot of input row 2j - 1 (row 0 for j = 0), which no later output needs,
// and must be used before the next push.
class ColumnReducer {
public:
    ColumnReducer(float* slot0, float* slot1, float* slot2, uint32_t n, uint32_t rows, float k);
    // The slot for the next input row (n samples).
    float* nextSlot() const { return slots_[received_ % 3]; }
    // After the next input row was written into nextSlot(): the finished
    // output row, or null. Given out (n samples), a finished row is formed
    // there instead of in a slot, and out is returned.
    const float* push(float* out = nullptr);

private:
    float* slot(uint32_t r) const { return slots_[r % 3]; }
    float* slots_[3];
    uint32_t n_, rows_, received_ = 0;
    float k_;
};

// The fine rows of a vertical doubling, in increasing order, from coarse rows
// that make(i, slot) writes (already expanded along the row) on demand into
// three rotating slots: the rolling rows of every expansion.
template <class MakeRow>
class ExpandedRows {
public:
    ExpandedRows(float* slot0, float* slot1, float* slot2, uint32_t coarseRows, MakeRow make)
        : slots_{slot0, slot1, slot2}, coarseRows_(coarseRows), make_(make) {}

    void fineRow(uint32_t y, float* dst, uint32_t n) {
        const uint32_t i = y / 2;
        const uint32_t need = i + 1 < coarseRows_ ? i + 1 : coarseRows_ - 1;
        for (; made_ <= need; ++made_) make_(made_, slots_[made_ % 3]);
        const float* rows[3] = {i > 0 ? slots_[(i - 1) % 3] : nullptr, slots_[i % 3],
                                i + 1 < coarseRows_ ? slots_[(i + 1) % 3] : nullptr};
        expandColumnRow(rows, y, coarseRows_, dst, n, kEdgeScale);
    }

private:
    float* slots_[3];
    uint32_t coarseRows_, made_ = 0;
    MakeRow make_;
};

/*
 * Sets the decoder process program to the build tree's decoder before main runs.
 */
#include "builtdecoder.h"

namespace {
// The comma operator makes the call part of this variable's static initialisation.
const bool pointed = (useBuiltDecoder(), true);
}  // namespace

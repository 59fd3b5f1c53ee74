// The program looks for its decoder beside itself only; the test programs run the
// build tree's, from before main on (builtdecoder.cpp).
#ifndef BUILTDECODER_H
#define BUILTDECODER_H

#include <QString>

#include "decoderprocess.h"

inline void useBuiltDecoder() {
    DecoderProcess::setProgram(QStringLiteral(VELARIN_DECODER));
}

#endif  // BUILTDECODER_H

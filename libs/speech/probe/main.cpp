// kelvary-model-probe: loads one model and reports by its exit status whether
// sherpa-onnx accepted it, so that a model that would end the process ends
// only this one.

#include <cstdio>

#include "speech/models/probe.h"

int main(int argc, char** argv) {
    // The library's own complaints are of no use to the caller.
    std::fclose(stderr);
    return speech::models::probe::run(argc, argv);
}

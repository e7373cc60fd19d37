// fennik-simulate: writes a simulated capture (see CaptureSimulator.hpp) as
// an SER file, for fennik-bench and fennik-results to run on.
//
//   fennik-simulate [simulation options] OUT.ser
//
// The options are those of takeSimulationOption (CaptureSimulator.hpp); the
// samples are written with 8 significant bits unless --bits says otherwise.

#include "CaptureSimulator.hpp"

#include <cstdio>
#include <exception>
#include <string>

using namespace fennik::bench;

namespace {

int usage() {
    std::fprintf(stderr, "usage: fennik-simulate %s OUT.ser\n", simulationOptionsUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    SimulationSettings sim;
    int bits = 8;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (takeSimulationOption(argc, argv, i, sim, bits)) continue;
        if (argv[i][0] != '-' && !out) out = argv[i];
        else return usage();
    }
    if (!out || (bits != 8 && bits != 12 && bits != 16) || sim.width < 64 || sim.height < 64 || sim.frames < 2)
        return usage();
    try {
        const CaptureSimulator simulator(sim);
        simulator.writeSER(out, bits);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fennik-simulate: %s\n", e.what());
        return 1;
    }
    return 0;
}

// fennik-simulate: writes a simulated capture (see CaptureSimulator.hpp) as
// an SER file, for fennik-bench and fennik-results to run on.
//
//   fennik-simulate [--surface] [--bayer] [--bits 8|12|16] [--width W] [--height H]
//                   [--frames N] [--seed N] OUT.ser
//
// The simulator's 16-bit samples are stored as they are (16), shifted down to
// 12 significant bits in 16-bit words (12), or rounded to bytes (8).

#include "CaptureSimulator.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace fennik::bench;

namespace {

void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

int usage() {
    std::fprintf(stderr, "usage: fennik-simulate [--surface] [--bayer] [--bits 8|12|16] [--width W] [--height H] "
                         "[--frames N] [--seed N] OUT.ser\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    SimulationSettings sim;
    int bits = 8;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        const bool value = i + 1 < argc;
        if (std::strcmp(argv[i], "--surface") == 0) sim.scene = SimulationSettings::Scene::surface;
        else if (std::strcmp(argv[i], "--bayer") == 0) sim.bayer = true;
        else if (std::strcmp(argv[i], "--bits") == 0 && value) bits = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--width") == 0 && value) sim.width = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "--height") == 0 && value) sim.height = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "--frames") == 0 && value) sim.frames = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "--seed") == 0 && value) sim.seed = static_cast<uint32_t>(std::atoll(argv[++i]));
        else if (argv[i][0] != '-' && !out) out = argv[i];
        else return usage();
    }
    if (!out || (bits != 8 && bits != 12 && bits != 16) || sim.width < 16 || sim.height < 16 || sim.frames < 2)
        return usage();

    const CaptureSimulator simulator(sim);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    std::string header("LUCAM-RECORDER");
    put32(header, 0);
    put32(header, sim.bayer ? 8 : 0);
    put32(header, 0);
    put32(header, static_cast<uint32_t>(sim.width));
    put32(header, static_cast<uint32_t>(sim.height));
    put32(header, static_cast<uint32_t>(bits));
    put32(header, static_cast<uint32_t>(sim.frames));
    header.resize(178, '\0');
    file.write(header.data(), static_cast<std::streamsize>(header.size()));

    const int64_t batch = 4 * std::max<int64_t>(1, std::thread::hardware_concurrency());
    std::vector<std::vector<uint16_t>> frames(static_cast<size_t>(batch));
    std::string bytes;
    for (int64_t first = 0; first < sim.frames; first += batch) {
        const int64_t count = std::min(batch, sim.frames - first);
        tbb::parallel_for(int64_t{0}, count, [&](int64_t k) { frames[static_cast<size_t>(k)] = simulator.frame(first + k); });
        for (int64_t k = 0; k < count; ++k) {
            const std::vector<uint16_t>& samples = frames[static_cast<size_t>(k)];
            bytes.clear();
            for (const uint16_t v : samples) {
                if (bits == 8) {
                    bytes.push_back(static_cast<char>(std::min(255, (v + 128) / 257)));
                } else {
                    const uint16_t w = bits == 12 ? static_cast<uint16_t>(v >> 4) : v;
                    bytes.push_back(static_cast<char>(w & 0xFF));
                    bytes.push_back(static_cast<char>(w >> 8));
                }
            }
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
    file.close();
    if (!file) {
        std::fprintf(stderr, "fennik-simulate: cannot write %s\n", out);
        return 1;
    }
    return 0;
}

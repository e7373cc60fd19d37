// fennik-results: records what a build computes on a capture, and compares
// two such records, so that a change to the engine can show it left the
// results alone.
//
//   fennik-results dump [--percent P] CAPTURE OUT     analyse and stack, write the record
//   fennik-results compare OLD NEW                    differences, exit 1 beyond the tolerances
//
// The record holds the frame qualities and global shifts, the reference, the
// local alignment of both levels (shifts, gains, qualities) and the frame
// gains, and every stacked image (settings as detected on opening, one stack
// at P percent, default 10). Tolerances of compare: shifts 0.01 px, gains and
// qualities 1e-4 relative (of the larger magnitude, with a floor of 1e-6 of
// the series' largest value), images 1e-4 of full scale (1) per pixel.

#include "ResultRecord.hpp"

#include "Compute/ComputeContext.hpp"
#include "Engine/Session/Batch.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Engine/StackSettings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace fennik;
using fennik::bench::put;
using fennik::bench::Record;

namespace {

Record load(const char* path) {
    std::optional<Record> record = fennik::bench::load(path);
    if (!record) {
        std::fprintf(stderr, "fennik-results: cannot read %s\n", path);
        std::exit(2);
    }
    return *record;
}

int dump(const char* capture, const char* out, double percent) {
    const auto session = Batch::openSession(capture, StackSettings{}, true, nullptr, std::nullopt, ComputeContext::shared());
    session->settings.stackPercents = {percent};
    const auto ignore = [](const std::string&, double) { return true; };
    session->analyze(ignore);
    std::fprintf(stderr, "%s: mode %s, AP %lld, %zu points\n", capture,
                 std::string(rawValue(session->settings.alignMode)).c_str(),
                 static_cast<long long>(session->settings.apSize), session->aps.size());
    Record record;
    put(record, "analysis.quality", session->quality);
    put(record, "analysis.shifts", session->shifts);
    put(record, "analysis.reference", session->reference);
    const LocalAlignment local = session->alignLocally(ignore);
    put(record, "local1.shifts", local.first.shifts);
    put(record, "local1.gains", local.first.gains);
    put(record, "local1.quality", local.first.quality);
    put(record, "local2.shifts", local.second.shifts);
    put(record, "local2.gains", local.second.gains);
    put(record, "local2.quality", local.second.quality);
    put(record, "local.frameGains", local.frameGains);
    const std::vector<StackResult> results = session->stack(ignore);
    for (size_t k = 0; k < results.size(); ++k) put(record, "stack" + std::to_string(k) + ".image", results[k].data());
    if (!fennik::bench::save(record, out)) {
        std::fprintf(stderr, "fennik-results: cannot write %s\n", out);
        return 2;
    }
    return 0;
}

enum class Kind { shift, relative, image, exact };

Kind kindOf(const std::string& name) {
    if (name.ends_with(".shifts")) return name.starts_with("analysis") ? Kind::shift : Kind::shift;
    if (name.ends_with(".image") || name.ends_with(".reference")) return Kind::image;
    return Kind::relative;
}

int compare(const char* oldPath, const char* newPath) {
    const Record a = load(oldPath), b = load(newPath);
    bool ok = a.size() == b.size();
    for (const auto& [name, x] : a) {
        const auto found = b.find(name);
        if (found == b.end() || found->second.size() != x.size()) {
            std::printf("%-20s missing or of another size\n", name.c_str());
            ok = false;
            continue;
        }
        const std::vector<float>& y = found->second;
        const Kind kind = kindOf(name);
        double largest = 0;
        for (const float v : x) largest = std::max(largest, std::fabs(double(v)));
        double worst = 0, sum = 0;
        size_t beyond = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double d = std::fabs(double(x[i]) - double(y[i]));
            double e = d;
            if (kind == Kind::relative)
                e = d / std::max({std::fabs(double(x[i])), std::fabs(double(y[i])), 1e-6 * largest, 1e-30});
            if (!(std::isfinite(x[i]) == std::isfinite(y[i]))) e = 1e30;
            worst = std::max(worst, e);
            sum += e;
            const double limit = kind == Kind::shift ? 0.01 : 1e-4;
            if (e > limit) ++beyond;
        }
        const double limit = kind == Kind::shift ? 0.01 : 1e-4;
        std::printf("%-20s %9zu values  max %-11s %.3e  mean %.3e  (limit %.0e)  %s\n", name.c_str(), x.size(),
                    kind == Kind::relative ? "relative" : "absolute", worst, x.empty() ? 0.0 : sum / double(x.size()),
                    limit, beyond ? ("FAIL " + std::to_string(beyond) + " beyond").c_str() : "ok");
        ok = ok && beyond == 0;
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "dump") == 0) {
        double percent = 10;
        int i = 2;
        if (std::strcmp(argv[i], "--percent") == 0 && argc >= 6) {
            percent = std::atof(argv[i + 1]);
            i += 2;
        }
        return dump(argv[i], argv[i + 1], percent);
    }
    if (argc == 4 && std::strcmp(argv[1], "compare") == 0) return compare(argv[2], argv[3]);
    std::fprintf(stderr, "usage: fennik-results dump [--percent P] CAPTURE OUT | compare OLD NEW\n");
    return 2;
}

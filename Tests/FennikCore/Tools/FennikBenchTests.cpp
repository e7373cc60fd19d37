// The fennik-bench driver, run as a program on small generated captures.
// Its path comes from the build (the benchmarks' CMakeLists); in a build
// without the benchmarks these tests are skipped.

#include "Basics/L10n.hpp"
#include "Support/FrameFiles.hpp"
#include "Support/RunProgram.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace fennik;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int status = -1;
    std::vector<nlohmann::ordered_json> lines; // standard output, one JSON object per line
    std::string errorText;             // standard error
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> toolPath() {
#ifdef OMBRIX_FENNIK_BENCH
    return std::string(OMBRIX_FENNIK_BENCH);
#else
    return std::nullopt;
#endif
}

// The report lines and standard error of a run that wrote them into `dir`.
void readReport(const TempDir& dir, ToolRun& run) {
    run.errorText = readText(dir / "stderr.txt");
    std::istringstream out(readText(dir / "stdout.txt"));
    for (std::string line; std::getline(out, line);) {
        // Every line of standard output is one report object, nothing else.
        const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << "not a report line: " << line;
        if (parsed.is_object()) run.lines.push_back(parsed);
    }
}

ToolRun runTool(const TempDir& dir, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), *toolPath());
    ToolRun run;
    run.status = test::runProgram(arguments, dir / "stdout.txt", dir / "stderr.txt");
    readReport(dir, run);
    return run;
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* previous = std::getenv(name)) saved_ = previous;
        ::setenv(name, value, 1);
    }
    ~ScopedEnvironment() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// A planet capture that analyses and stacks in a fraction of a second.
fs::path writePlanetCapture(const TempDir& dir, const std::string& name, int width = 160, int height = 120) {
    std::vector<test::FrameMotion> motion;
    for (int i = 0; i < 6; ++i) motion.push_back({0.7 * i - 1.5, 0.4 * (i % 3) - 0.4, 0.3 * (i % 2)});
    const fs::path path = dir / name;
    test::planetCapture(width, height, height / 3.0, motion).write(path);
    return path;
}

// The value text of a FITS header card, trimmed.
std::optional<std::string> fitsCard(const fs::path& file, const std::string& key) {
    const std::string text = readText(file);
    for (size_t at = 0; at + 80 <= text.size(); at += 80) {
        const std::string card = text.substr(at, 80);
        if (card.rfind("END ", 0) == 0) break;
        if (card.substr(0, 8) != (key + std::string(8 - key.size(), ' ')) || card.substr(8, 2) != "= ") continue;
        std::string value = card.substr(10, card.find('/', 10) - 10);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(' ') + 1);
        return value;
    }
    return std::nullopt;
}

void expectTimes(const nlohmann::ordered_json& line, const std::vector<std::string>& measured,
                 const std::vector<std::string>& absent) {
    for (const std::string& key : measured) {
        ASSERT_TRUE(line.at(key).is_number()) << key << " in " << line.dump();
        EXPECT_GE(line.at(key).get<double>(), 0.0) << key;
    }
    for (const std::string& key : absent) EXPECT_TRUE(line.at(key).is_null()) << key << " in " << line.dump();
    EXPECT_TRUE(line.at("total_s").is_number());
    EXPECT_GT(line.at("peak_rss_mb").get<double>(), 1.0);
}

#define REQUIRE_TOOL()                                                                                           \
    if (!toolPath()) GTEST_SKIP() << "built without the benchmarks"

TEST(FennikBenchTool, RunsEachCaptureThroughTheWholeRoadWithTheGivenSettings) {
    REQUIRE_TOOL();
    TempDir dir;
    const fs::path capture = writePlanetCapture(dir, "jup.ser");
    // A preset that also names a frame range: the whole capture is used all
    // the same, as a batch item uses it.
    std::ofstream(dir / "preset.json")
        << R"({"outputFormats": ["png16", "fits32"], "stackPercents": [50], "firstFrame": 4, "lastFrame": 5})";
    const fs::path out = dir / "results" / "nested";

    const ToolRun run =
        runTool(dir, {"--settings", (dir / "preset.json").string(), "--out", out.string(), "--repeat", "2",
                      capture.string()});
    EXPECT_EQ(run.status, 0) << run.errorText;
    ASSERT_EQ(run.lines.size(), 2u);
    for (const nlohmann::ordered_json& line : run.lines) {
        const std::vector<std::string> keys{"capture", "frames",  "unreadable_frames", "torn_frames",
                                            "torn_excluded", "width", "height", "open_s", "analyze_s", "stack_s",
                                            "write_s", "total_s", "peak_rss_mb", "files", "error"};
        std::vector<std::string> order;
        for (const auto& item : line.items()) order.push_back(item.key());
        EXPECT_EQ(order, keys);
        EXPECT_EQ(line.at("capture"), capture.string());
        EXPECT_EQ(line.at("frames"), 6);
        EXPECT_EQ(line.at("unreadable_frames"), 0);
        EXPECT_EQ(line.at("torn_frames"), 0);
        EXPECT_EQ(line.at("width"), 160);
        EXPECT_EQ(line.at("height"), 120);
        EXPECT_TRUE(line.at("error").is_null()) << line.dump();
        expectTimes(line, {"open_s", "analyze_s", "stack_s", "write_s"}, {});
        const double steps = line.at("open_s").get<double>() + line.at("analyze_s").get<double>() +
                             line.at("stack_s").get<double>() + line.at("write_s").get<double>();
        EXPECT_GE(line.at("total_s").get<double>(), steps * 0.999);

        const auto files = line.at("files").get<std::vector<std::string>>();
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(fs::path(files[0]).parent_path(), out);
        EXPECT_EQ(fs::path(files[0]).extension(), ".png");
        EXPECT_EQ(fs::path(files[1]).extension(), ".fits");
        for (const std::string& file : files) EXPECT_TRUE(fs::is_regular_file(file)) << file;
        // 50 % of all six frames, not of the two the preset's range names.
        EXPECT_EQ(fitsCard(files[1], "NCOMBINE"), std::optional<std::string>("3"));
    }
    // A repeat writes over its own files.
    EXPECT_EQ(run.lines[0].at("files"), run.lines[1].at("files"));
}

TEST(FennikBenchTool, KeepsStandardOutputForItsReportLines) {
    REQUIRE_TOOL();
    TempDir dir;
    // An RGB capture whose red plane lies 2 px right of green and blue 2 px
    // left: registration moves both and says so, and with FENNIK_PROFILE the
    // passes print their timing lines too.
    const int width = 160, height = 120;
    std::vector<test::FrameMotion> motion;
    for (int i = 0; i < 6; ++i) motion.push_back({0.7 * i - 1.5, 0.4 * (i % 3) - 0.4, 0.3 * (i % 2)});
    const test::SyntheticCapture mono = test::planetCapture(width, height, height / 3.0, motion);
    test::SyntheticCapture rgb;
    rgb.width = width;
    rgb.height = height;
    rgb.colorID = 100;
    for (const std::vector<uint16_t>& frame : mono.frames) {
        std::vector<uint16_t> colour(frame.size() * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const auto at = [&](int sx) { return frame[size_t(y) * width + std::clamp(sx, 0, width - 1)]; };
                const size_t i = (size_t(y) * width + x) * 3;
                colour[i] = at(x - 2);
                colour[i + 1] = at(x);
                colour[i + 2] = at(x + 2);
            }
        rgb.frames.push_back(std::move(colour));
    }
    const fs::path capture = dir / "rgb.ser";
    rgb.write(capture);
    std::ofstream(dir / "preset.json") << R"({"outputFormats": ["fits32"], "alignRGB": true})";

    const ScopedEnvironment profile("FENNIK_PROFILE", "1");
    const ToolRun run = runTool(dir, {"--settings", (dir / "preset.json").string(), "--out", (dir / "out").string(),
                                      capture.string()});
    EXPECT_EQ(run.status, 0) << run.errorText;
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_TRUE(run.lines[0].at("error").is_null()) << run.lines[0].dump();
    // The engine's lines are not lost: they go to standard error.
    EXPECT_NE(run.errorText.find("RGB align: "), std::string::npos) << run.errorText;
    EXPECT_NE(run.errorText.find("PROFILE "), std::string::npos) << run.errorText;
}

TEST(FennikBenchTool, CapturesOfTheSameNameDoNotOverwriteEachOther) {
    REQUIRE_TOOL();
    TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    const fs::path first = writePlanetCapture(dir, "a/jup.ser");
    const fs::path second = writePlanetCapture(dir, "b/jup.ser");
    std::ofstream(dir / "preset.json") << R"({"outputFormats": ["png16"]})";

    const ToolRun run = runTool(dir, {"--settings", (dir / "preset.json").string(), "--out", (dir / "out").string(),
                                      first.string(), second.string()});
    EXPECT_EQ(run.status, 0) << run.errorText;
    ASSERT_EQ(run.lines.size(), 2u);
    const auto a = run.lines[0].at("files").get<std::vector<std::string>>();
    const auto b = run.lines[1].at("files").get<std::vector<std::string>>();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(fs::path(a[0]).filename().string().rfind("jup_QV_P50_ap", 0), 0u) << a[0];
    EXPECT_EQ(fs::path(b[0]).filename().string().rfind("jup_2_QV_P50_ap", 0), 0u) << b[0];
    EXPECT_TRUE(fs::is_regular_file(a[0]));
    EXPECT_TRUE(fs::is_regular_file(b[0]));
}

TEST(FennikBenchTool, ReportsEachFailureAndGoesOnWithTheNextCapture) {
    REQUIRE_TOOL();
    TempDir dir;
    const fs::path missing = dir / "missing.ser";
    const fs::path tiny = writePlanetCapture(dir, "tiny.ser", 64, 48); // no 64 px box fits
    const fs::path good = writePlanetCapture(dir, "good.ser");

    const ToolRun run = runTool(dir, {"--out", (dir / "out").string(), missing.string(), tiny.string(), good.string()});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 3u);

    const nlohmann::ordered_json& notOpened = run.lines[0];
    EXPECT_TRUE(notOpened.at("error").is_string());
    EXPECT_FALSE(notOpened.at("error").get<std::string>().empty());
    EXPECT_TRUE(notOpened.at("frames").is_null());
    expectTimes(notOpened, {}, {"open_s", "analyze_s", "stack_s", "write_s"});
    EXPECT_TRUE(notOpened.at("files").empty());

    const nlohmann::ordered_json& noPoints = run.lines[1];
    EXPECT_EQ(noPoints.at("error"), L("Keine Alignment-Punkte gefunden"));
    EXPECT_EQ(noPoints.at("frames"), 6);
    expectTimes(noPoints, {"open_s", "analyze_s"}, {"stack_s", "write_s"});
    EXPECT_TRUE(noPoints.at("files").empty());

    const nlohmann::ordered_json& done = run.lines[2];
    EXPECT_TRUE(done.at("error").is_null()) << done.dump();
    // The default formats: FITS, XISF and 16-bit TIFF.
    EXPECT_EQ(done.at("files").size(), 3u);
}

// The line says how many frames the analysis could not read and left out.
TEST(FennikBenchTool, CountsTheFramesThatCouldNotBeRead) {
    REQUIRE_TOOL();
    TempDir dir;
    std::vector<test::FrameMotion> motion;
    for (int i = 0; i < 8; ++i) motion.push_back({0.7 * i - 1.5, 0.4 * (i % 3) - 0.4, 0.3 * (i % 2)});
    const test::SyntheticCapture capture = test::planetCapture(160, 120, 40, motion);
    const fs::path folder = dir / "frames";
    fs::create_directories(folder);
    for (size_t i = 0; i < capture.frames.size(); ++i) {
        const std::vector<uint16_t>& frame = capture.frames[i];
        std::vector<uint8_t> bytes = test::fitsBytes(
            {{"BITPIX", "8", ""}, {"NAXIS", "2", ""}, {"NAXIS1", "160", ""}, {"NAXIS2", "120", ""}},
            std::vector<uint8_t>(frame.begin(), frame.end()));
        if (i == 3 || i == 5 || i == 6) bytes.resize(3000);  // cut inside the data
        test::writeFile(folder / ("f" + std::to_string(10 + i) + ".fits"), bytes);
    }
    const ToolRun run = runTool(dir, {"--out", (dir / "out").string(), folder.string()});
    EXPECT_EQ(run.status, 0) << run.errorText;
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0].at("frames"), 8);
    EXPECT_EQ(run.lines[0].at("unreadable_frames"), 3);
}

TEST(FennikBenchTool, AnOutputFolderThatCannotTakeFilesEndsItBeforeAnyCapture) {
    REQUIRE_TOOL();
    TempDir dir;
    const fs::path capture = writePlanetCapture(dir, "jup.ser");
    std::ofstream(dir / "taken") << "x";
    fs::create_directory_symlink("loop", dir / "loop");
    for (const fs::path& out : {dir / "taken", dir / "taken" / "out", dir / "loop" / "out"}) {
        SCOPED_TRACE(out.string());
        const ToolRun run = runTool(dir, {"--out", out.string(), capture.string()});
        EXPECT_EQ(run.status, 1);
        // No capture was run: it would have had its report line.
        EXPECT_TRUE(run.lines.empty());
        EXPECT_NE(run.errorText.find(out.string()), std::string::npos) << run.errorText;
    }
}

TEST(FennikBenchTool, AResultNameTooLongFailsItsRunBeforeTheAnalysis) {
    REQUIRE_TOOL();
    TempDir dir;
    const long limit = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 32);
    // "….ser" fits the folder, "…_QV_P50_ap0.fits" does not.
    const std::string stem(static_cast<size_t>(limit) - 15, 'j');
    const fs::path capture = writePlanetCapture(dir, stem + ".ser");
    const ToolRun run = runTool(dir, {"--out", (dir / "out").string(), capture.string()});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 1u);
    const nlohmann::ordered_json& line = run.lines[0];
    ASSERT_TRUE(line.at("error").is_string());
    EXPECT_NE(line.at("error").get<std::string>().find(stem + "_QV_P50_ap0.fits"), std::string::npos) << line.dump();
    expectTimes(line, {"open_s"}, {"analyze_s", "stack_s", "write_s"});
    EXPECT_TRUE(line.at("files").empty());
}

// Each capture runs the road of a batch item: the second of two captures of
// one name gets the tag "_2", and when that makes its names too long it is
// refused before its analysis, as a batch refuses it.
TEST(FennikBenchTool, ATaggedNameTooLongFailsItsRunBeforeTheAnalysis) {
    REQUIRE_TOOL();
    TempDir dir;
    const long limit = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 32);
    // "…_QV_P50_apN.fits" fills the folder's names but one character, and
    // "…_2_QV_P50_ap0.fits" is one too long.
    const std::string stem(static_cast<size_t>(limit) - 17, 'j');
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    const fs::path first = writePlanetCapture(dir, "a/" + stem + ".ser");
    const fs::path second = writePlanetCapture(dir, "b/" + stem + ".ser");
    std::ofstream(dir / "preset.json") << R"({"outputFormats": ["fits32"], "stackPercents": [50]})";
    const ToolRun run = runTool(dir, {"--settings", (dir / "preset.json").string(), "--out", (dir / "out").string(),
                                      first.string(), second.string()});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_TRUE(run.lines[0].at("error").is_null()) << run.lines[0].dump();
    const nlohmann::ordered_json& line = run.lines[1];
    ASSERT_TRUE(line.at("error").is_string());
    EXPECT_NE(line.at("error").get<std::string>().find(stem + "_2_QV_P50_ap"), std::string::npos) << line.dump();
    expectTimes(line, {"open_s"}, {"analyze_s", "stack_s", "write_s"});
    EXPECT_TRUE(line.at("files").empty());
}

TEST(FennikBenchTool, ListsTheFilesWrittenBeforeALateFailure) {
    REQUIRE_TOOL();
    TempDir dir;
    const fs::path capture = writePlanetCapture(dir, "jup.ser");
    std::ofstream(dir / "preset.json") << R"({"outputFormats": ["fits32", "tiff16"], "stackPercents": [50]})";
    const std::vector<std::string> arguments{"--settings", (dir / "preset.json").string(), "--out",
                                             (dir / "out").string(), capture.string()};
    const ToolRun first = runTool(dir, arguments);
    ASSERT_EQ(first.status, 0) << first.errorText;
    ASSERT_EQ(first.lines.size(), 1u);
    const auto files = first.lines[0].at("files").get<std::vector<std::string>>();
    ASSERT_EQ(files.size(), 2u);

    // A folder where the TIFF file goes: the FITS file is written, the TIFF
    // file fails.
    fs::remove(files[1]);
    fs::create_directory(files[1]);
    std::ofstream(fs::path(files[1]) / "kept") << "x";
    const ToolRun second = runTool(dir, arguments);
    EXPECT_EQ(second.status, 1);
    ASSERT_EQ(second.lines.size(), 1u);
    const nlohmann::ordered_json& line = second.lines[0];
    EXPECT_TRUE(line.at("error").is_string()) << line.dump();
    EXPECT_EQ(line.at("files").get<std::vector<std::string>>(), std::vector<std::string>{files[0]});
    EXPECT_TRUE(fs::is_regular_file(files[0]));
    EXPECT_TRUE(line.at("write_s").is_null());
}

TEST(FennikBenchTool, WithoutAnOutputFolderWritesIntoAFreshTemporaryOne) {
    REQUIRE_TOOL();
    TempDir dir;
    const fs::path capture = writePlanetCapture(dir, "jup.ser");
    const fs::path temporary = dir / "tmp";
    fs::create_directory(temporary);
    const ToolRun run = [&] {
        const ScopedEnvironment tmp("TMPDIR", temporary.c_str());
        return runTool(dir, {capture.string(), capture.string()});
    }();

    EXPECT_EQ(run.status, 0) << run.errorText;
    ASSERT_EQ(run.lines.size(), 2u);
    // One folder for the whole invocation, named on standard error.
    std::vector<fs::path> folders(fs::directory_iterator(temporary), fs::directory_iterator{});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].filename().string().rfind("fennik-bench-", 0), 0u);
    EXPECT_NE(run.errorText.find(folders[0].string()), std::string::npos) << run.errorText;
    for (const nlohmann::ordered_json& line : run.lines)
        for (const auto& file : line.at("files")) EXPECT_EQ(fs::path(file.get<std::string>()).parent_path(), folders[0]);
}

TEST(FennikBenchTool, BadArgumentsGiveTheUsageLineAndStatus2) {
    REQUIRE_TOOL();
    TempDir dir;
    std::ofstream(dir / "broken.json") << "{\"apSize\": ";
    std::ofstream(dir / "list.json") << "[1, 2]";
    const std::string capture = (dir / "any.ser").string();
    const std::vector<std::vector<std::string>> cases{
        {},                                                   // no capture
        {"--out", (dir / "out").string()},                   // still no capture
        {"--repeat", "0", capture},                           // fewer than one run
        {"--repeat", "two", capture},                         // not a number
        {"--repeat"},                                         // value missing
        {"--frames", capture},                                // unknown option
        {"--settings", (dir / "none.json").string(), capture}, // unreadable file
        {"--settings", (dir / "broken.json").string(), capture}, // not JSON
        {"--settings", (dir / "list.json").string(), capture},   // JSON but no object
    };
    for (const auto& arguments : cases) {
        std::string shown;
        for (const std::string& a : arguments) shown += a + " ";
        const ToolRun run = runTool(dir, arguments);
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_NE(run.errorText.find("usage: fennik-bench"), std::string::npos) << shown << run.errorText;
        EXPECT_TRUE(run.lines.empty()) << shown;
    }
}

// Whether `error` is `message` (as L gives it with "%@" for each argument)
// with figures in place of its placeholders.
bool refusedWithFigures(const std::string& error, const std::string& message) {
    std::string pattern;
    for (size_t at = 0; at < message.size();) {
        const size_t next = message.find("%@", at);
        for (char c : message.substr(at, next == std::string::npos ? std::string::npos : next - at)) {
            if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
            pattern += c;
        }
        if (next == std::string::npos) break;
        pattern += "[0-9]+\\.[0-9]+";
        at = next + 2;
    }
    return std::regex_match(error, std::regex(pattern));
}

} // namespace

// Under an address-space limit a little above the capture: each capture
// completes or is refused with a clear message that gives the figures,
// before any work when not even the analysis fits, never an abort or a
// hang, and the run goes on with the next capture. The limit counts every
// mapping of the process (the capture's own, the threads' stacks and heaps),
// so the thread pool and the memory budget have to fit what is left of it.
TEST(FennikBenchTool, UnderAnAddressSpaceLimitAboveTheCaptureEachRunEndsCleanly) {
    REQUIRE_TOOL();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit here";
#endif
#endif
    constexpr uint64_t MB = 1'000'000;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1000 * MB))
        GTEST_SKIP() << "the address-space limit cannot be raised to what the runs need";

    TempDir dir;
    // A surface capture of 24 MB: 12 frames of texture moving about, ten
    // times over.
    std::vector<test::FrameMotion> motion;
    for (int i = 0; i < 12; ++i) motion.push_back({1.3 * (i % 4) - 2.0, 0.9 * (i % 3) - 1.0, 0.4 * (i % 5)});
    test::SyntheticCapture surface = test::surfaceCapture(512, 384, motion);
    for (int round = 1; round < 10; ++round)
        for (int i = 0; i < 12; ++i) surface.frames.push_back(surface.frames[static_cast<size_t>(i)]);
    const fs::path big = dir / "surface.ser";
    surface.write(big);
    const uint64_t captureBytes = fs::file_size(big);
    const fs::path small = writePlanetCapture(dir, "small.ser");

    struct Case {
        const char* name;
        uint64_t room;   // the limit above the capture's size
        bool completes;  // the captures must complete (else they may be refused)
    };
    const std::vector<Case> cases{
        {"room for the work", 240 * MB, true},
        {"little room", 80 * MB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run;
        const test::ProgramEnd end =
            test::runProgramLimited({*toolPath(), "--out", (dir / "out").string(), big.string(), small.string()},
                                    dir / "stdout.txt", dir / "stderr.txt", captureBytes + c.room,
                                    std::chrono::minutes(3));
        readReport(dir, run);
        ASSERT_FALSE(end.timedOut) << "still running after three minutes";
        ASSERT_TRUE(end.exited) << "ended by signal " << end.signal << ": " << run.errorText;
        if (c.completes)
            EXPECT_EQ(end.status, 0) << run.errorText;
        else
            EXPECT_TRUE(end.status == 0 || end.status == 1) << end.status << ": " << run.errorText;
        ASSERT_EQ(run.lines.size(), 2u) << run.errorText;
        for (const nlohmann::ordered_json& line : run.lines) {
            if (c.completes) {
                EXPECT_TRUE(line.at("error").is_null()) << line.dump();
                EXPECT_FALSE(line.at("files").empty()) << line.dump();
            } else if (!line.at("error").is_null()) {
                // Refused, in so many words, with the figures, and before
                // any work when the analysis cannot be held.
                const std::string error = line.at("error").get<std::string>();
                const bool analysis = refusedWithFigures(
                    error, L("Zu wenig Arbeitsspeicher für die Analyse: %@ GB nötig, %@ GB verfügbar", "%@", "%@"));
                EXPECT_TRUE(analysis ||
                            refusedWithFigures(error, L("Zu wenig Arbeitsspeicher für diesen Stack: %@ GB nötig, "
                                                        "%@ GB verfügbar",
                                                        "%@", "%@")))
                    << error;
                if (analysis) {
                    EXPECT_TRUE(line.at("analyze_s").is_null()) << line.dump();
                }
                EXPECT_TRUE(line.at("stack_s").is_null()) << line.dump();
            }
        }
    }
}

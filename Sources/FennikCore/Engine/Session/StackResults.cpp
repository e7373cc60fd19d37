// The end of a stack and what follows it: finishing each blended image (crop
// to the planet, channel registration, white balance), the result's name and
// FITS keywords, and its files in every selected format.

#include "Engine/Session/FennikSession.hpp"

#include "Basics/Date.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/Version.hpp"
#include "Engine/ChannelAlign.hpp"
#include "Engine/WhiteBalance.hpp"
#include "Files/DNGWriter.hpp"
#include "Files/ImageIOWriter.hpp"
#include "Files/TIFFWriter.hpp"
#include "Files/XISF.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <set>
#include <system_error>

#include <unistd.h>

namespace fennik {

namespace {

namespace fs = std::filesystem;

// The capture's path without a trailing separator ("frames/" names the
// folder "frames").
fs::path capturePath(const fs::path& url) {
    fs::path path = url;
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    return path;
}

bool isFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// The file name without its extension; for a folder of frames, the folder's
// whole name.
std::string captureName(const fs::path& url) {
    const fs::path path = capturePath(url);
    return (isFolder(path) ? path.filename() : path.stem()).string();
}

// The folder holding the capture (for a folder of frames, its parent).
fs::path captureFolder(const fs::path& url) { return capturePath(url).parent_path(); }

// A percentage as it appears in file names: whole percentages as integers
// ("25"), others with their decimals ("12.5"), so that two percentages of one
// run never share a file.
std::string percentText(double percent) {
    if (std::isfinite(percent) && std::floor(percent) == percent && std::fabs(percent) < 1e15)
        return intText(static_cast<int64_t>(percent));
    return shortestText(percent);
}

// The first `count` characters (code points) of a UTF-8 text.
std::string leadingCharacters(const std::string& text, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (lead && seen++ == count) return text.substr(0, i);
    }
    return text;
}

// A result's name without format suffix and extension: the capture's name,
// the percentage, the alignment points and the scale when it is not 1.
std::string baseName(const fs::path& capture, const StackSettings& used, double percent, size_t points,
                     const std::string& tag = {}) {
    std::string name = captureName(capture) + tag + "_QV_P" + percentText(percent) + "_ap" +
                       intText(static_cast<int64_t>(points));
    if (used.scale != 1.0f) name += "_s" + fixedText(used.scale, 1);
    return name;
}

// The file of a result named `baseName` in one format.
fs::path resultFile(const fs::path& folder, const std::string& baseName, OutputFormat format) {
    std::string name = baseName;
    if (format == OutputFormat::tiff32) name += "_f32";
    name += ".";
    name += fileExtension(format);
    return folder / name;
}

// "Ausgabeordner nicht beschreibbar: %@" with the folder and the reason.
[[noreturn]] void refuseFolder(const fs::path& folder, const std::error_code& reason) {
    throw FennikError(L("Ausgabeordner nicht beschreibbar: %@", folder.string() + " (" + reason.message() + ")"));
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A keyword value for the XISF header: a quoted string without its enclosing
// quotes, anything else as it is.
std::string unquoted(const std::string& value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return value.substr(1, value.size() - 2);
    return value;
}

} // namespace

// MARK: Finishing

std::optional<FennikSession::ROI> FennikSession::planetROI(double scale) const {
    const int64_t W = width();
    const int64_t H = height();
    const std::vector<float>& ref = reference;
    if (W < 1 || H < 1 || static_cast<uint64_t>(ref.size()) != static_cast<uint64_t>(W) * static_cast<uint64_t>(H))
        return std::nullopt;
    float maximum = 0;
    for (float v : ref) maximum = std::max(maximum, v);
    if (!(maximum > 0)) return std::nullopt;

    // Sky level: the median of every 97th value (values that are not numbers
    // left out).
    std::vector<float> sample;
    sample.reserve(ref.size() / 97 + 1);
    for (size_t i = 0; i < ref.size(); i += 97)
        if (!std::isnan(ref[i])) sample.push_back(ref[i]);
    if (sample.empty()) return std::nullopt;
    const auto middle = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
    std::nth_element(sample.begin(), middle, sample.end());
    const float m = *middle;
    const float t = m + (maximum - m) * 0.08f;

    int64_t minX = W, maxX = -1, minY = H, maxY = -1;
    for (int64_t y = 0; y < H; y += 2)
        for (int64_t x = 0; x < W; x += 2) {
            if (!(ref[static_cast<size_t>(y * W + x)] > t)) continue;
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
    if (minX >= maxX || minY >= maxY) return std::nullopt;

    const int64_t extent = std::max(maxX - minX, maxY - minY);
    const int64_t half = extent / 2 + (extent < 128 ? 32 : extent / 4);
    const int64_t bw = std::min(2 * half, W);
    const int64_t bh = std::min(2 * half, H);
    // A box that keeps more than 70 % of the frame is no crop worth making.
    if (W * H * 7 / 10 < bw * bh) return std::nullopt;

    const int64_t x0 = std::max<int64_t>(std::min((minX + maxX) / 2 - half, W - bw), 0);
    const int64_t y0 = std::max<int64_t>(std::min((minY + maxY) / 2 - half, H - bh), 0);
    auto scaled = [scale](int64_t v) { return static_cast<int64_t>(scale * static_cast<double>(v)); };
    return ROI{scaled(x0), scaled(y0), scaled(bw), scaled(bh)};
}

std::optional<FennikSession::ROI> FennikSession::finishingCrop(const StackSettings& used, int64_t outWidth) const {
    if (used.alignMode != StackSettings::AlignMode::planet || !used.autoCrop || width() <= 0) return std::nullopt;
    return planetROI(static_cast<double>(outWidth) / static_cast<double>(width()));
}

StackResult FennikSession::finishStack(StackResult raw, const StackSettings& used) const {
    StackResult result = std::move(raw);
    // Result pixels per capture pixel.
    const double scale = width() > 0 ? static_cast<double>(result.width()) / static_cast<double>(width()) : 1.0;

    if (const std::optional<ROI> box = finishingCrop(used, result.width()))
        result = result.cropped(box->x, box->y, box->w, box->h);

    if (used.alignRGB && result.channels() == 3) {
        const ChannelAlign::Shifts shifts =
            ChannelAlign::align(result.data(), result.width(), result.height(), result.channels(), 8,
                                static_cast<float>(scale));
        ChannelAlign::report(shifts);
    }

    if (result.channels() == 3) {
        if (const std::optional<WhiteBalance::Gains> gains =
                WhiteBalance::gains(used, result.data(), result.width(), result.height(), result.channels())) {
            const WhiteBalance::Gains applied =
                WhiteBalance::apply(*gains, result.data(), result.width(), result.height());
            result.setWhiteBalance(std::array<float, 3>{applied.red, applied.green, applied.blue});
        }
    }
    return result;
}

// MARK: Names and keywords

std::string FennikSession::outputBaseName(const StackResult& result) const {
    return baseName(ser->url(), processingSettings(), result.percent(), aps.size());
}

std::vector<FITSKeyword> FennikSession::fitsKeywords(const StackResult& result) const {
    const StackSettings used = processingSettings();
    std::vector<FITSKeyword> cards;
    // String values go out with their inner quotes as they are: the card
    // writer doubles them.
    cards.push_back({"CREATOR", quoted(std::string("Ombrix ") + ombrixVersion), "Linux fennik imaging stacker"});
    cards.push_back({"INSTRUME", quoted(leadingCharacters(ser->instrument(), 60)), "Camera"});
    cards.push_back({"NCOMBINE", intText(result.framesPerAP()), "Frames per alignment point"});
    cards.push_back({"STACKPCT", fixedText(result.percent(), 1), "Percent of frames stacked"});
    cards.push_back({"NAPS", intText(static_cast<int64_t>(aps.size())), "Alignment points"});
    cards.push_back({"APSIZE", intText(used.apSize), "AP box size px"});
    cards.push_back({"RESAMPLE", fixedText(used.scale, 2), "Output scale factor"});

    if (const std::optional<CaptureMetadata> metadata = captureMetadata()) {
        std::set<std::string, std::less<>> fixed;
        for (const FITSKeyword& card : cards) fixed.insert(card.key);
        for (FITSKeyword& card : metadata->fitsKeywords())
            if (!fixed.contains(card.key)) cards.push_back(std::move(card));
    }

    // Only what really happened to the frames: derotation switched on in
    // planet mode with a measured model.
    if (const std::optional<DerotationModel> model = derotationInForce()) {
        if (const std::optional<std::string> t0 = isoDateText(model->t0, true))
            cards.push_back({"DEROTT0", quoted(*t0), "UTC time all frames were derotated to"});
        cards.push_back({"DEROTPA", fixedText(model->poleAngle, 1), "Pole axis angle in image (deg)"});
        cards.push_back({"DEROTPER", fixedText(model->periodHours, 4), "Rotation period used (h)"});
    }

    if (const auto& gains = result.whiteBalance()) {
        cards.push_back({"WBMODE", quoted(std::string(rawValue(settings.whiteBalance))), "White balance mode"});
        cards.push_back({"WBGAINR", fixedText((*gains)[0], 4), "White balance gain red"});
        cards.push_back({"WBGAING", fixedText((*gains)[1], 4), "White balance gain green"});
        cards.push_back({"WBGAINB", fixedText((*gains)[2], 4), "White balance gain blue"});
    }

    if (const std::optional<Date> start = ser->startDateUTC())
        if (const std::optional<std::string> text = isoDateText(*start, false))
            cards.push_back({"DATE-OBS", quoted(*text), "UTC start of capture"});
    return cards;
}

// MARK: Files

std::vector<std::filesystem::path> FennikSession::outputPaths(const StackResult&,
                                                              const std::optional<std::filesystem::path>& folder,
                                                              const std::string& baseName) const {
    const fs::path destination = folder ? *folder : captureFolder(ser->url());
    std::vector<fs::path> paths;
    for (OutputFormat format : processingSettings().outputFormats)
        paths.push_back(resultFile(destination, baseName, format));
    return paths;
}

std::vector<std::filesystem::path> FennikSession::write(const StackResult& result,
                                                        const std::optional<std::filesystem::path>& folder) const {
    return write(result, folder, outputBaseName(result));
}

std::vector<std::filesystem::path> FennikSession::write(const StackResult& result,
                                                        const std::optional<std::filesystem::path>& folder,
                                                        const std::string& baseName) const {
    std::vector<fs::path> written;
    write(result, folder, baseName, written);
    return written;
}

void FennikSession::write(const StackResult& result, const std::optional<std::filesystem::path>& folder,
                          const std::string& baseName, std::vector<std::filesystem::path>& written) const {
    const std::vector<OutputFormat> formats = processingSettings().outputFormats;
    const std::vector<fs::path> paths = outputPaths(result, folder, baseName);
    const int64_t w = result.width(), h = result.height(), c = result.channels();
    const std::span<const float> planar(result.data());

    std::optional<std::vector<FITSKeyword>> keywords;
    auto cards = [&]() -> const std::vector<FITSKeyword>& {
        if (!keywords) keywords = fitsKeywords(result);
        return *keywords;
    };

    for (size_t i = 0; i < formats.size(); ++i) {
        const fs::path& path = paths[i];
        switch (formats[i]) {
        case OutputFormat::fits32: FITSWriter::write(path, w, h, c, planar, cards()); break;
        case OutputFormat::xisf32: {
            const std::vector<XISFProperty> properties = {
                {"Instrument:Camera:Name", "String", ser->instrument()},
                {"Observation:Object:Name", "String", captureName(ser->url())},
            };
            std::vector<FITSKeyword> xisfCards = cards();
            for (FITSKeyword& card : xisfCards) card.value = unquoted(card.value);
            XISFWriter::write(path, w, h, c, planar, properties, xisfCards);
            break;
        }
        case OutputFormat::tiff16: TIFFWriter::write(path, w, h, c, planar, TIFFWriter::Format::uint16); break;
        case OutputFormat::tiff32: TIFFWriter::write(path, w, h, c, planar, TIFFWriter::Format::float32); break;
        case OutputFormat::dng16: DNGWriter::write(path, w, h, c, planar, ser->instrument()); break;
        case OutputFormat::png16:
        case OutputFormat::bmp8: ImageIOWriter::write(path, w, h, c, planar, formats[i]); break;
        }
        written.push_back(path);
    }
}

void FennikSession::prepareOutputFolder(const std::optional<std::filesystem::path>& folder) const {
    const fs::path destination = folder ? *folder : captureFolder(ser->url());
    // An empty path is the current folder, as it is for the writers.
    const fs::path checked = destination.empty() ? fs::path(".") : destination;
    std::error_code error;
    fs::create_directories(checked, error);
    if (error) refuseFolder(checked, error);
    checkOutputFolder(checked);
}

fs::path FennikSession::checkOutputFolder(const fs::path& folder) {
    const fs::path shown = folder.empty() ? fs::path(".") : folder;
    // The folder itself, else the nearest one above it that exists: the
    // writers make the missing ones in it.
    std::error_code absoluteError;
    fs::path existing = fs::absolute(shown, absoluteError);
    if (absoluteError) refuseFolder(shown, absoluteError);
    for (;;) {
        std::error_code error;
        const fs::file_status status = fs::status(existing, error);
        if (fs::exists(status)) {
            if (!fs::is_directory(status)) refuseFolder(shown, std::make_error_code(std::errc::not_a_directory));
            break;
        }
        // Nothing there: go up. Anything else (a loop of symbolic links, a
        // file in the way above, no search permission) refuses, and so does
        // a symbolic link to nothing, which no folder can be made through.
        if (error != std::errc::no_such_file_or_directory)
            refuseFolder(shown, error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
        std::error_code linkError;
        if (fs::is_symlink(fs::symlink_status(existing, linkError)))
            refuseFolder(shown, std::make_error_code(std::errc::no_such_file_or_directory));
        const fs::path above = existing.parent_path();
        if (above == existing) refuseFolder(shown, std::make_error_code(std::errc::no_such_file_or_directory));
        existing = above;
    }
    // Write and search permission on the folder itself; a read-only medium
    // answers EROFS here.
    if (::access(existing.c_str(), W_OK | X_OK) != 0)
        refuseFolder(shown, std::error_code(errno, std::generic_category()));
    return existing;
}

std::vector<fs::path> FennikSession::resultFiles(const std::optional<fs::path>& folder, std::optional<size_t> points,
                                                 const std::string& tag) const {
    const fs::path destination = folder ? *folder : captureFolder(ser->url());
    const StackSettings used = processingSettings();
    std::vector<fs::path> files;
    for (double percent : stackPercentages(used)) {
        const std::string name = baseName(ser->url(), used, percent, points.value_or(aps.size()), tag);
        for (OutputFormat format : used.outputFormats) files.push_back(resultFile(destination, name, format));
    }
    return files;
}

void FennikSession::checkOutput(const std::optional<fs::path>& folder, std::optional<size_t> points,
                                const std::string& tag) const {
    const fs::path destination = folder ? *folder : captureFolder(ser->url());
    const std::vector<fs::path> files = resultFiles(folder, points, tag);
    checkOutputFolder(destination);
    checkFileNames(files);
}

void FennikSession::checkFileNames(const std::vector<fs::path>& files) {
    std::map<fs::path, long> limits;  // by folder
    for (const fs::path& file : files) {
        const fs::path folder = file.parent_path();
        auto limit = limits.find(folder);
        if (limit == limits.end()) {
            // -1: the file system sets no limit, or does not tell it.
            limit = limits.emplace(folder, ::pathconf(checkOutputFolder(folder).c_str(), _PC_NAME_MAX)).first;
        }
        const int64_t bytes = static_cast<int64_t>(file.filename().native().size());
        if (limit->second > 0 && bytes > limit->second)
            throw FennikError(L("Ergebnisname zu lang (%@ Bytes, höchstens %@): %@", intText(bytes),
                                intText(limit->second), file.filename().string()));
    }
}

} // namespace fennik

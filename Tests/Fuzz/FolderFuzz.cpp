// Image folders: the input written as one to three copies of a frame file
// (the first byte picks the extension and the count). The folder must list
// every copy, and every copy must read as the same frame, twice; its
// instrument text is valid UTF-8.

#include "Fuzz/FuzzSupport.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/Text.hpp"
#include "Files/ImageSequenceReader.hpp"

#include <optional>

using namespace fennik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const extensions[] = {"fits", "xisf", "tif", "png", "bmp"};
    const std::string extension = extensions[data[0] % 5];
    const int copies = 1 + data[0] / 5 % 3;
    const auto dir = fuzz::freshFolder("folder");
    for (int i = 0; i < copies; ++i)
        fuzz::writeFile(dir / ("frame" + std::to_string(i + 1) + "." + extension), data + 1, size - 1);

    std::optional<ImageSequenceReader> folder;
    try {
        folder.emplace(dir);
    } catch (const FennikError&) {
        return 0;
    }
    FUZZ_CHECK(folder->frameCount() == copies);
    // Texts leave the reader as valid UTF-8 (they go into result files).
    FUZZ_CHECK(decodeUTF8Lossy(folder->instrument()) == folder->instrument());
    const auto color = folder->color();
    FUZZ_CHECK(color == SERColor::mono || color == SERColor::rgb || isBayer(color));
    if (auto dates = folder->frameTimestampsUTC()) FUZZ_CHECK(int(dates->size()) == copies);
    std::vector<uint8_t> first;
    bool firstOK = false;
    fuzz::checkFrames(*folder, 2, copies, [&](int index, const std::vector<uint8_t>& frame, bool ok) {
        if (index == 0) {
            first = frame;
            firstOK = ok;
        }
        FUZZ_CHECK(ok == firstOK && frame == first);
        if (!ok)
            for (uint8_t byte : frame) FUZZ_CHECK(byte == 0);
    });
    return 0;
}

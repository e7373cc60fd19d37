// AVI captures: the stored layout follows the stream format, every frame reads
// the same twice, and a frame read in full is found in the file as stored:
// its rows in the file's order (flipped back when the file keeps them
// bottom-up), each followed by the row padding.

#include "Fuzz/FuzzSupport.hpp"

#include "Basics/FennikError.hpp"
#include "Files/AVIFile.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

using namespace fennik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::inputFile("x.avi", data, size);
    std::unique_ptr<AVIFile> avi;
    try {
        avi = std::make_unique<AVIFile>(path);
    } catch (const FennikError&) {
        return 0;
    } catch (const std::system_error&) {
        return 0;
    }
    FUZZ_CHECK(avi->frameCount() >= 1);
    FUZZ_CHECK(avi->color() == SERColor::mono || avi->color() == SERColor::bgr);
    const int64_t rowBytes = int64_t(avi->width()) * planes(avi->color());
    FUZZ_CHECK(avi->rowPadding() == 0 || avi->rowPadding() == ((rowBytes + 3) / 4 * 4 - rowBytes));
    FUZZ_CHECK(avi->expectedFrameSize() == (rowBytes + avi->rowPadding()) * avi->height());

    const int64_t height = avi->height();
    const int64_t stride = rowBytes + avi->rowPadding();
    // Row r of the file's order within the frame.
    auto storedRow = [&](const std::vector<uint8_t>& frame, int64_t r) {
        return frame.begin() + (avi->isBottomUp() ? height - 1 - r : r) * rowBytes;
    };
    fuzz::checkFrames(*avi, 1, 16, [&](int, const std::vector<uint8_t>& frame, bool ok) {
        if (!ok) return;
        // Every place of the first stored row is tried as the frame's start.
        const auto first = storedRow(frame, 0);
        bool found = false;
        for (const uint8_t* at = data; !found; ++at) {
            at = std::search(at, data + size, first, first + rowBytes);
            if (at == data + size || (data + size - at) < (height - 1) * stride + rowBytes) break;
            found = true;
            for (int64_t r = 1; r < height && found; ++r) {
                const auto row = storedRow(frame, r);
                found = std::equal(row, row + rowBytes, at + r * stride);
            }
        }
        FUZZ_CHECK(found);
    });
    return 0;
}

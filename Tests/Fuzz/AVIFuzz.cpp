// AVI captures: the stored layout follows the stream format, every frame reads
// the same twice, and an unpadded frame read in full is found in the file as
// stored (rows flipped back when the file keeps them bottom-up).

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

    fuzz::checkFrames(*avi, 1, 16, [&](int, const std::vector<uint8_t>& frame, bool ok) {
        if (!ok || avi->rowPadding() != 0) return;
        std::vector<uint8_t> stored = frame;
        if (avi->isBottomUp()) {
            for (int64_t r = 0; r < avi->height(); ++r)
                std::copy_n(frame.begin() + (avi->height() - 1 - r) * rowBytes, rowBytes, stored.begin() + r * rowBytes);
        }
        FUZZ_CHECK(std::search(data, data + size, stored.begin(), stored.end()) != data + size);
    });
    return 0;
}

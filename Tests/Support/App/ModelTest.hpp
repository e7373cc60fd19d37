#pragma once
// The fixture of the model tests: a defaults file of the test's own, fake
// desktop services, a model built on them, a temporary folder for captures,
// and German texts unless a test picks English.

#include "Model/AppModel.hpp"

#include "Basics/L10n.hpp"
#include "Support/App/FakeServices.hpp"
#include "Support/DefaultsFileTest.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/TempDir.hpp"

#include <QSizeF>

#include <memory>
#include <ostream>

// Sizes in failure messages as width × height.
inline void PrintTo(const QSizeF& size, std::ostream* out) { *out << size.width() << " × " << size.height(); }

namespace fennik::test {

class ModelTest : public DefaultsFileTest {
protected:
    void SetUp() override {
        DefaultsFileTest::SetUp();
        L10n::setOverride(L10n::Language::de);
        model = std::make_unique<AppModel>(fakes.services());
    }
    void TearDown() override {
        model.reset();
        L10n::setOverride(std::nullopt);
        DefaultsFileTest::TearDown();
    }

    // Writes `capture` as `name` into the test's folder and returns its path.
    std::filesystem::path writeCapture(const SyntheticCapture& capture, const std::string& name) {
        const auto path = files.path() / name;
        capture.write(path);
        return path;
    }

    // `frames` mono frames of `width` × `height`, frame k filled with the
    // value 20 + 10 k, so a test can tell which frame was loaded.
    static SyntheticCapture numberedFrames(int width, int height, int frames, int colorID = 0) {
        SyntheticCapture capture;
        capture.width = width;
        capture.height = height;
        capture.colorID = colorID;
        for (int k = 0; k < frames; ++k) capture.addConstantFrames(1, static_cast<uint16_t>(20 + 10 * k));
        return capture;
    }

    TempDir files{"ombrix-model-files"};
    FakeServices fakes;
    std::unique_ptr<AppModel> model;
};

} // namespace fennik::test

#include "Model/AppModel.hpp"

#include <QTimer>

namespace fennik {

AppModel::AppModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), aiPrefs_(std::make_shared<AIPrefs>()) {
    if (!services_.clock) services_.clock = std::make_shared<SystemClock>();
    loadRecentFiles();
}

AppModel::~AppModel() = default;

void AppModel::setSettings(const StackSettings& value) { assign(settings_, value, &AppModel::settingsChanged); }
void AppModel::setStep(Step value) { assign(step_, value, &AppModel::stepChanged); }
void AppModel::setFrameIndex(qint64 value) { assign(frameIndex_, value, &AppModel::frameIndexChanged); }
void AppModel::setSelectedResult(qint64 value) { assign(selectedResult_, value, &AppModel::selectedResultChanged); }
void AppModel::setColorOverride(int value) { assign(colorOverride_, value, &AppModel::colorOverrideChanged); }
void AppModel::setBrowseSorted(bool value) { assign(browseSorted_, value, &AppModel::browseSortedChanged); }
void AppModel::setBatchAutoMode(bool value) { assign(batchAutoMode_, value, &AppModel::batchAutoModeChanged); }
void AppModel::setWaveletOn(bool value) { assign(waveletOn_, value, &AppModel::waveletOnChanged); }
void AppModel::setWaveletAmounts(const FloatList& value) { assign(waveletAmounts_, value, &AppModel::waveletAmountsChanged); }
void AppModel::setWaveletDenoise(float value) { assign(waveletDenoise_, value, &AppModel::waveletDenoiseChanged); }

} // namespace fennik
